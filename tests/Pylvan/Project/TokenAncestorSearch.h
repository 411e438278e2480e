#pragma once

#include "Pylvan/Project/ProjectVersion.h"

#include <QtGlobal>

#include <map>
#include <memory>
#include <vector>

// The first search for the lowest single common ancestor, which the daemon
// used before LowestSingleCommonAncestor walked by generation: kept for the
// tests only, as the reference the faster search must agree with on every
// graph (ancestor, failures, trimmed heads and descendants alike). Its cost
// grows with the number of distinct line lengths that reach each version,
// so the tests keep its graphs small.
//
// The search runs at construction. Every head starts with a token of its
// own; walking down the graph pass by pass, each version hands its card of
// tokens on to its parents, and a version with several parents first draws
// one fresh token per parent, so that the versions below it wait for the
// lines through each of them. The first version whose card has every token
// it knows set is the answer. Tokens are 32 bits wide and live only during
// the search.
//
// The graph is read only through ProjectVersion::parents(). Not thread-safe;
// an object serves one query.
class TokenAncestorSearch {
public:
    using Token = quint32;

    // The tokens one version has seen during a search: for each token it
    // knows, whether the token has reached it. Every card of a search shares
    // the search's token counter.
    class Scorecard {
    public:
        Scorecard(Token& nextToken, const std::map<Token, bool>& tokens);
        Scorecard(const Scorecard& other) = default;
        Scorecard(Scorecard&& other) = default;
        Scorecard& operator=(const Scorecard&) = delete;

        // One card per head: with n the counter's value, card i knows the
        // tokens 0 to n-1 and has token i set. The counter keeps n.
        static std::vector<Scorecard> start(Token& nextToken);

        // One card per parent of a version with `count` parents: none for 0,
        // an unchanged copy for 1; for more, `count` fresh tokens are drawn
        // and copy j gets all of them, only the j-th set (tokens the card
        // already knows keep their flag). Throws RuntimeException when the
        // counter has no `count` tokens left.
        std::vector<Scorecard> split(Token count) const;

        // Takes in the other card's tokens: unknown ones with their flag,
        // known clear ones become set when set there. Never clears a token.
        void apply(const Scorecard& other);

        // Every known token is set (true for a card without tokens).
        bool complete() const;

        std::map<Token, bool> tokens() const;

        // A card holds its tokens in a persistent binary trie over the 32
        // bits of a token: cards made from one another share every subtree
        // they agree on, so a copy costs nothing, a fresh token one path, and
        // merging two cards only the subtrees in which they differ. Each node
        // counts the known and the clear tokens below it.
        struct Node;
        using NodePtr = std::shared_ptr<const Node>;

    private:
        Scorecard(Token& nextToken, NodePtr root);

        Token& _nextToken;
        NodePtr _root;
    };

    // Throws RuntimeException "Lowest single common ancestor method needs at
    // least two versions for input." for fewer than two heads and "Lowest
    // single common ancestor not found." when the heads' lines do not all
    // pass through one version (they end in different first versions);
    // failures of parents() pass through.
    explicit TokenAncestorSearch(const Set<ProjectVersionPtr>& heads);

    // The search; stops at the first version whose card completes and never
    // walks below it.
    static ProjectVersionPtr find(const Set<ProjectVersionPtr>& heads);

    ProjectVersionPtr ancestor() const { return _ancestor; }

    // The heads that are not ancestors of other heads, without the ancestor.
    Set<ProjectVersionPtr> trimmedHeads() const;

    // Every version on a line from the given heads strictly above the
    // ancestor, without those heads. The heads must be among the heads given
    // at construction, else RuntimeException "Provided head version is not
    // part of the initially provided heads.".
    Set<ProjectVersionPtr> descendants(const Set<ProjectVersionPtr>& heads) const;
    Set<ProjectVersionPtr> descendants() const;
    Set<ProjectVersionPtr> descendants(const ProjectVersionPtr& head) const;

private:
    Set<ProjectVersionPtr> _heads;
    ProjectVersionPtr _ancestor;
};
