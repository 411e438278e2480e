// The two workers of the project database: the hourly project cleaner and
// the store cleaner that destroys what removed projects hand over.

#include "DatabaseFixture.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectCleaner.h"
#include "Pylvan/ProjectDatabase/StoreCleaner.h"
#include "Support/LogCapture.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Util/ThreadOwner.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace CleanerTestLocal {

using namespace DatabaseFixture;

namespace {

QStringList entriesOf(const QDir& dir)
{
    return dir.entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A timer's timeout, emitted by hand on the calling thread.
void fire(QTimer* timer)
{
    ASSERT_TRUE(timer);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// A Forest store directory as a removed project leaves it.
void makeStoreDirectory(StoreFactory& factory, const QString& path, bool marked)
{
    factory.create(path, QJsonObject{{"type", "Forest"}});
    if (marked)
        writeFile(QDir(path).filePath("destroy"), QByteArray());
}

// A single Forest store file holding one value.
void makeForestFile(const QString& path)
{
    ForestStore store(path, nullptr);
    store.put(QByteArray(32, 'k'), "value", true).waitForFinished();
    store.commit().waitForFinished();
    store.close();
}

bool anyFrameContains(const QList<EventLog::Event>& events, const QString& text)
{
    for (const EventLog::Event& event : events) {
        for (const QString& description : descriptions(event))
            if (description.contains(text))
                return true;
    }
    return false;
}

} // namespace

// ---- Store cleaner ----

class StoreCleanerTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        QObject::connect(&_eventLog, &PylvanEventLog::eventAdded,
                         [this](QDateTime, EventLog::Event event) { events << event; });
        _factory = std::make_unique<StoreFactory>(_pool, QJsonObject(), _key.publicKey(), _policy);
    }
    void TearDown() override
    {
        _cleaner.reset();
        _factory.reset();
        drainEvents();
    }

    // The cleaner on this thread: each run happens as the events are pumped.
    ProjectDatabase::StoreCleaner& cleaner(ProjectDatabase::StoreCleaner::Clock clock = {})
    {
        _cleaner = std::make_unique<ProjectDatabase::StoreCleaner>(dir(), _policy, _eventLog, _key.publicKey(),
                                                                   std::move(clock));
        QObject::connect(_cleaner.get(), &ProjectDatabase::StoreCleaner::cleanupFinished,
                         [this](const QString& path, bool success) { finished << qMakePair(path, success); });
        return *_cleaner;
    }
    void runOnce()
    {
        _cleaner->cleanup();
        ASSERT_TRUE(pumpUntil([this] { return !_cleaner->isRunning(); }));
    }
    QDir dir() const { return QDir(_temp.path()); }
    QString path(const QString& name) const { return dir().absoluteFilePath(name); }
    StoreFactory& factory() { return *_factory; }

    QTemporaryDir _temp;
    PrivateKey _key = PrivateKey::random();
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    QThreadPool _pool;
    std::unique_ptr<StoreFactory> _factory;
    PylvanEventLog _eventLog;
    QList<EventLog::Event> events;
    QList<QPair<QString, bool>> finished;
    std::unique_ptr<ProjectDatabase::StoreCleaner> _cleaner;
};

