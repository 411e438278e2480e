// Reads of a 100 MiB file through a read-only version view, in blocks of
// 4 KiB, 64 KiB and 1 MiB, against plain read(2) calls of the same blocks
// from a local file holding the same bytes, in the same run; and the
// copier's rate from a version view into an in-memory view against `cp` of
// the local file.
//
// The project is made once, before the timing, by a project database under
// a new device key (default stores and chunker) in a temporary data
// directory: its content store gets the file, and a new version holds it.
// Every figure is bytes per second of file content.
//
// PYLVAN_BENCH_MIB=<n> changes the file size.
#include "Pylvan/Mount/Mountable.h"
#include "Pylvan/Mount/MountableVersion.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>

namespace {

// Has to run before fixture(), whose constructor draws a key and pumps events.
void ensureApplication()
{
    // These stay static because QCoreApplication refers to them for as long as it lives.
    static int argc = 1;
    static char name[] = "bench_MountableVersionBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Unset or empty gives 100 * 1048576 = 104857600 bytes, and "4" gives 4194304. The variable is
// read again on each call, so it must not change during a run: the benchmarks compare against this
// value, not against the stored file.
qint64 fileBytes()
{
    const QByteArray given = qgetenv("PYLVAN_BENCH_MIB");
    return (given.isEmpty() ? 100 : given.toLongLong()) * 1048576;
}

// Has to agree with the folder made by mkPath() and the name given to the File in the fixture.
const QString filePath = QStringLiteral("/data/file.bin");

// The project with the file, its version view and the same bytes in a
// local file; made once for the whole run.
struct Fixture {
    // The order of the members matters: the database takes references to several members above it,
    // and the view, declared after the database, is destroyed before it.
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("mountable-version-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    std::unique_ptr<NetworkStack> stack = std::make_unique<NetworkStack>(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics{*settings, false};
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<MountableVersion> view;
    QString localPath;

    Fixture()
    {
        database = std::make_unique<ProjectDatabase>(stack->hub, eventLog, QDir(dir.path()), *settings, statistics,
                                                     realms, nullptr);
        bool loaded = false;
        // Connected before load(), so that a signal sent during that call still sets the flag; the
        // loop below pumps events until then.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto made = database->createNewProject(QStringLiteral("bench"), QString(), QString(),
                                               database->defaultChunker(), {}, {});
        made.waitForFinished();
        const QSharedPointer<Project> project = made.result().get().project();

        QByteArray content(int(fileBytes()), '\0');
        // The fixed seed gives the same bytes in every run, so figures of different runs rest on
        // equal content.
        std::mt19937_64 random(42);
        // Fills eight bytes at a time; 100 MiB takes 13107200 words. A size in whole MiB is a
        // multiple of 8, so no tail is left at zero.
        for (int i = 0; i + 8 <= content.size(); i += 8) {
            const quint64 word = random();
            memcpy(content.data() + i, &word, 8);
        }
        localPath = QDir(dir.path()).filePath(QStringLiteral("local.bin"));
        QFile local(localPath);
        if (!local.open(QIODevice::WriteOnly) || local.write(content) != content.size())
            qFatal("Could not write the local file");
        local.close();

        ProjectStore::Domain contentDomain = project->store().content(true);
        // This key is the result of put() and hides the fixture's private key of the same name up
        // to the end of the constructor.
        const QByteArray key = contentDomain.merkle().put(content, project->store().contentStreamChunker());
        // Committed before a version refers to the content and before the view gets a reader from
        // another content(true) call.
        contentDomain.commit();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const ProjectVersionPtr head = project->headVersion();
        std::shared_ptr<Dir> root = head->root()->copyDir();
        // The folder comes first, since the file is inserted below it.
        root->mkPath(QStringLiteral("/data"), now);
        root->insertEntry(filePath, std::make_shared<File>(QStringLiteral("file.bin"), now, quint64(content.size()), key),
                          now);
        // The version is not merged into the project: the view takes it directly, so the head does
        // not matter to the reads.
        const ProjectVersionPtr version = project->updateVersionRootDir(head, root);
        if (!version)
            qFatal("Could not make the version");
        view = std::make_unique<MountableVersion>(version, project->store().content(true).merkle().reader());
    }
};

// Made on the first call, outside the timed loops, and shared by the benchmarks; it is never
// deleted.
Fixture& fixture()
{
    static Fixture* made = new Fixture;
    return *made;
}

void BM_VersionViewRead(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const quint64 block = quint64(state.range(0));
    const quint64 size = quint64(fileBytes());
    std::vector<char> buffer(block);
    for (auto _ : state) {
        const Mountable::FileHandle handle = data.view->openFile(filePath, Mountable::ReadOnly);
        quint64 offset = 0;
        while (offset < size) {
            // A read may return less than a block, so the offset moves on by the count returned.
            // With full reads, 1 MiB blocks take 100 calls for 100 MiB and 4 KiB blocks 25600.
            const qint64 count = data.view->read(handle, offset, block, buffer.data());
            // A count of 0 before the end would repeat the loop forever. The break leaves only the
            // inner loop, so the handle is still closed.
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
        // Opening and closing are timed here as they are for the view, so both sides carry that
        // cost.
        const int fd = ::open(path.constData(), O_RDONLY);
        ssize_t count = 0;
        while ((count = ::read(fd, buffer.data(), block)) > 0)
            benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * fileBytes());
}

// A writable view that keeps one file per path in memory: the copier's
// target.
class MemoryTarget : public Mountable {
public:
    void onMount() override {}
    void onUnmount() override {}
    QString name() const override { return QStringLiteral("memory"); }
    bool setName(const QString&) override { return false; }
    // An unknown path gives no value. For a known one only size and writable are set; the other
    // fields keep their defaults.
    std::optional<Stat> statEntry(const QString& path) const override
    {
        const auto found = _files.find(path);
        if (found == _files.end())
            return std::nullopt;
        Stat stat;
        stat.size = quint64(found->second.size());
        stat.writable = true;
        return stat;
    }
    // Operations this target does not support report failure, or no listing, and change nothing.
    std::optional<Mountable::Listing> listEntries(const QString&) const override { return std::nullopt; }
    bool remove(const QString& path) override { return _files.erase(path) != 0; }
    bool mkdir(const QString&) override { return false; }
    bool rename(const QString&, const QString&) override { return false; }
    bool copy(const QString&, const QString&) override { return false; }
    bool setModificationTime(const QString&, quint64) override { return false; }
    // emplace() does not replace: a path that exists already gives false and keeps its content.
    bool mkfile(const QString& path, bool) override { return _files.emplace(path, QByteArray()).second; }
    bool writable(const QString&) const override { return true; }
    // The caller supplies the handle. The file must exist through mkfile(), and an unknown path
    // registers nothing; a handle already in use gives false and stays with its first path.
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags) override
    {
        return _files.count(path) != 0 && _handles.emplace(handle, path).second;
    }
    qint64 read(const Mountable::FileHandle&, quint64, quint64, char*) const override { return 0; }
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override
    {
        // at() throws std::out_of_range for a handle that is not open, or for a file removed since
        // it was opened.
        QByteArray& file = _files.at(_handles.at(handle));
        // The file grows only when the write passes its end: with 100 bytes, 20 bytes at offset 90
        // make it 110, while 20 at offset 50 leave it at 100.
        if (quint64(file.size()) < offset + length)
            file.resize(int(offset + length));
        memcpy(file.data() + offset, data, length);
        return qint64(length);
    }
    bool truncate(const Mountable::FileHandle&, quint64) override { return false; }
    // Drops only the handle. The content stays in _files, so statEntry() still finds it after the
    // copy.
    bool close(const Mountable::FileHandle& handle) override { return _handles.erase(handle) != 0; }

private:
    std::map<QString, QByteArray> _files;
    // The path behind each open handle, which write() uses to find the bytes in _files.
    std::map<Mountable::FileHandle, QString> _handles;
};

void BM_CopierVersionToMemory(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    for (auto _ : state) {
        // A new target per iteration, so that mkfile() does not meet the path of an earlier copy.
        // Its destructor runs after ResumeTiming(), so freeing the copy is timed too.
        MemoryTarget target;
        if (!Mountable::copier(*data.view, target, filePath, QStringLiteral("/copy.bin")))
            state.SkipWithError("copy failed");
        state.PauseTiming();
        // The size check stands outside the timed part and catches a copy that reports success but
        // holds fewer bytes.
        if (target.statEntry(QStringLiteral("/copy.bin"))->size != quint64(fileBytes()))
            state.SkipWithError("incomplete copy");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(qint64(state.iterations()) * fileBytes());
}

void BM_CpLocalFile(benchmark::State& state)
{
    ensureApplication();
    Fixture& data = fixture();
    const QString target = QDir(data.dir.path()).filePath(QStringLiteral("copy.bin"));
    for (auto _ : state) {
        QProcess cp;
        cp.start(QStringLiteral("cp"), {data.localPath, target});
        // The -1 waits without a time limit. The measured time includes starting the process,
        // which weighs more the smaller the file is.
        if (!cp.waitForFinished(-1) || cp.exitCode() != 0)
            state.SkipWithError("cp failed");
        state.PauseTiming();
        // Removed with the timing paused, so that each cp creates its target anew instead of
        // overwriting one.
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(qint64(state.iterations()) * fileBytes());
}

} // namespace

// Both read benchmarks take the same block sizes, so their figures can be compared pair by pair.
BENCHMARK(BM_VersionViewRead)->Arg(4096)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalFileRead)->Arg(4096)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond)->UseRealTime();
// The two copy benchmarks take no argument, as neither of them chooses a block size.
BENCHMARK(BM_CopierVersionToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpLocalFile)->Unit(benchmark::kMillisecond)->UseRealTime();
