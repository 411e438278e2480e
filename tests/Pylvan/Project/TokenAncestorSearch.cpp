/*
 * Finds the version through which the lines of all heads pass, by handing cards of tokens from
 * versions to their parents. The free functions build, merge and read binary tries of tokens; a
 * Scorecard pairs the root of one trie with a reference to the token counter of its search. Nodes
 * are shared between cards and must never change once built, so a change makes new nodes along its
 * path. trimmedHeads() and descendants() use no cards: they walk the parents again from the heads
 * and stop at the ancestor found at construction.
 */
#include "TokenAncestorSearch.h"

#include "Wemba/Logging/RuntimeException.h"

#include <limits>

// A leaf (at depth tokenBits) is one token; an inner node has at least one
// child. Empty subtrees are null.
struct TokenAncestorSearch::Scorecard::Node {
    NodePtr children[2];
    // For a leaf `known` is 1 and `clear` is 0 or 1, so `clear == 0` is how the code below reads a
    // set token.
    Token known = 0;
    Token clear = 0;
};

namespace TokenAncestorSearchLocal {

using Scorecard = TokenAncestorSearch::Scorecard;
using Token = TokenAncestorSearch::Token;

using Node = Scorecard::Node;
using NodePtr = std::shared_ptr<const Node>;

// 32 for quint32: the root is at depth 0, leaves are at depth 32.
constexpr int tokenBits = std::numeric_limits<Token>::digits;

NodePtr leaf(bool set)
{
    auto node = std::make_shared<Node>();
    node->known = 1;
    node->clear = set ? 0 : 1;
    return node;
}

// Sums the counts of its children, so the root knows the totals without a walk. The sums must be
// taken before the pointers are moved into the node.
NodePtr inner(NodePtr zero, NodePtr one)
{
    auto node = std::make_shared<Node>();
    for (const NodePtr& child : {zero, one}) {
        if (child) {
            node->known += child->known;
            node->clear += child->clear;
        }
    }
    node->children[0] = std::move(zero);
    node->children[1] = std::move(one);
    return node;
}

// Takes the highest bit first: depth 0 reads bit 31. Token 5 (binary 101) gives 1 at depth 29, 0
// at depth 30 and 1 at depth 31.
int bitAt(Token token, int depth)
{
    return int((token >> (tokenBits - 1 - depth)) & 1u);
}

// The trie with the token added when absent, or with its flag replaced when
// `replace` is true. Unchanged subtrees are shared.
NodePtr insert(const NodePtr& node, Token token, bool set, bool replace, int depth = 0)
{
    if (depth == tokenBits) {
        // Returning the same leaf tells the callers above that nothing changed. This happens for a
        // known token when `replace` is false or its flag is already the wanted one.
        if (node && (!replace || (node->clear == 0) == set))
            return node;
        return leaf(set);
    }
    const int bit = bitAt(token, depth);
    const NodePtr below = node ? node->children[bit] : NodePtr();
    NodePtr changed = insert(below, token, set, replace, depth + 1);
    // Pointer equality is enough here, as an unchanged subtree comes back as the same node.
    // Otherwise one new node is made per level, and the sibling is shared.
    if (changed == below)
        return node;
    const NodePtr other = node ? node->children[1 - bit] : NodePtr();
    return bit == 0 ? inner(std::move(changed), other) : inner(other, std::move(changed));
}

bool contains(const NodePtr& root, Token token)
{
    const Node* node = root.get();
    for (int depth = 0; node && depth < tokenBits; ++depth)
        node = node->children[bitAt(token, depth)].get();
    return node != nullptr;
}

// Every token of either trie; a token set in either is set.
NodePtr unite(const NodePtr& a, const NodePtr& b, int depth = 0)
{
    // The same node means the same tokens, so a shared subtree is skipped whole; two empty ones
    // give null.
    if (a == b || !b)
        return a;
    if (!a)
        return b;
    // Takes b's leaf only when a is clear and b is set; in the other cases a already has the right
    // flag.
    if (depth == tokenBits)
        return a->clear == 0 || b->clear != 0 ? a : b;
    NodePtr zero = unite(a->children[0], b->children[0], depth + 1);
    NodePtr one = unite(a->children[1], b->children[1], depth + 1);
    // Hands back an input node when the merge added nothing to it, which keeps subtrees shared and
    // lets later merges stop at the pointer comparison.
    if (zero == a->children[0] && one == a->children[1])
        return a;
    if (zero == b->children[0] && one == b->children[1])
        return b;
    return inner(std::move(zero), std::move(one));
}

void collect(const NodePtr& node, Token prefix, int depth, std::map<Token, bool>& tokens)
{
    if (!node)
        return;
    if (depth == tokenBits) {
        tokens.emplace(prefix, node->clear == 0);
        return;
    }
    collect(node->children[0], prefix, depth + 1, tokens);
    // The 1 branch at depth d adds bit 31 - d to the prefix, so at a leaf the prefix is the token
    // itself.
    collect(node->children[1], prefix | (Token(1) << (tokenBits - 1 - depth)), depth + 1, tokens);
}

} // namespace TokenAncestorSearchLocal

