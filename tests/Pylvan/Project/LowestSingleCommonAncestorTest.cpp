#include "Pylvan/Project/LowestSingleCommonAncestor.h"

#include "MemoryVersionSource.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QHash>

#include <optional>
#include <random>

namespace LowestSingleCommonAncestorTestLocal {

namespace {

using Scorecard = LowestSingleCommonAncestor::Scorecard;
using Token = LowestSingleCommonAncestor::Token;
using TestSupport::MemoryVersionSource;
using TestSupport::thrownMessage;

const QString tooFewHeads = "Lowest single common ancestor method needs at least two versions for input.";
const QString notFound = "Lowest single common ancestor not found.";
const QString notAHead = "Provided head version is not part of the initially provided heads.";

QByteArray idOf(int number)
{
    return QByteArray::number(number).rightJustified(8, '0');
}

Set<ProjectVersionPtr> setOf(const QList<ProjectVersionPtr>& versions)
{
    return Set<ProjectVersionPtr>(versions.begin(), versions.end());
}

// Version ids of a set, sorted, for readable failures.
QList<QByteArray> idsOf(const Set<ProjectVersionPtr>& versions)
{
    QList<QByteArray> ids;
    for (const ProjectVersionPtr& version : versions)
        ids.append(version->versionId());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The graph of the merge example: A merges P1 and P2, both edits of R, and B
// is an edit of P1. P1 is common to A and B, but A's line through P2 goes
// around it.
class MergedBranches : public ::testing::Test {
protected:
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    ProjectVersionPtr r = source->add("R", {});
    ProjectVersionPtr p1 = source->add("P1", {r});
    ProjectVersionPtr p2 = source->add("P2", {r});
    ProjectVersionPtr a = source->add("A", {p1, p2});
    ProjectVersionPtr b = source->add("B", {p1});
};

} // namespace

TEST_F(MergedBranches, AncestorIsBelowTheMergedBranchesNotOnOneOfThem)
{
    const LowestSingleCommonAncestor search(setOf({a, b}));
    EXPECT_EQ(search.ancestor(), r);
    EXPECT_EQ(idsOf(search.trimmedHeads()), QList<QByteArray>({"A", "B"}));
    EXPECT_EQ(idsOf(search.descendants()), QList<QByteArray>({"P1", "P2"}));
    EXPECT_EQ(idsOf(search.descendants(a)), QList<QByteArray>({"P1", "P2"}));
    EXPECT_EQ(idsOf(search.descendants(b)), QList<QByteArray>({"P1"}));
}

TEST_F(MergedBranches, HeadThatIsTheOtherHeadsParentIsTheAncestor)
{
    // P1 is B's only parent.
    const LowestSingleCommonAncestor search(setOf({b, p1}));
    EXPECT_EQ(search.ancestor(), p1);
    EXPECT_EQ(idsOf(search.trimmedHeads()), QList<QByteArray>({"B"}));
    EXPECT_TRUE(search.descendants().isEmpty());
    EXPECT_TRUE(search.descendants(b).isEmpty());

    // P2 is a parent of A too, but A's line through P1 goes around it.
    EXPECT_EQ(LowestSingleCommonAncestor(setOf({a, p2})).ancestor(), r);
}

TEST_F(MergedBranches, TwoEditsOfOneVersionMeetAtIt)
{
    const LowestSingleCommonAncestor search(setOf({p1, p2}));
    EXPECT_EQ(search.ancestor(), r);
    EXPECT_EQ(idsOf(search.trimmedHeads()), QList<QByteArray>({"P1", "P2"}));
    EXPECT_TRUE(search.descendants().isEmpty());
}

TEST_F(MergedBranches, ThreeHeadsDropTheOnesOthersContain)
{
    // B descends from P1; R is the answer and a head itself.
    const LowestSingleCommonAncestor search(setOf({a, b, p1, r}));
    EXPECT_EQ(search.ancestor(), r);
    EXPECT_EQ(idsOf(search.trimmedHeads()), QList<QByteArray>({"A", "B"}));
    EXPECT_EQ(idsOf(search.descendants(setOf({b, p1}))), QList<QByteArray>());
    EXPECT_EQ(idsOf(search.descendants(setOf({a, r}))), QList<QByteArray>({"P1", "P2"}));
}

TEST_F(MergedBranches, RefusesTooFewHeadsAndForeignHeads)
{
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({a})); }), tooFewHeads);
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({})); }), tooFewHeads);

    const LowestSingleCommonAncestor search(setOf({a, b}));
    EXPECT_EQ(thrownMessage([&] { search.descendants(p1); }), notAHead);
    EXPECT_EQ(thrownMessage([&] { search.descendants(setOf({a, b, p2})); }), notAHead);
    EXPECT_EQ(thrownMessage([&] { search.descendants(setOf({a, r})); }), notAHead);
}

