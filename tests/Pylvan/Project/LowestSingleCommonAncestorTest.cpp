#include "Pylvan/Project/LowestSingleCommonAncestor.h"

#include "MemoryVersionSource.h"
#include "Support/Thrown.h"
#include "TokenAncestorSearch.h"

#include <gtest/gtest.h>

#include <QHash>

#include <optional>
#include <random>

namespace LowestSingleCommonAncestorTestLocal {

namespace {

using Scorecard = TokenAncestorSearch::Scorecard;
using Token = TokenAncestorSearch::Token;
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

namespace LowestSingleCommonAncestorTestLocal {

namespace {

// A history as devices make it: several lines of work, each a tip that grows
// by edits, merges of two or three tips, criss-cross merges (two lines each
// merging the other's tip at once), long runs of edits on one line, new lines
// forked from older versions, and sometimes more than one first version.
// Versions are numbered in the order they were made.
struct DeviceHistory {
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    std::vector<ProjectVersionPtr> versions;
    std::vector<int> tips;

    int add(const std::vector<int>& parents)
    {
        QList<ProjectVersionPtr> parentVersions;
        for (int parent : parents)
            parentVersions.append(versions[parent]);
        versions.push_back(source->add(idOf(int(versions.size())), parentVersions));
        return int(versions.size()) - 1;
    }

    DeviceHistory(std::mt19937& random, int size)
    {
        std::uniform_int_distribution<int> percent(0, 99);
        const int firsts = percent(random) < 15 ? 2 : 1;
        for (int i = 0; i < firsts; ++i)
            tips.push_back(add({}));
        const int lines = 2 + percent(random) % 3;
        while (int(tips.size()) < lines)
            tips.push_back(tips[tips.size() % firsts]);
        while (int(versions.size()) < size) {
            const int roll = percent(random);
            const int line = int(random() % tips.size());
            int other = int(random() % tips.size());
            if (roll < 50) {
                tips[line] = add({tips[line]});
            } else if (roll < 68) {
                // A merge of two or three distinct tips.
                std::vector<int> parents{tips[line]};
                const int count = percent(random) < 70 ? 2 : 3;
                for (int k = 0; k < 6 && int(parents.size()) < count; ++k) {
                    const int tip = tips[random() % tips.size()];
                    if (std::find(parents.begin(), parents.end(), tip) == parents.end())
                        parents.push_back(tip);
                }
                tips[line] = add(parents);
            } else if (roll < 78) {
                if (other == line || tips[other] == tips[line]) {
                    tips[line] = add({tips[line]});
                    continue;
                }
                const int a = tips[line];
                const int b = tips[other];
                tips[line] = add({a, b});
                tips[other] = add({b, a});
            } else if (roll < 88) {
                // A device that worked apart for a while.
                const int run = 3 + percent(random) % 18;
                for (int k = 0; k < run; ++k)
                    tips[line] = add({tips[line]});
            } else if (roll < 95) {
                // A diamond whose sides differ in length.
                int a = tips[line];
                int b = tips[line];
                for (int k = 1 + percent(random) % 4; k > 0; --k)
                    a = add({a});
                for (int k = 1 + percent(random) % 4; k > 0; --k)
                    b = add({b});
                tips[line] = add({a, b});
            } else {
                std::uniform_int_distribution<int> any(0, int(versions.size()) - 1);
                tips[line] = add({any(random)});
            }
        }
    }