TokenAncestorSearch::Scorecard::Scorecard(Token& nextToken, const std::map<Token, bool>& tokens) : _nextToken(nextToken)
{
    using namespace TokenAncestorSearchLocal;
    for (const auto& token : tokens)
        _root = insert(_root, token.first, token.second, true);
}

TokenAncestorSearch::Scorecard::Scorecard(Token& nextToken, NodePtr root) : _nextToken(nextToken), _root(std::move(root)) {}

std::vector<TokenAncestorSearch::Scorecard> TokenAncestorSearch::Scorecard::start(Token& nextToken)
{
    using namespace TokenAncestorSearchLocal;
    const Token count = nextToken;
    NodePtr clear;
    // The shared base has all tokens clear, and each card then replaces one flag. For three heads
    // the cards hold tokens 0, 1 and 2, with one different token set in each.
    for (Token token = 0; token < count; ++token)
        clear = insert(clear, token, false, false);
    std::vector<Scorecard> cards;
    cards.reserve(count);
    for (Token token = 0; token < count; ++token)
        cards.push_back(Scorecard(nextToken, insert(clear, token, true, true)));
    return cards;
}

std::vector<TokenAncestorSearch::Scorecard> TokenAncestorSearch::Scorecard::split(Token count) const
{
    using namespace TokenAncestorSearchLocal;
    std::vector<Scorecard> cards;
    if (count == 0)
        return cards;
    if (count == 1) {
        cards.push_back(*this);
        return cards;
    }
    // Written as a subtraction because `_nextToken + count` could wrap around. With the counter at
    // 4294967290 and a count of 10, only 5 are left and the call throws.
    if (std::numeric_limits<Token>::max() - _nextToken < count)
        throw RuntimeException("Lowest single common ancestor search ran out of tokens.", {}, HERE);
    const Token first = _nextToken;
    // The counter is a reference, so this const method still advances it for all cards of the
    // search. With the counter at 3 and a count of 2, the copies get tokens 3 and 4 and the
    // counter becomes 5.
    _nextToken += count;
    // Tokens the card already holds keep their flag.
    NodePtr clear = _root;
    for (Token k = 0; k < count; ++k)
        clear = insert(clear, first + k, false, false);
    cards.reserve(count);
    for (Token j = 0; j < count; ++j) {
        // Looks in the old root, because `clear` already contains all the fresh tokens. A card
        // built from a map can hold a token the counter has yet to reach.
        const bool held = contains(_root, first + j);
        cards.push_back(Scorecard(_nextToken, held ? clear : insert(clear, first + j, true, true)));
    }
    return cards;
}

void TokenAncestorSearch::Scorecard::apply(const Scorecard& other)
{
    using namespace TokenAncestorSearchLocal;
    _root = unite(_root, other._root);
}

bool TokenAncestorSearch::Scorecard::complete() const
{
    // The root's count of clear tokens answers this without a walk.
    return !_root || _root->clear == 0;
}

std::map<TokenAncestorSearch::Token, bool> TokenAncestorSearch::Scorecard::tokens() const
{
    using namespace TokenAncestorSearchLocal;
    std::map<Token, bool> tokens;
    collect(_root, 0, 0, tokens);
    return tokens;
}

TokenAncestorSearch::TokenAncestorSearch(const Set<ProjectVersionPtr>& heads)
    : _heads(heads), _ancestor(find(heads))
{
}

