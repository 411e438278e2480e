// Versions per second that the unified head iterator hands out over a long
// history, against a plain breadth-first walk of the same graph in memory,
// in the same run.
//
// The graph is one line of N versions from a first version: merge diamonds
// (a version, two sides of one to three edits each, the merge of both sides)
// with a plain edit now and then, as concurrent edits merged again and again
// leave a history. The head is the tip of the line.
//
// UnifiedWalk: a new iterator over a resume file in a temporary directory,
// the tip added, then next(Success) until it gives null; every version is
// handed out once, its line gathered into the resume file's batches (one
// append and data sync per batch, as a download writes them), and the file
// is removed at the end. At every merge the iterator computes the merged
// region's common ancestor, and it keys every version by the Keccak-256
// digest of its id.
// PlainWalk (the anchor): a queue from the tip and a set of the versions
// seen, each version's parents read through ProjectVersion::parents() as the
// iterator reads them.
// The versions come from an in-memory source that hands out one shared
// object per id (made before timing), as the project store does.
#include "Pylvan/Download/UnifiedHeadIterator.h"
#include "tests/Pylvan/Project/MemoryVersionSource.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Fixture {
    std::shared_ptr<TestSupport::MemoryVersionSource> source = TestSupport::MemoryVersionSource::create();
    std::vector<ProjectVersionPtr> versions;
    ProjectVersionPtr tip;

    explicit Fixture(int size)
    {
        std::mt19937 random{unsigned(size)};
        std::uniform_int_distribution<int> length(1, 3);
        std::uniform_int_distribution<int> percent(0, 99);
        const auto add = [this](const QList<ProjectVersionPtr>& parents) {
            versions.push_back(source->add(QByteArray::number(qulonglong(versions.size())).rightJustified(10, '0'),
                                           parents));
            return versions.back();
        };
        ProjectVersionPtr top = add({});
        while (int(versions.size()) < size) {
            if (percent(random) < 10) {
                top = add({top});
                continue;
            }
            ProjectVersionPtr a = top;
            for (int i = length(random); i > 0; --i)
                a = add({a});
            ProjectVersionPtr b = top;
            for (int i = length(random); i > 0; --i)
                b = add({b});
            top = add({a, b});
        }
        tip = top;
    }
};

Fixture& fixture(int size)
{
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& made = fixtures[size];
    if (!made)
        made = std::make_unique<Fixture>(size);
    return *made;
}

void UnifiedWalk(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    QTemporaryDir directory;
    const QString path = QDir(directory.path()).filePath("historyDownload");
    for (auto _ : state) {
        UnifiedHeadIterator iterator(path);
        iterator.addHead(f.tip, {});
        size_t count = 0;
        for (ProjectVersionPtr version = iterator.next(HeadIteratorInterface::First); version;
             version = iterator.next(HeadIteratorInterface::Success))
            ++count;
        if (count != f.versions.size()) {
            state.SkipWithError("the walk missed versions");
            return;
        }
    }
    state.counters["versions/s"] =
        benchmark::Counter(double(f.versions.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void PlainWalk(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    for (auto _ : state) {
        QSet<ProjectVersion*> seen;
        std::deque<ProjectVersionPtr> queue{f.tip};
        seen.insert(f.tip.data());
        size_t count = 0;
        while (!queue.empty()) {
            const ProjectVersionPtr version = queue.front();
            queue.pop_front();
            ++count;
            for (const ProjectVersionPtr& parent : version->parents()) {
                if (!seen.contains(parent.data())) {
                    seen.insert(parent.data());
                    queue.push_back(parent);
                }
            }
        }
        if (count != f.versions.size()) {
            state.SkipWithError("the walk missed versions");
            return;
        }
    }
    state.counters["versions/s"] =
        benchmark::Counter(double(f.versions.size()), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(UnifiedWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
