// A project directory moved across volumes (the disk holding the temporary
// directory to the tmpfs at /dev/shm) against `cp -a` followed by `rm -r`, in
// the same run on the same tree: the benchmark data set's generator with seed
// 1 and 1 GiB (8,099 files in 91 directories). Each iteration first lays a
// fresh copy of the tree on the disk (untimed); the timed part is one move of
// the whole tree onto the tmpfs.
//
// PYLVAN_BENCH_TREE=<dir> uses a tree made before; otherwise the generator at
// ../shared/bench-data/gen.py (PYLVAN_BENCH_DATA overrides its directory) makes
// one in the temporary directory first.
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

const QString treeSize = QStringLiteral("1G");

QString generatorPath()
{
    const QByteArray data = qgetenv("PYLVAN_BENCH_DATA");
    const QString dir = data.isEmpty() ? QStringLiteral(PYLVAN_SOURCE_DIR "/../shared/bench-data") : QString::fromLocal8Bit(data);
    return dir + QStringLiteral("/gen.py");
}

// The reference tree on the disk, made once for the whole run.
const QString& referenceTree()
{
    static QTemporaryDir scratch(QDir::temp().filePath(QStringLiteral("project-move-reference-XXXXXX")));
    static const QString tree = [&] {
        const QByteArray given = qgetenv("PYLVAN_BENCH_TREE");
        if (!given.isEmpty())
            return QString::fromLocal8Bit(given);
        const QString made = scratch.filePath(QStringLiteral("reference"));
        if (QProcess::execute(QStringLiteral("python3"), {generatorPath(), QStringLiteral("1"), made, treeSize}) != 0)
            std::abort();
        return made;
    }();
    return tree;
}

qint64 treeBytes(const QString& path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

struct Volumes {
    QTemporaryDir disk{QDir::temp().filePath(QStringLiteral("project-move-bench-XXXXXX"))};
    QTemporaryDir memory{QStringLiteral("/dev/shm/project-move-bench-XXXXXX")};

    bool usable() const
    {
        return disk.isValid() && memory.isValid() && !(QStorageInfo(disk.path()) == QStorageInfo(memory.path()));
    }
};

// Lays a fresh copy of the reference on the disk, outside the timing.
QString freshSource(benchmark::State& state, Volumes& volumes, const QString& reference)
{
    state.PauseTiming();
    const QString source = volumes.disk.filePath(QStringLiteral("project"));
    QDir(source).removeRecursively();
    QDir(volumes.memory.filePath(QStringLiteral("project"))).removeRecursively();
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), reference, source}) != 0)
        std::abort();
    QProcess::execute(QStringLiteral("sync"), {});
    state.ResumeTiming();
    return source;
}

template <typename Move>
void run(benchmark::State& state, Move move)
{
    Volumes volumes;
    if (!volumes.usable()) {
        state.SkipWithError("needs the temporary directory and /dev/shm on two volumes");
        return;
    }
    const QString& reference = referenceTree();
    const qint64 bytes = treeBytes(reference);
    for (auto _ : state) {
        const QString source = freshSource(state, volumes, reference);
        const QString target = volumes.memory.filePath(QStringLiteral("project"));
        if (!move(source, target))
            state.SkipWithError("the move failed");
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ProjectDirMover(benchmark::State& state)
{
    run(state, [](const QString& source, const QString& target) {
        return ProjectDirMover::moveProjectFiles(source, target).isEmpty();
    });
}

void BM_CpAndRm(benchmark::State& state)
{
    run(state, [](const QString& source, const QString& target) {
        return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), source, target}) == 0 &&
               QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-r"), source}) == 0;
    });
}

} // namespace

BENCHMARK(BM_ProjectDirMover)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CpAndRm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