TEST(LowestSingleCommonAncestor, SeparateFirstVersionsHaveNoSingleAncestor)
{
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr left = source->add("L", {});
    const ProjectVersionPtr right = source->add("R", {});
    const ProjectVersionPtr leftEdit = source->add("L1", {left});
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({leftEdit, right})); }), notFound);

    // A merge of both histories still has two lines that never meet.
    const ProjectVersionPtr merge = source->add("M", {leftEdit, right});
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({merge, leftEdit})); }), notFound);
}

TEST(LowestSingleCommonAncestor, FailuresOfTheGraphPassThrough)
{
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr root = source->add("R", {});
    const ProjectVersionPtr orphan = source->addIds("O", {"missing"});
    const ProjectVersionPtr edit = source->add("E", {root});
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({orphan, edit})); }),
              "ProjectVersion is not found.");

    const LowestSingleCommonAncestor search(setOf({edit, root}));
    source.reset();
    EXPECT_EQ(thrownMessage([&] { search.descendants(); }), "Could not get pointer back to ProjectStore.");
    EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(setOf({edit, orphan})); }),
              "Could not get pointer back to ProjectStore.");
}

TEST(LowestSingleCommonAncestor, LinesOfDifferentLengthReachTheSameAnswer)
{
    // Two heads over a ladder of diamonds whose sides differ in length, so
    // that versions below are reached in several passes.
    auto source = MemoryVersionSource::create();
    int next = 0;
    ProjectVersionPtr bottom = source->add(idOf(next++), {});
    const ProjectVersionPtr base = bottom;
    for (int rung = 0; rung < 12; ++rung) {
        ProjectVersionPtr shortSide = source->add(idOf(next++), {bottom});
        ProjectVersionPtr longSide = bottom;
        for (int step = 0; step <= rung % 4 + 1; ++step)
            longSide = source->add(idOf(next++), {longSide});
        bottom = source->add(idOf(next++), {shortSide, longSide});
    }
    const ProjectVersionPtr left = source->add(idOf(next++), {bottom});
    const ProjectVersionPtr right = source->add(idOf(next++), {base});
    const LowestSingleCommonAncestor search(setOf({left, right}));
    EXPECT_EQ(search.ancestor(), base);
    EXPECT_EQ(search.descendants(right).size(), 0);
    EXPECT_EQ(search.descendants(left).size(), next - 3);
}

TEST(Scorecard, StartGivesEachHeadItsOwnToken)
{
    Token counter = 3;
    const std::vector<Scorecard> cards = Scorecard::start(counter);
    ASSERT_EQ(cards.size(), 3u);
    for (Token i = 0; i < 3; ++i) {
        const std::map<Token, bool> expected{{0, i == 0}, {1, i == 1}, {2, i == 2}};
        EXPECT_EQ(cards[i].tokens(), expected);
        EXPECT_FALSE(cards[i].complete());
    }
    EXPECT_EQ(counter, 3u);

    Token none = 0;
    EXPECT_TRUE(Scorecard::start(none).empty());
}

TEST(Scorecard, SplitDrawsOneTokenPerParentOfAFork)
{
    Token counter = 5;
    const Scorecard card(counter, {{0, true}, {1, false}, {6, true}});
    EXPECT_TRUE(card.split(0).empty());

    const std::vector<Scorecard> one = card.split(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].tokens(), card.tokens());
    EXPECT_EQ(counter, 5u);

    // Token 6, already on the card, keeps its flag in every copy.
    const std::vector<Scorecard> three = card.split(3);
    EXPECT_EQ(counter, 8u);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].tokens(), (std::map<Token, bool>{{0, true}, {1, false}, {5, true}, {6, true}, {7, false}}));
    EXPECT_EQ(three[1].tokens(), (std::map<Token, bool>{{0, true}, {1, false}, {5, false}, {6, true}, {7, false}}));
    EXPECT_EQ(three[2].tokens(), (std::map<Token, bool>{{0, true}, {1, false}, {5, false}, {6, true}, {7, true}}));
}