    // Two to four distinct heads, mostly tips.
    Set<ProjectVersionPtr> heads(std::mt19937& random) const
    {
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> any(0, int(versions.size()) - 1);
        const int count = 2 + percent(random) % 3;
        Set<ProjectVersionPtr> result;
        for (int k = 0; k < 20 && int(result.size()) < count; ++k)
            result.insert(versions[percent(random) < 70 ? tips[random() % tips.size()] : any(random)]);
        while (result.size() < 2)
            result.insert(versions[any(random)]);
        return result;
    }
};

// The outcome of a search as one comparable text: the ancestor, the trimmed
// heads and the descendants of all heads and of each, or the failure.
template <typename Search>
QStringList outcome(const Set<ProjectVersionPtr>& heads)
{
    QStringList result;
    try {
        const Search search(heads);
        result << "ancestor " + search.ancestor()->versionId();
        QStringList trimmed;
        for (const QByteArray& id : idsOf(search.trimmedHeads()))
            trimmed << id;
        result << "trimmed " + trimmed.join(',');
        QStringList all;
        for (const QByteArray& id : idsOf(search.descendants()))
            all << id;
        result << "descendants " + all.join(',');
        for (const QByteArray& headId : idsOf(heads)) {
            QStringList below;
            ProjectVersionPtr head;
            for (const ProjectVersionPtr& version : heads) {
                if (version->versionId() == headId)
                    head = version;
            }
            for (const QByteArray& id : idsOf(search.descendants(head)))
                below << id;
            result << "descendants of " + headId + ": " + below.join(',');
        }
    } catch (const RuntimeException& e) {
        result << "failed: " + e.message();
    }
    return result;
}

} // namespace

// The search by generation against the token search it replaced, over many
// generated histories. PYLVAN_ANCESTOR_GRAPHS sets the number of graphs
// (300 by default; the token search's cost grows fast with uneven lines).
TEST(LowestSingleCommonAncestor, AgreesWithTheTokenSearchOnGeneratedHistories)
{
    const QByteArray configured = qgetenv("PYLVAN_ANCESTOR_GRAPHS");
    const int graphs = configured.isEmpty() ? 300 : configured.toInt();
    std::mt19937 random(20261215);
    int found = 0;
    int missing = 0;
    for (int round = 0; round < graphs; ++round) {
        const int size = 6 + int(random() % (round % 10 == 0 ? 300 : 80));
        const DeviceHistory graph(random, size);
        for (int query = 0; query < 3; ++query) {
            const Set<ProjectVersionPtr> heads = graph.heads(random);
            const QStringList expected = outcome<TokenAncestorSearch>(heads);
            ASSERT_EQ(outcome<LowestSingleCommonAncestor>(heads), expected)
                << "graph " << round << " of " << size << " versions, query " << query;
            if (expected.front().startsWith("failed"))
                ++missing;
            else
                ++found;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(found, graphs);
    EXPECT_GT(missing, graphs / 50);
}

TEST(LowestSingleCommonAncestor, TakesEachVersionAboveTheAnswerOnce)
{
    // Two lines of diamonds with sides of different lengths over one first
    // version: the token search examined the versions below each diamond
    // once per length of the lines reaching them. Once generations are
    // known, the search asks for each version's parents once.
    auto source = MemoryVersionSource::create();
    std::mt19937 random(7);
    int next = 0;
    const ProjectVersionPtr first = source->add(idOf(next++), {});
    std::vector<ProjectVersionPtr> tips{first, first};
    long long links = 0;
    for (int rung = 0; rung < 400; ++rung) {
        ProjectVersionPtr& tip = tips[rung % 2];
        ProjectVersionPtr a = tip;
        ProjectVersionPtr b = tip;
        for (int k = 1 + int(random() % 3); k > 0; --k, ++links)
            a = source->add(idOf(next++), {a});
        for (int k = 1 + int(random() % 3); k > 0; --k, ++links)
            b = source->add(idOf(next++), {b});
        tip = source->add(idOf(next++), {a, b});
        links += 2;
    }
    const Set<ProjectVersionPtr> heads{tips[0], tips[1]};
    for (const ProjectVersionPtr& head : heads)
        head->generation();
    const long long before = source->lookups;
    EXPECT_EQ(LowestSingleCommonAncestor::find(heads), first);
    EXPECT_LE(source->lookups - before, links);
    EXPECT_EQ(first->generation(), 1u);
}

TEST(ProjectVersion, GenerationIsOneMoreThanTheHighestParent)
{
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr r = source->add("R", {});
    const ProjectVersionPtr a = source->add("A", {r});
    const ProjectVersionPtr b = source->add("B", {a});
    const ProjectVersionPtr m = source->add("M", {b, r});
    EXPECT_EQ(m->generation(), 4u);
    EXPECT_EQ(b->generation(), 3u);
    EXPECT_EQ(r->generation(), 1u);

    // A missing parent fails the walk, and the next call tries again.
    const ProjectVersionPtr orphan = source->addIds("O", {"P"});
    const ProjectVersionPtr above = source->add("X", {orphan, m});
    EXPECT_EQ(thrownMessage([&] { above->generation(); }), "ProjectVersion is not found.");
    source->add("P", {});
    EXPECT_EQ(above->generation(), 5u);
    EXPECT_EQ(orphan->generation(), 2u);

    // A history that leads back up is refused, not walked for ever.
    const ProjectVersionPtr loopA = source->addIds("LA", {"LB"});
    source->addIds("LB", {"LA"});
    EXPECT_EQ(thrownMessage([&] { loopA->generation(); }), "Version history has a cycle.");
}

} // namespace LowestSingleCommonAncestorTestLocal