// Store directories with and without their "destroy" marker and a single
// Forest file all go, each reported as a success.
TEST_F(StoreCleanerTest, DestroysStoreDirectoriesAndForestFiles)
{
    makeStoreDirectory(factory(), path("marked"), true);
    makeStoreDirectory(factory(), path("unmarked"), false);
    makeForestFile(path("single"));
    ASSERT_EQ(entriesOf(dir()).size(), 3);

    ProjectDatabase::StoreCleaner& storeCleaner = cleaner();
    QTimer* timer = storeCleaner.findChild<QTimer*>();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->interval(), 3600000);
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(timer->isSingleShot());
    fire(timer);
    ASSERT_TRUE(pumpUntil([&] { return !storeCleaner.isRunning(); }));

    EXPECT_EQ(entriesOf(dir()), QStringList());
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (QList<QPair<QString, bool>>{
                            {path("marked"), true}, {path("single"), true}, {path("unmarked"), true}}));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(StoreCleanerTest, EmptyDirectoryEmitsNothingAndClearsRunning)
{
    ProjectDatabase::StoreCleaner& storeCleaner = cleaner();
    EXPECT_FALSE(storeCleaner.isRunning());
    storeCleaner.cleanup();
    EXPECT_TRUE(storeCleaner.isRunning());
    ASSERT_TRUE(pumpUntil([&] { return !storeCleaner.isRunning(); }));
    drainEvents();
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

// However many requests come during a run, exactly one more run follows; an
// entry that cannot be destroyed stays and is tried again by every run.
TEST_F(StoreCleanerTest, RequestsDuringRunLeadToExactlyOneMoreRun)
{
    ASSERT_TRUE(dir().mkdir("damaged"));
    writeFile(QDir(path("damaged")).filePath("store.json"), "{\"type\": ");
    ProjectDatabase::StoreCleaner& storeCleaner = cleaner();
    QObject::connect(&storeCleaner, &ProjectDatabase::StoreCleaner::cleanupFinished, [&] {
        if (finished.size() == 1) {
            for (int i = 0; i < 3; ++i)
                storeCleaner.cleanup();
        }
    });
    runOnce();
    drainEvents();
    EXPECT_EQ(finished.size(), 2);
    runOnce();
    EXPECT_EQ(finished.size(), 3);
    for (const auto& entry : finished)
        EXPECT_EQ(entry, qMakePair(path("damaged"), false));
    EXPECT_EQ(entriesOf(dir()), QStringList{"damaged"});
}

// What the daemon never moves there ends as a failed entry with its error:
// a directory without "store.json" or with a damaged one stays, a plain
// file that is no Forest store is deleted.
TEST_F(StoreCleanerTest, DamagedEntriesFailWithTheirErrors)
{
    struct Case {
        const char* name;
        bool directory;
        QByteArray storeJson;
        const char* frame;
        bool stays;
    };
    const Case cases[] = {
        {"no-config", true, QByteArray(), "Failed to clean async store", true},
        {"bad-json", true, "not json at all", "Failed to clean async store", true},
        {"unknown-type", true, "{\"type\": \"Nonsense\"}", "Failed to clean async store", true},
        {"not-forest", false, QByteArray(4096, 'x'), "Failed to clean forest store", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        finished.clear();
        if (c.directory) {
            ASSERT_TRUE(dir().mkdir(c.name));
            if (!c.storeJson.isEmpty())
                writeFile(QDir(path(c.name)).filePath("store.json"), c.storeJson);
        } else {
            writeFile(path(c.name), c.storeJson);
        }
        cleaner();
        runOnce();
        drainEvents();
        EXPECT_EQ(finished, (QList<QPair<QString, bool>>{{path(c.name), false}}));
        EXPECT_TRUE(anyFrameContains(events, c.frame));
        EXPECT_EQ(QFileInfo::exists(path(c.name)), c.stays);
        QDir(path(c.name)).removeRecursively();
        QFile::remove(path(c.name));
    }
}

// An entry created more than 7 whole days before now is reported, and
// still cleaned.
TEST_F(StoreCleanerTest, OldEntriesAreReportedAndStillCleaned)
{
    makeStoreDirectory(factory(), path("old"), true);
    const QDateTime born = QFileInfo(path("old")).birthTime();
    if (!born.isValid())
        GTEST_SKIP() << "this file system keeps no creation times";
    const QString expired =
        "The cleanup attempt has expired the limit of 7 days. It may need manual cleanup " + path("old");
    struct Case {
        qint64 daysLater;
        bool reported;
    };
    for (const Case& c : {Case{6, false}, Case{7, false}, Case{8, true}, Case{30, true}}) {
        SCOPED_TRACE(c.daysLater);
        if (!QFileInfo::exists(path("old")))
            makeStoreDirectory(factory(), path("old"), true);
        events.clear();
        const QDateTime now = QFileInfo(path("old")).birthTime().addDays(c.daysLater).addSecs(60);
        cleaner([now] { return now; });
        runOnce();
        drainEvents();
        EXPECT_EQ(anyFrameContains(events, expired), c.reported);
        EXPECT_FALSE(QFileInfo::exists(path("old")));
    }
}

// ---- Project cleaner and the database's wiring ----

namespace {

// The project cleanups the database's cleaner made, each held until the
// test lets it go.
struct Calls {
    std::mutex mutex;
    QList<QByteArray> uuids;
    QList<qint64> intervals;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    QSemaphore started;
    QSemaphore release;
    bool hold = true;
    QString abortMessage;
};

} // namespace

class ProjectCleanerTest : public DatabaseTest {
public:
    // A database whose project cleanups are recorded, and held while hold
    // is set.
    ProjectDatabase& openRecording()
    {
        close();
        Calls* calls = &_calls;
        _database = std::make_unique<ProjectDatabase>(
            _hub, _eventLog, dataDir(), _settings, _statistics, _realms, nullptr,
            [this](QThreadPool& pool, const QJsonValue& config, const PublicKey& key,
                   std::shared_ptr<StoragePolicy> policy) {
                auto made = std::make_unique<HoldingStoreFactory>(pool, config, key, std::move(policy));
                factory = made.get();
                return made;
            },
            [calls](Project& project, const std::chrono::minutes& interval, QFuture<void> abort,
                    const QDateTime&) {
                const int now = ++calls->running;
                int most = calls->mostAtOnce;
                while (now > most && !calls->mostAtOnce.compare_exchange_weak(most, now)) {
                }
                bool hold;
                {
                    std::lock_guard<std::mutex> lock(calls->mutex);
                    calls->uuids << project.uuid();
                    calls->intervals << interval.count();
                    hold = calls->hold;
                }
                calls->started.release();
                if (hold) {
                    // Until released, or until the cleaner is aborted.
                    while (!calls->release.tryAcquire(1, 5)) {
                        if (abort.isFinished()) {
                            try {
                                abort.waitForFinished();
                            } catch (const Exception& e) {
                                std::lock_guard<std::mutex> lock(calls->mutex);
                                calls->abortMessage = e.message();
                            }
                            break;
                        }
                    }
                }
                --calls->running;
                return true;
            });
        QObject::connect(_database.get(), &ProjectDatabase::projectsLoaded,
                         [this](const QVector<ProjectLoadState>&) { ++loadedSignals; });
        return *_database;
    }

    QList<QByteArray> cleaned()
    {
        std::lock_guard<std::mutex> lock(_calls.mutex);
        return _calls.uuids;
    }
    void waitStarted() { ASSERT_TRUE(_calls.started.tryAcquire(1, 30000)); }
    void releaseAll()
    {
        {
            std::lock_guard<std::mutex> lock(_calls.mutex);
            _calls.hold = false;
        }
        _calls.release.release(100);
    }
    QTimer* timer() { return database().projectCleaner().findChild<QTimer*>(); }
    std::vector<QByteArray> uuids()
    {
        std::vector<QByteArray> result;
        for (const ProjectDescriptor& descriptor : database().projectDescriptors())
            result.push_back(descriptor.projectUuid());
        return result;
    }
    ProjectDescriptor& descriptor(int index) { return database().projectDescriptors().at(index); }

    Calls _calls;
};

// An hourly pass while one runs adds only what is missing from the queue and
// starts no second loop; cleanup(d) puts d first.
TEST_F(ProjectCleanerTest, HourlyPassesAndCleanupFirst)
{
    makeProjects(3);
    openRecording();
    loadAndWait();
    const std::vector<QByteArray> u = uuids();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(database().projectCleaner().thread()->objectName(), "Cleanup thread");
    EXPECT_EQ(database().storeCleaner().thread()->objectName(), "StoreCleanup thread");
    ASSERT_TRUE(timer());
    EXPECT_EQ(timer()->interval(), 3600000);
    EXPECT_TRUE(timer()->isActive());

    QList<ProjectDescriptor*> started;
    QObject::connect(&database(), &ProjectDatabase::cleanupStarted,
                     [&](ProjectDescriptor* d) { started << d; });

    fire(timer());
    waitStarted();
    EXPECT_EQ(database().projectCleaner().current(), &descriptor(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(database().inCleanupQueue(descriptor(i)));

    // Only the project being cleaned is missing from the queue.
    fire(timer());
    fire(timer());
    database().cleanup(descriptor(2));
    releaseAll();
    ASSERT_TRUE(pumpUntil([&] {
        return cleaned().size() == 5 && !database().inCleanupQueue(descriptor(0)) &&
               !database().inCleanupQueue(descriptor(2));
    }));
    drainEvents();
    EXPECT_EQ(cleaned(), (QList<QByteArray>{u[0], u[2], u[1], u[2], u[0]}));
    EXPECT_EQ(_calls.mostAtOnce, 1);
    EXPECT_EQ(database().projectCleaner().current(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return started.size() == 5; }));
    EXPECT_EQ(started.front(), &descriptor(0));
}

// "Cleanup/Interval" reaches every project cleanup; 43200 minutes without it.
TEST_F(ProjectCleanerTest, IntervalFromSettings)
{
    makeProjects(2);
    struct Case {
        QVariant setting;
        qint64 minutes;
    };
    for (const Case& c : {Case{QVariant(), 43200}, Case{QVariant("60"), 60}, Case{QVariant(qint64(5000000000)), 5000000000}}) {
        SCOPED_TRACE(c.minutes);
        if (c.setting.isValid())
            _settings.setValue("Cleanup/Interval", c.setting);
        else
            _settings.remove("Cleanup/Interval");
        {
            std::lock_guard<std::mutex> lock(_calls.mutex);
            _calls.uuids.clear();
            _calls.intervals.clear();
            _calls.hold = false;
        }
        openRecording();
        loadAndWait();
        database().projectCleaner().cleanup();
        ASSERT_TRUE(pumpUntil([&] { return cleaned().size() == 2; }));
        std::lock_guard<std::mutex> lock(_calls.mutex);
        EXPECT_EQ(_calls.intervals, (QList<qint64>{c.minutes, c.minutes}));
    }
}

// abort() stops a running cleanup through its future.
TEST_F(ProjectCleanerTest, AbortStopsTheRunningCleanup)
{
    makeProjects(1);
    openRecording();
    loadAndWait();
    database().cleanup(descriptor(0));
    waitStarted();
    database().projectCleaner().abort();
    ASSERT_TRUE(pumpUntil([&] { return _calls.running == 0; }));
    std::lock_guard<std::mutex> lock(_calls.mutex);
    EXPECT_EQ(_calls.abortMessage, "ProjectCleaner is aborted");
}

// Projects that go while queued, or while being cleaned, are skipped and
// never touched again; the one being cleaned is deleted once its cleanup has
// ended.
TEST_F(ProjectCleanerTest, RemovedProjectsAreSkipped)
{
    makeProjects(2);
    {
        std::lock_guard<std::mutex> lock(_calls.mutex);
        _calls.hold = false;
    }
    openRecording();
    factory->hold = true;
    database().load();
    ASSERT_EQ(database().projectDescriptors().size(), 2u);
    ASSERT_EQ(factory->gates.size(), 2);
    const QPointer<ProjectDescriptor> first = &descriptor(0);
    const QPointer<ProjectDescriptor> second = &descriptor(1);

    // The first one's start is held on the cleaner's thread while both go.
    // The slots run on that thread and may outlive a failed assertion here:
    // what they touch is shared with them, never this function's locals.
    struct Cleaner {
        QSemaphore inStart;
        QSemaphore goOn;
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    };
    const auto onCleaner = std::make_shared<Cleaner>();
    // Whatever fails below, the cleaner's thread is let go.
    const std::shared_ptr<void> letGo(nullptr, [onCleaner](void*) { onCleaner->goOn.release(10); });
    QObject::connect(
        &database().projectCleaner(), &ProjectDatabase::ProjectCleaner::cleanupStarted, &database().projectCleaner(),
        [onCleaner](ProjectDescriptor*) {
            if (++onCleaner->started > 1)
                return;
            onCleaner->inStart.release();
            onCleaner->goOn.acquire();
        },
        Qt::DirectConnection);
    QObject::connect(
        &database().projectCleaner(), &ProjectDatabase::ProjectCleaner::cleanupFinished, &database().projectCleaner(),
        [onCleaner](ProjectDescriptor*) { ++onCleaner->finished; }, Qt::DirectConnection);
    QList<ProjectDescriptor*> forwarded;
    QObject::connect(&database(), &ProjectDatabase::cleanupFinished, &database(),
                     [&](ProjectDescriptor* d) { forwarded << d; });

    database().projectCleaner().cleanup();
    ASSERT_TRUE(onCleaner->inStart.tryAcquire(1, 30000));
    for (const Promise<void>& gate : factory->gates)
        gate.setException(RuntimeException("store lost", {}, HERE));
    factory->gates.clear();
    ASSERT_TRUE(pumpUntil([&] { return database().projectDescriptors().empty(); }));
    drainEvents();
    // Unregistered, but still held by its cleanup.
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    onCleaner->goOn.release();
    // current() is null as soon as the project is unregistered: the end of
    // the cleanup is its own signal, and then the deletion left to the
    // cleaner (deleted later from its thread; outside a running event loop
    // only an explicit delivery deletes it).
    ASSERT_TRUE(pumpUntil([&] { return onCleaner->finished == 1; }));
    ASSERT_TRUE(pumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !first;
    }));
    ASSERT_TRUE(pumpUntil([&] { return database().projectCleaner().current() == nullptr; }));
    drainEvents();
    EXPECT_EQ(onCleaner->started, 1);
    EXPECT_EQ(onCleaner->finished, 1);
    EXPECT_TRUE(forwarded.isEmpty());
    // At most the Project taken before its descriptor went; never the other.
    EXPECT_LE(cleaned().size(), 1);
}

// A project removed through its descriptor while it is being cleaned keeps
// its Project until the cleanup ends; then its stores go to "storeCleaner",
// and the run that asks for leaves the directory empty.
TEST_F(ProjectCleanerTest, RemovalDuringCleanupHandsTheStoresToTheStoreCleaner)
{
    makeProjects(1);
    openRecording();
    loadAndWait();
    ProjectDescriptor& project = descriptor(0);
    QList<QPair<QString, bool>> storeCleanups;
    QObject::connect(&database(), &ProjectDatabase::storeCleanupFinished,
                     [&](const QString& path, bool success) { storeCleanups << qMakePair(path, success); });

    database().cleanup(project);
    waitStarted();
    ASSERT_TRUE(project.leaveAndRemoveProject());
    drainEvents();
    EXPECT_EQ(project.state(), ProjectDescriptor::Removing);
    const QDir storeCleanerDir(dataDir().filePath("storeCleaner"));
    EXPECT_EQ(entriesOf(storeCleanerDir), QStringList());

    releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return project.state() == ProjectDescriptor::Idle; }));
    ASSERT_TRUE(pumpUntil([&] { return storeCleanups.size() == 1; }));
    EXPECT_TRUE(storeCleanups.front().second);
    EXPECT_TRUE(storeCleanups.front().first.startsWith(storeCleanerDir.absolutePath() + "/"));
    ASSERT_TRUE(pumpUntil([&] { return !database().storeCleaner().isRunning(); }));
    EXPECT_EQ(entriesOf(storeCleanerDir), QStringList());
    EXPECT_TRUE(events.isEmpty());
}