TEST(Scorecard, ApplyOnlyAddsAndSets)
{
    Token counter = 9;
    Scorecard card(counter, {{0, true}, {2, false}, {4, false}});
    card.apply(Scorecard(counter, {{0, false}, {1, false}, {2, true}, {5, true}}));
    EXPECT_EQ(card.tokens(), (std::map<Token, bool>{{0, true}, {1, false}, {2, true}, {4, false}, {5, true}}));
    EXPECT_FALSE(card.complete());
    card.apply(Scorecard(counter, {{1, true}, {4, true}}));
    EXPECT_TRUE(card.complete());
    EXPECT_TRUE(Scorecard(counter, std::map<Token, bool>()).complete());
}

TEST(Scorecard, TokensAboveSixteenBitsStayDistinct)
{
    // Sixteen-bit tokens would wrap to 0 and 1 here, the head tokens.
    Token counter = 65535;
    const Scorecard head(counter, {{0, true}, {1, false}});
    const std::vector<Scorecard> parents = head.split(3);
    EXPECT_EQ(counter, 65538u);
    EXPECT_EQ(parents[1].tokens(),
              (std::map<Token, bool>{{0, true}, {1, false}, {65535, false}, {65536, true}, {65537, false}}));

    Token last = 0xfffffffeu;
    EXPECT_EQ(thrownMessage([&] { Scorecard(last, std::map<Token, bool>()).split(3); }),
              "Lowest single common ancestor search ran out of tokens.");
    EXPECT_EQ(last, 0xfffffffeu);
    EXPECT_EQ(Scorecard(last, std::map<Token, bool>()).split(1).size(), 1u);
}

namespace {

// Heads H and B over the merge example: H sits on a fan that forks into 2^15
// lines and joins them again into A, whose two parents P1 and P2 are edits
// of R; B is an edit of P1. The fan draws 65534 tokens, so the fork at A
// draws tokens 65536 and 65537, which sixteen-bit tokens would wrap onto the
// head tokens: P1 would then look single.
struct WideFan {
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    ProjectVersionPtr r, p1, a, h, b;

    WideFan()
    {
        const int depth = 15;
        int next = 0;
        r = source->add(idOf(next++), {});
        p1 = source->add(idOf(next++), {r});
        const ProjectVersionPtr p2 = source->add(idOf(next++), {r});
        b = source->add(idOf(next++), {p1});
        a = source->add(idOf(next++), {p1, p2});
        // The joining half, from A upwards: level k has 2^k versions, two
        // on each version of the level below.
        QList<ProjectVersionPtr> level{a};
        for (int k = 1; k <= depth; ++k) {
            QList<ProjectVersionPtr> upper;
            for (const ProjectVersionPtr& below : level) {
                upper.append(source->add(idOf(next++), {below}));
                upper.append(source->add(idOf(next++), {below}));
            }
            level = upper;
        }
        // The forking half, down from H: each version has two parents of
        // the level below.
        for (int k = depth - 1; k >= 0; --k) {
            QList<ProjectVersionPtr> lower;
            for (int i = 0; i < level.size(); i += 2)
                lower.append(source->add(idOf(next++), {level[i], level[i + 1]}));
            level = lower;
        }
        h = level.front();
    }
};

} // namespace

TEST(LowestSingleCommonAncestor, SearchesDrawingMoreThanSixteenBitsOfTokensStayExact)
{
    const WideFan graph;
    const LowestSingleCommonAncestor search(setOf({graph.h, graph.b}));
    EXPECT_EQ(search.ancestor(), graph.r);
    EXPECT_EQ(idsOf(search.descendants(graph.b)), QList<QByteArray>({graph.p1->versionId()}));
}

namespace {

// A random version graph: versions are numbered in the order they were
// made, and each names earlier ones, mostly recent ones, as parents.
struct RandomGraph {
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    std::vector<ProjectVersionPtr> versions;
    std::vector<std::vector<int>> parents;

    RandomGraph(std::mt19937& random, int size, int extraRootPercent)
    {
        std::uniform_int_distribution<int> percent(0, 99);
        for (int i = 0; i < size; ++i) {
            std::vector<int> chosen;
            if (i > 0 && percent(random) >= extraRootPercent) {
                const int roll = percent(random);
                const int count = roll < 55 ? 1 : roll < 90 ? 2 : 3;
                std::uniform_int_distribution<int> recent(std::max(0, i - 6), i - 1);
                std::uniform_int_distribution<int> any(0, i - 1);
                for (int k = 0; k < count; ++k) {
                    const int parent = percent(random) < 85 ? recent(random) : any(random);
                    if (std::find(chosen.begin(), chosen.end(), parent) == chosen.end())
                        chosen.push_back(parent);
                }
            }
            QList<ProjectVersionPtr> parentVersions;
            for (int parent : chosen)
                parentVersions.append(versions[parent]);
            versions.push_back(source->add(idOf(i), parentVersions));
            parents.push_back(chosen);
        }
    }