ProjectVersionPtr TokenAncestorSearch::find(const Set<ProjectVersionPtr>& heads)
{
    using namespace TokenAncestorSearchLocal;
    if (heads.size() < 2)
        throw RuntimeException("Lowest single common ancestor method needs at least two versions for input.", {},
                               HERE);

    // Has to equal the number of heads before start() reads it, and has to outlive the cards,
    // which refer to it.
    Token nextToken = Token(heads.size());
    std::vector<Scorecard> headCards = Scorecard::start(nextToken);
    // By identity: the store hands out one object per version.
    std::map<const ProjectVersion*, Scorecard> cards;
    for (const ProjectVersionPtr& head : heads) {
        // Which head gets which card does not matter, as long as each has its own.
        cards.emplace(head.data(), std::move(headCards.back()));
        headCards.pop_back();
    }

    Set<ProjectVersionPtr> frontier = heads;
    for (;;) {
        if (frontier.isEmpty())
            throw RuntimeException("Lowest single common ancestor not found.", {}, HERE);
        Set<ProjectVersionPtr> next;
        for (const ProjectVersionPtr& version : frontier) {
            const Set<ProjectVersionPtr> parents = version->parents();
            // Each version in the frontier has a card: heads got theirs above, parents get theirs
            // before they enter `next`. A version reached again in a later pass is split again,
            // which passes on the tokens it has gained since.
            std::vector<Scorecard> split = cards.at(version.data()).split(Token(parents.size()));
            for (const ProjectVersionPtr& parent : parents) {
                const auto card = cards.find(parent.data());
                if (card == cards.end()) {
                    cards.emplace(parent.data(), std::move(split.back()));
                } else {
                    card->second.apply(split.back());
                    // Testing after a merge is enough. With two or more heads each first card has
                    // a clear token, and a card handed on by split() keeps its clear ones. If two
                    // heads share their only parent, it gets one card, then the other, and
                    // completes.
                    if (card->second.complete())
                        return parent;
                }
                split.pop_back();
                next.insert(parent);
            }
        }
        frontier = std::move(next);
    }
}

Set<ProjectVersionPtr> TokenAncestorSearch::trimmedHeads() const
{
    using namespace TokenAncestorSearchLocal;
    Set<ProjectVersionPtr> result = _heads;
    Set<ProjectVersionPtr> visited;
    Set<ProjectVersionPtr> frontier = _heads;
    while (!frontier.isEmpty()) {
        Set<ProjectVersionPtr> next;
        for (const ProjectVersionPtr& version : frontier) {
            const Set<ProjectVersionPtr> parents = version->parents();
            // Done before the checks below, so parents are struck out even when the walk stops at
            // this version.
            for (const ProjectVersionPtr& parent : parents)
                result.remove(parent);
            // The walk does not go below the ancestor.
            if (version == _ancestor)
                continue;
            if (visited.contains(version))
                continue;
            visited.insert(version);
            next.unite(parents);
        }
        frontier = std::move(next);
    }
    // The ancestor may itself be a head: for a version and its parent as heads, the parent is the
    // ancestor and only the child remains.
    result.remove(_ancestor);
    return result;
}

Set<ProjectVersionPtr> TokenAncestorSearch::descendants(const Set<ProjectVersionPtr>& heads) const
{
    using namespace TokenAncestorSearchLocal;
    if (heads.size() > _heads.size() || !_heads.contains(heads))
        throw RuntimeException("Provided head version is not part of the initially provided heads.", {}, HERE);
    Set<ProjectVersionPtr> result;
    Set<ProjectVersionPtr> frontier = heads;
    while (!frontier.isEmpty()) {
        Set<ProjectVersionPtr> next;
        for (const ProjectVersionPtr& version : frontier) {
            // `result` also serves as the set of visited versions, so lines that meet are followed
            // once.
            if (version == _ancestor || result.contains(version))
                continue;
            result.insert(version);
            next.unite(version->parents());
        }
        frontier = std::move(next);
    }
    // The given heads can go only after the walk, which needed them as visited. Construction heads
    // that were not given stay in the result if a line passes through them.
    result.subtract(heads);
    result.remove(_ancestor);
    return result;
}

Set<ProjectVersionPtr> TokenAncestorSearch::descendants() const
{
    return descendants(_heads);
}

Set<ProjectVersionPtr> TokenAncestorSearch::descendants(const ProjectVersionPtr& head) const
{
    return descendants(Set<ProjectVersionPtr>{head});
}