// Shutdown with both workers busy: the project cleanup is aborted, the store
// cleaner's run stops with its line, and both threads are joined.
TEST_F(ProjectCleanerTest, ShutdownWithBothWorkersBusy)
{
    makeProjects(1);
    StoreFactory storeFactory(*QThreadPool::globalInstance(), QJsonObject(), _hub.peerKey(),
                              std::make_shared<StoragePolicy>(0));
    const QDir storeCleanerDir(dataDir().filePath("storeCleaner"));
    ASSERT_TRUE(QDir().mkpath(storeCleanerDir.path()));
    makeStoreDirectory(storeFactory, storeCleanerDir.filePath("first"), true);
    makeStoreDirectory(storeFactory, storeCleanerDir.filePath("second"), true);

    TestSupport::LogCapture log;
    openRecording();
    loadAndWait();
    std::atomic<int> storesDone{0};
    QObject::connect(
        &database().storeCleaner(), &ProjectDatabase::StoreCleaner::cleanupFinished, &database().storeCleaner(),
        [&] {
            ++storesDone;
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
        },
        Qt::DirectConnection);
    QPointer<QThread> cleanupThread = database().projectCleaner().thread();
    QPointer<QThread> storeThread = database().storeCleaner().thread();

    database().cleanup(descriptor(0));
    waitStarted();
    database().storeCleaner().cleanup();
    ASSERT_TRUE(pumpUntil([&] { return storesDone == 1; }));

    close();
    EXPECT_EQ(_calls.running, 0);
    {
        std::lock_guard<std::mutex> lock(_calls.mutex);
        EXPECT_EQ(_calls.abortMessage, "ProjectCleaner is aborted");
    }
    EXPECT_EQ(storesDone, 1);
    EXPECT_EQ(entriesOf(storeCleanerDir).size(), 1);
    EXPECT_TRUE(log.contains(Severity::Verbose, "StoreCleaner interruption requested. Aborting clean operations."));
    EXPECT_TRUE(!cleanupThread || cleanupThread->isFinished());
    EXPECT_TRUE(!storeThread || storeThread->isFinished());
}

