// The lowest single common ancestor against `git merge-base`, in the same run
// on the same graph shape. Each graph has N versions on two lines that leave
// one first version and never meet again; each line is a chain of merge
// diamonds (a version, two sides of one to three edits, the merge of both
// sides) with a plain edit now and then. The heads are the two line tips, so
// both searches must walk the whole graph down to the first version, which is
// the answer of both.
//
// "Even" graphs have both sides of a diamond equally long; "Uneven" graphs
// draw the side lengths independently, so that lines of different length meet
// below each diamond (the shape that made the earlier token search examine a
// version once per length of the lines reaching it).
//
// Ancestor is the search as a running daemon makes it: the versions' objects
// live as long as the project's store, so their generations are worked out
// by the first search that reaches them and known afterwards. AncestorCold
// is the first search over freshly made objects (made, untimed, before each
// iteration), which works out every generation of the history first.
//
// The anchor is a git repository of the same graph (one empty commit per
// version, committer times in creation order), written with `git fast-import`
// into a temporary directory at the start of the run; each iteration runs
// `git merge-base left right` as a process, once on the repository as written
// (GitMergeBase) and once after `git commit-graph write` (GitMergeBaseGraph).
// GitStartup runs `git rev-parse left` on the same repository: the cost of
// starting git and opening the repository, which every merge-base run pays.
// The versions of the ancestor search come from an in-memory source that
// hands out one shared object per id (made before timing), as the project
// store does; the search itself reads parents through it on every step.
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "tests/Pylvan/Project/MemoryVersionSource.h"
#include "Wemba/Logging/NotFoundException.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// A graph as parent lists, versions numbered in creation order (parents
// first); version 0 is the first version.
struct Graph {
    std::vector<std::vector<int>> parents;
    int left = 0;
    int right = 0;
};

int addVersion(Graph& graph, std::vector<int> parents)
{
    graph.parents.push_back(std::move(parents));
    return int(graph.parents.size()) - 1;
}