    // The versions reachable from `from` through parent links, `from`
    // included, never entering `avoid`.
    std::vector<bool> reach(const std::vector<int>& from, int avoid = -1) const
    {
        std::vector<bool> seen(versions.size(), false);
        std::vector<int> work;
        for (int start : from) {
            if (start != avoid && !seen[start]) {
                seen[start] = true;
                work.push_back(start);
            }
        }
        while (!work.empty()) {
            const int v = work.back();
            work.pop_back();
            for (int p : parents[v]) {
                if (p != avoid && !seen[p]) {
                    seen[p] = true;
                    work.push_back(p);
                }
            }
        }
        return seen;
    }

    // Every line from every head passes through c: without c, no head
    // reaches a version without parents.
    bool single(const std::vector<int>& heads, int c) const
    {
        const std::vector<bool> around = reach(heads, c);
        for (size_t v = 0; v < versions.size(); ++v) {
            if (around[v] && parents[v].empty())
                return false;
        }
        return true;
    }

    // The lowest single common ancestor by its definition: of the single
    // versions (which lie on one line, so their ancestry is a chain), the
    // one that is no ancestor of another.
    std::optional<int> bruteForce(const std::vector<int>& heads) const
    {
        std::vector<int> singles;
        for (size_t c = 0; c < versions.size(); ++c) {
            if (single(heads, int(c)))
                singles.push_back(int(c));
        }
        for (int c : singles) {
            bool lowest = true;
            for (int d : singles) {
                if (d != c && reach({d})[c])
                    lowest = false;
            }
            if (lowest)
                return c;
        }
        return std::nullopt;
    }

    Set<ProjectVersionPtr> setOfIndices(const std::vector<int>& indices) const
    {
        Set<ProjectVersionPtr> result;
        for (int i : indices)
            result.insert(versions[i]);
        return result;
    }

    Set<ProjectVersionPtr> setOfMarked(const std::vector<bool>& marked) const
    {
        Set<ProjectVersionPtr> result;
        for (size_t i = 0; i < marked.size(); ++i) {
            if (marked[i])
                result.insert(versions[i]);
        }
        return result;
    }
};

} // namespace

TEST(LowestSingleCommonAncestor, AgreesWithBruteForceOnRandomGraphs)
{
    std::mt19937 random(20261212);
    int found = 0;
    int missing = 0;
    for (int round = 0; round < 400; ++round) {
        const int size = 8 + round % 40;
        const RandomGraph graph(random, size, round % 3 == 0 ? 4 : 0);
        std::uniform_int_distribution<int> pick(0, size - 1);
        std::vector<int> heads;
        const int headCount = 2 + round % 3;
        while (int(heads.size()) < headCount) {
            const int head = pick(random);
            if (std::find(heads.begin(), heads.end(), head) == heads.end())
                heads.push_back(head);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);

        const std::optional<int> expected = graph.bruteForce(heads);
        if (!expected) {
            ++missing;
            EXPECT_EQ(thrownMessage([&] { LowestSingleCommonAncestor(graph.setOfIndices(heads)); }), notFound);
            continue;
        }
        ++found;
        const LowestSingleCommonAncestor search(graph.setOfIndices(heads));
        ASSERT_EQ(search.ancestor(), graph.versions[*expected]);

        // The heads no other head descends from, the ancestor left out.
        std::vector<int> trimmed;
        for (int head : heads) {
            bool contained = head == *expected;
            for (int other : heads) {
                if (other != head && graph.reach(graph.parents[other])[head])
                    contained = true;
            }
            if (!contained)
                trimmed.push_back(head);
        }
        EXPECT_EQ(search.trimmedHeads(), graph.setOfIndices(trimmed));

        // Above the ancestor: reachable from the heads, not from the ancestor.
        for (int head : heads) {
            std::vector<bool> above = graph.reach({head});
            const std::vector<bool> below = graph.reach({*expected});
            for (size_t v = 0; v < above.size(); ++v)
                above[v] = above[v] && !below[v];
            above[head] = false;
            EXPECT_EQ(search.descendants(graph.versions[head]), graph.setOfMarked(above));
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(found, 200);
    EXPECT_GT(missing, 10);
}

} // namespace LowestSingleCommonAncestorTestLocal