// The cleaner's calls from the main thread and from other threads while both
// workers run; the sanitizers watch.
TEST_F(ProjectCleanerTest, CallsFromEveryThreadWhileBothWorkersRun)
{
    makeProjects(3);
    {
        std::lock_guard<std::mutex> lock(_calls.mutex);
        _calls.hold = false;
    }
    openRecording();
    loadAndWait();
    std::atomic<int> seen{0};
    auto hammer = [&] {
        for (int round = 0; round < 100; ++round) {
            for (ProjectDescriptor& d : database().projectDescriptors()) {
                database().cleanup(d);
                seen += database().inCleanupQueue(d) ? 1 : 0;
                if (ProjectDescriptor* current = database().projectCleaner().current())
                    seen += current->projectUuid().isEmpty() ? 0 : 1;
            }
            database().projectCleaner().cleanup();
            database().storeCleaner().cleanup();
        }
    };
    QThreadPool pool;
    for (int i = 0; i < 3; ++i)
        pool.start([&] { hammer(); });
    for (int i = 0; i < 20; ++i) {
        fire(timer());
        database().storeCleaner().cleanup();
        QCoreApplication::processEvents();
    }
    pool.waitForDone();
    ASSERT_TRUE(pumpUntil([&] {
        return database().projectCleaner().current() == nullptr && !database().inCleanupQueue(descriptor(0)) &&
               !database().inCleanupQueue(descriptor(1)) && !database().inCleanupQueue(descriptor(2)) &&
               !database().storeCleaner().isRunning();
    }));
    EXPECT_GT(seen, 0);
    EXPECT_GE(cleaned().size(), 3 * 100 * 3);
    EXPECT_LE(_calls.mostAtOnce, 1);
    close();
}

} // namespace CleanerTestLocal
