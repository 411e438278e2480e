// Writes and reads of a 100 MiB file through the writable view of a project,
// in blocks of 4 KiB and 1 MiB, against plain write(2) and read(2) calls of
// the same blocks on a local file holding the same bytes, in the same run.
// A view write ends with the close of its handle, which finishes the file's
// content key and puts the file into the view's tree; a local write ends
// with close(2).
//
// The project is made once, before the timing, by a project database under
// a new device key (default stores and chunker) in a temporary data
// directory. Every figure is bytes per second of file content.
//
// PYLVAN_BENCH_MIB=<n> changes the file size.
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_MountableProjectBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

qint64 fileBytes()
{
    const QByteArray given = qgetenv("PYLVAN_BENCH_MIB");
    return (given.isEmpty() ? 100 : given.toLongLong()) * 1048576;
}

const QString readPath = QStringLiteral("/read.bin");

// The project with its writable view, the bytes, and the same bytes in a
// local file; the view already holds them at readPath. Made once.
struct Fixture {
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("mountable-project-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    std::unique_ptr<NetworkStack> stack = std::make_unique<NetworkStack>(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics{*settings, false};
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<MountableProject> view;
    QByteArray content;
    QString localPath;
    int written = 0;

    Fixture()
    {
        database = std::make_unique<ProjectDatabase>(stack->hub, eventLog, QDir(dir.path()), *settings, statistics,
                                                     realms, nullptr);
        bool loaded = false;
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto made = database->createNewProject(QStringLiteral("bench"), QString(), QString(),
                                               database->defaultChunker(), {}, {});
        made.waitForFinished();
        ProjectDescriptor& descriptor = made.result().get();
        view = std::make_unique<MountableProject>(descriptor, eventLog, false);

        content = QByteArray(int(fileBytes()), '\0');
        std::mt19937_64 random(42);
        for (int i = 0; i + 8 <= content.size(); i += 8) {
            const quint64 word = random();
            memcpy(content.data() + i, &word, 8);
        }
        localPath = QDir(dir.path()).filePath(QStringLiteral("local.bin"));
        QFile local(localPath);
        if (!local.open(QIODevice::WriteOnly) || local.write(content) != content.size())
            qFatal("Could not write the local file");
        local.close();
        view->writeFile(readPath, content);
    }
};

Fixture& fixture()
{
    static Fixture* made = new Fixture;
    return *made;
}

void BM_ProjectViewWrite(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const quint64 block = quint64(state.range(0));
    const quint64 size = quint64(data.content.size());
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = QStringLiteral("/written-%1.bin").arg(++data.written);
        if (!data.view->mkfile(path, false))
            state.SkipWithError("mkfile failed");
        state.ResumeTiming();
        const Mountable::FileHandle handle = data.view->openFile(path, Mountable::ReadWrite);
        for (quint64 offset = 0; offset < size; offset += block) {
            const quint64 length = std::min(block, size - offset);
            if (data.view->write(handle, offset, length, data.content.constData() + offset) != qint64(length)) {
                state.SkipWithError("short write");
                break;
            }
        }
        if (!data.view->close(handle))
            state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(size));
}

void BM_LocalFileWrite(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const std::size_t block = std::size_t(state.range(0));
    const std::size_t size = std::size_t(data.content.size());
    const QByteArray path = QFile::encodeName(QDir(data.dir.path()).filePath(QStringLiteral("written.bin")));
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::size_t offset = 0; offset < size; offset += block) {
            const std::size_t length = std::min(block, size - offset);
            if (::write(fd, data.content.constData() + offset, length) != ssize_t(length)) {
                state.SkipWithError("short write");
                break;
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(size));
}

void BM_ProjectViewRead(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const quint64 block = quint64(state.range(0));
    const quint64 size = quint64(data.content.size());
    std::vector<char> buffer(block);
    for (auto _ : state) {
        const Mountable::FileHandle handle = data.view->openFile(readPath, Mountable::ReadOnly);
        quint64 offset = 0;
        while (offset < size) {
            const qint64 count = data.view->read(handle, offset, block, buffer.data());
            if (count <= 0) {
                state.SkipWithError("short read");
                break;
            }
            offset += quint64(count);
        }
        data.view->close(handle);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(size));
}

void BM_LocalFileRead(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const std::size_t block = std::size_t(state.range(0));
    std::vector<char> buffer(block);
    const QByteArray path = QFile::encodeName(data.localPath);
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDONLY);
        while (::read(fd, buffer.data(), block) > 0)
            benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(data.content.size()));
}

} // namespace

BENCHMARK(BM_ProjectViewWrite)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalFileWrite)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectViewRead)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalFileRead)->Arg(4096)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