// Grows a line from `tip` by about `count` versions.
int growLine(Graph& graph, int tip, int count, bool even, std::mt19937& random)
{
    std::uniform_int_distribution<int> length(1, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    const int end = int(graph.parents.size()) + count;
    while (int(graph.parents.size()) < end) {
        if (percent(random) < 10) {
            tip = addVersion(graph, {tip});
            continue;
        }
        const int first = length(random);
        const int second = even ? first : length(random);
        int a = tip;
        for (int i = 0; i < first; ++i)
            a = addVersion(graph, {a});
        int b = tip;
        for (int i = 0; i < second; ++i)
            b = addVersion(graph, {b});
        tip = addVersion(graph, {a, b});
    }
    return tip;
}

Graph makeGraph(int size, bool even)
{
    std::mt19937 random(unsigned(size) * 2u + (even ? 1u : 0u));
    Graph graph;
    const int first = addVersion(graph, {});
    // Grown in turns, so that creation order interleaves the lines as
    // concurrent work would.
    int left = first;
    int right = first;
    while (int(graph.parents.size()) < size) {
        left = growLine(graph, left, 50, even, random);
        right = growLine(graph, right, 50, even, random);
    }
    graph.left = left;
    graph.right = right;
    return graph;
}

QByteArray idOf(int version)
{
    return QByteArray::number(version).rightJustified(10, '0');
}

// The graph as a git repository, written with fast-import.
class GitRepository {
public:
    explicit GitRepository(const Graph& graph)
    {
        if (!_dir.isValid() || !git({"init", "-q", "--bare", "."}))
            return;
        QByteArray stream;
        stream.reserve(int(graph.parents.size()) * 120);
        for (size_t v = 0; v < graph.parents.size(); ++v) {
            stream += "commit refs/heads/build\nmark :" + QByteArray::number(qulonglong(v + 1)) +
                      "\ncommitter B <b@example.org> " + QByteArray::number(qulonglong(1500000000 + v)) +
                      " +0000\ndata 0\n";
            const std::vector<int>& parents = graph.parents[v];
            if (parents.empty()) {
                stream += "deleteall\n";
            } else {
                stream += "from :" + QByteArray::number(parents[0] + 1) + "\n";
                for (size_t p = 1; p < parents.size(); ++p)
                    stream += "merge :" + QByteArray::number(parents[p] + 1) + "\n";
            }
            stream += "\n";
        }
        stream += "reset refs/heads/left\nfrom :" + QByteArray::number(graph.left + 1) + "\n\n";
        stream += "reset refs/heads/right\nfrom :" + QByteArray::number(graph.right + 1) + "\n\n";
        QProcess import;
        import.setWorkingDirectory(_dir.path());
        import.start("git", {"fast-import", "--quiet", "--force"});
        import.write(stream);
        import.closeWriteChannel();
        _ok = import.waitForFinished(-1) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0;
    }

    bool ok() const { return _ok; }

    bool git(const QStringList& arguments, QByteArray* output = nullptr) const
    {
        QProcess process;
        process.setWorkingDirectory(_dir.path());
        process.start("git", arguments);
        const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
        if (output)
            *output = process.readAllStandardOutput().trimmed();
        return ok;
    }

private:
    QTemporaryDir _dir;
    bool _ok = false;
};

struct Fixture {
    Graph graph;
    std::shared_ptr<TestSupport::MemoryVersionSource> source = TestSupport::MemoryVersionSource::create();
    std::vector<ProjectVersionPtr> versions;
    std::unique_ptr<GitRepository> repository;
    std::unique_ptr<GitRepository> graphRepository;
    QByteArray firstCommit;

    Fixture(int size, bool even) : graph(makeGraph(size, even))
    {
        for (size_t v = 0; v < graph.parents.size(); ++v) {
            Set<QByteArray> parentIds;
            for (int parent : graph.parents[v])
                parentIds.insert(idOf(parent));
            source->addIds(idOf(int(v)), parentIds);
        }
        for (size_t v = 0; v < graph.parents.size(); ++v)
            versions.push_back(source->getVersionById(idOf(int(v))));
        repository = std::make_unique<GitRepository>(graph);
        graphRepository = std::make_unique<GitRepository>(graph);
        if (graphRepository->ok())
            graphRepository->git({"commit-graph", "write", "--reachable"});
        if (repository->ok())
            repository->git({"rev-list", "--max-parents=0", "left"}, &firstCommit);
    }
};

Fixture& fixture(int size, bool even)
{
    static std::map<std::pair<int, bool>, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& made = fixtures[{size, even}];
    if (!made)
        made = std::make_unique<Fixture>(size, even);
    return *made;
}

void Ancestor(benchmark::State& state, bool even)
{
    Fixture& f = fixture(int(state.range(0)), even);
    const Set<ProjectVersionPtr> heads{f.versions[f.graph.left], f.versions[f.graph.right]};
    for (auto _ : state) {
        const LowestSingleCommonAncestor search(heads);
        if (search.ancestor() != f.versions[0]) {
            state.SkipWithError("wrong ancestor");
            return;
        }
    }
    state.counters["versions"] = double(f.graph.parents.size());
}

void AncestorCold(benchmark::State& state, bool even)
{
    Fixture& f = fixture(int(state.range(0)), even);
    for (auto _ : state) {
        state.PauseTiming();
        // A store of fresh objects, every version made, none with a known
        // generation.
        auto source = TestSupport::MemoryVersionSource::create();
        std::vector<ProjectVersionPtr> versions;
        versions.reserve(f.graph.parents.size());
        for (size_t v = 0; v < f.graph.parents.size(); ++v) {
            Set<QByteArray> parentIds;
            for (int parent : f.graph.parents[v])
                parentIds.insert(idOf(parent));
            versions.push_back(source->addIds(idOf(int(v)), parentIds));
        }
        const Set<ProjectVersionPtr> heads{versions[f.graph.left], versions[f.graph.right]};
        state.ResumeTiming();
        const LowestSingleCommonAncestor search(heads);
        if (search.ancestor() != versions[0]) {
            state.SkipWithError("wrong ancestor");
            return;
        }
        state.PauseTiming();
        versions.clear();
        source.reset();
        state.ResumeTiming();
    }
    state.counters["versions"] = double(f.graph.parents.size());
}

void GitRun(benchmark::State& state, bool even, bool commitGraph, const QStringList& arguments, bool check)
{
    Fixture& f = fixture(int(state.range(0)), even);
    const GitRepository& repository = commitGraph ? *f.graphRepository : *f.repository;
    if (!repository.ok()) {
        state.SkipWithError("git fast-import failed (is git installed?)");
        return;
    }
    for (auto _ : state) {
        QByteArray output;
        if (!repository.git(arguments, &output) || (check && output != f.firstCommit)) {
            state.SkipWithError("git merge-base failed or gave another answer");
            return;
        }
    }
    state.counters["versions"] = double(f.graph.parents.size());
}

void EvenAncestor(benchmark::State& state) { Ancestor(state, true); }
void EvenAncestorCold(benchmark::State& state) { AncestorCold(state, true); }
void EvenGitMergeBase(benchmark::State& state) { GitRun(state, true, false, {"merge-base", "left", "right"}, true); }
void EvenGitMergeBaseGraph(benchmark::State& state) { GitRun(state, true, true, {"merge-base", "left", "right"}, true); }
void EvenGitStartup(benchmark::State& state) { GitRun(state, true, false, {"rev-parse", "left"}, false); }
void UnevenAncestor(benchmark::State& state) { Ancestor(state, false); }
void UnevenAncestorCold(benchmark::State& state) { AncestorCold(state, false); }
void UnevenGitMergeBase(benchmark::State& state) { GitRun(state, false, false, {"merge-base", "left", "right"}, true); }
void UnevenGitMergeBaseGraph(benchmark::State& state) { GitRun(state, false, true, {"merge-base", "left", "right"}, true); }

} // namespace

#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(EvenAncestor)->SIZES->UseRealTime();
BENCHMARK(EvenAncestorCold)->SIZES->UseRealTime();
BENCHMARK(EvenGitMergeBase)->SIZES->UseRealTime();
BENCHMARK(EvenGitMergeBaseGraph)->SIZES->UseRealTime();
BENCHMARK(EvenGitStartup)->SIZES->UseRealTime();
BENCHMARK(UnevenAncestor)->SIZES->UseRealTime();
BENCHMARK(UnevenAncestorCold)->SIZES->UseRealTime();
BENCHMARK(UnevenGitMergeBase)->SIZES->UseRealTime();
BENCHMARK(UnevenGitMergeBaseGraph)->SIZES->UseRealTime();
