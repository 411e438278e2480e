/*
 * Checks a cache that remembers which file contents of a project are already stored, and the walks
 * over a version that use it to find the missing files. The fixture builds a real project over
 * memory stores and swaps its content store for one that counts look-ups, so most tests compare
 * the count before and after a step. Content can be stored and versions built once the project's
 * store has loaded. Later tests mark directories as complete after a finished walk, and follow the
 * deferred way: survey the keys, resolve them on a worker, adopt the answers, then walk.
 */
#include "Pylvan/Download/ContentAvailabilityCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace ContentAvailabilityCacheTestLocal {

namespace {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// A content store that counts the look-ups asked of it.
class CountingStore : public MemoryAsyncStore {
public:
    CountingStore(const QString& configPath, Promise<void> loaded)
        : MemoryAsyncStore(configPath, nullptr, loaded, nullptr, std::chrono::milliseconds(0))
    {
    }
    // Counts has() calls and nothing else, so putting or reading content does not add to the
    // number by itself. The answer comes from the memory store unchanged.
    QFuture<bool> has(const QByteArray& key) const override
    {
        ++lookups;
        lastCaller = QThread::currentThread();
        return MemoryAsyncStore::has(key);
    }
    // Atomic because look-ups may run on a worker thread while the test reads the count, and
    // mutable because has() is const.
    mutable std::atomic<int> lookups{0};
    // Kept to be compared with the current thread; the pointer is not followed, so it does not
    // matter if that thread has ended.
    mutable std::atomic<QThread*> lastCaller{nullptr};
};

// The real factory, except that project content stores are counting stores
// whose load the test may hold back.
class CountingStoreFactory : public StoreFactory {
public:
    explicit CountingStoreFactory(const PublicKey& deviceKey)
        : StoreFactory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey,
                       std::make_shared<StoragePolicy>(0))
    {
    }
    LoadResult load(const QString& path, QObject* parent) override
    {
        // The metadata and other stores come from the real factory, so the counter sees look-ups
        // of file content alone.
        if (!path.endsWith(QStringLiteral("/content")))
            return StoreFactory::load(path, parent);
        Promise<void> loaded;
        auto* made = new CountingStore(QDir(path).filePath("store.json"), loaded);
        content = made;
        StorePointer store(made);
        if (!holdBack)
            return LoadResult(loaded.future(), std::move(store));
        // The load result now follows the gate and not the store's own promise, so the project
        // stays in Loading until the test calls gate.setResult(). A new promise is made for each
        // held load because a promise can be settled just once.
        gate = Promise<void>();
        return LoadResult(gate.future(), std::move(store));
    }
    // Points to the content store made last and does not own it. A reloaded project has a new
    // store whose count starts at zero, so a count taken before the reload says nothing about it.
    CountingStore* content = nullptr;
    // Has to be set before the project is loaded; load() reads it once per content store.
    bool holdBack = false;
    Promise<void> gate;
};

// One fixed time for all directories and files, so trees built from the same list do not differ by
// the clock.
const QDateTime when = QDateTime(QDate(2026, 3, 14), QTime(9, 0), Qt::UTC);

class ContentAvailabilityCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        ASSERT_TRUE(QDir().mkpath(projectsDir().path()));
    }

    QDir projectsDir() const { return QDir(QDir(_temp.path()).filePath("projects")); }
    QString projectPath() const { return projectsDir().filePath("p"); }
    QString cleanupPath() const { return QDir(_temp.path()).filePath("storeCleaner"); }

    // Returns after the store has loaded. A timeout inside waitLoaded is recorded as a failure but
    // does not stop this function, which still hands back the descriptor.
    std::unique_ptr<ProjectDescriptor> create()
    {
        auto descriptor = std::make_unique<ProjectDescriptor>(
            "name", "description", projectPath(), cleanupPath(), _factory, _template, _hub, projectsDir(), _settings,
            _realms, StreamChunker::smallChunks(), std::nullopt, _eventLog);
        waitLoaded(*descriptor);
        return descriptor;
    }
    // Opens the project that an earlier create() left on disk, so that descriptor should be gone
    // first. It does not wait for the store, because one test needs to see the Loading state.
    std::unique_ptr<ProjectDescriptor> load()
    {
        return std::make_unique<ProjectDescriptor>(projectPath(), cleanupPath(), _factory, _template, _hub,
                                                   projectsDir(), _settings, _realms, _eventLog);
    }
    // Runs events until the project's store has loaded (with a safety net
    // against a hang, not a measure of speed).
    static void waitLoaded(const ProjectDescriptor& descriptor)
    {
        QElapsedTimer timer;
        timer.start();
        // Ends when there is no store, when the state leaves Loading, or after 30 seconds; the two
        // assertions after the loop turn the first and last of these into failures.
        while (descriptor.store() && descriptor.store()->state() == ProjectStore::Loading && timer.elapsed() < 30000) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        ASSERT_TRUE(descriptor.store());
        ASSERT_EQ(descriptor.store()->state(), ProjectStore::Loaded);
    }

    // Zero before a content store exists. Tests work with differences, so earlier look-ups do not
    // disturb them.
    int lookups() const { return _factory.content ? _factory.content->lookups.load() : 0; }

    // Stores the bytes as file content; the key the file would carry.
    static QByteArray storeContent(ProjectDescriptor& descriptor, const QByteArray& bytes)
    {
        return descriptor.store()->content(false).plaintext()->put(bytes, false);
    }
    // A merkle key under which nothing is stored.
    static QByteArray missingKey(char fill) { return QByteArray(64, fill); }

    // A version of the project whose tree holds the files (path, size, key).
    static ProjectVersionPtr versionWith(ProjectDescriptor& descriptor,
                                         const QList<std::tuple<QString, quint64, QByteArray>>& files)
    {
        // Inserting a path makes the directories on the way: "/d/f/g" gives the directories "d"
        // and "f" and a file named "g", the part after the last slash.
        std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
        for (const auto& [path, size, key] : files)
            EXPECT_TRUE(root->insertEntry(path, std::make_shared<File>(path.section('/', -1), when, size, key), when))
                << path.toStdString();
        const QSharedPointer<Project> project = descriptor.project();
        EXPECT_TRUE(project);
        // Fatal assertions cannot be used in a function that returns a value, so a missing project
        // gives a null version and the callers assert on it.
        return project ? project->updateVersionRootDir(project->headVersion(), root) : ProjectVersionPtr();
    }

    // Runs the walk to its first null, so the iterator is used up afterwards. A null in mid-walk,
    // as after a failed invariant, would end the list early.
    static QStringList namesOf(ContentAvailabilityCache::MissingFilesIterator& missing)
    {
        QStringList names;
        while (const std::shared_ptr<const File> file = missing.next())
            names.append(file->name());
        return names;
    }

    QTemporaryDir _temp;
    // The order of these members matters: the map uses the pool, the hub uses the map, and the
    // factory asks the hub for its key, so each must be built after the one it needs.
    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    FakeHub _hub{&_map};
    CountingStoreFactory _factory{_hub.peerKey()};
    QJsonObject _template{{"type", "Memory"}};
    Settings::FromMap _settings{{}};
    DescriptorFixture::OneRealmDatabase _realms;
    PylvanEventLog _eventLog;
};

} // namespace

TEST_F(ContentAvailabilityCacheTest, AsksTheStoreOncePerKeyAndKeepsMissingUntilDownloaded)
{
    auto descriptor = create();
    const QByteArray present = storeContent(*descriptor, "stored content");
    ASSERT_EQ(present.size(), 64);
    const QByteArray missing = missingKey('m');
    ContentAvailabilityCache cache(*descriptor);

    const int before = lookups();
    EXPECT_TRUE(cache.hasFile(present));
    EXPECT_FALSE(cache.hasFile(missing));
    // One look-up for each key, the missing one included. The repeated questions below are
    // answered from memory, so the difference stays at 2.
    EXPECT_EQ(lookups() - before, 2);
    EXPECT_TRUE(cache.hasFile(present));
    EXPECT_FALSE(cache.hasFile(missing));
    EXPECT_EQ(lookups() - before, 2);

    // The kept answer holds even once the store has the content...
    _factory.content->put(missing.left(EncryptedContentAddressed::Encoder::storageKeySize()), "arrived", false)
        .waitForFinished();
    // A new cache finds the content, which proves that it is in the store and that the old cache's
    // false is its kept answer.
    EXPECT_TRUE(ContentAvailabilityCache(*descriptor).hasFile(missing));
    EXPECT_FALSE(cache.hasFile(missing));
    // ...until the download is reported.
    cache.fileDownloaded(missing);
    // Taken after the report, so the check shows that the positive answer came from the report and
    // not from a new question to the store.
    const int reported = lookups();
    EXPECT_TRUE(cache.hasFile(missing));
    EXPECT_EQ(lookups(), reported);
}

TEST_F(ContentAvailabilityCacheTest, AnswersFalseWithoutALoadedStoreAndKeepsNothing)
{
    {
        // Leaves a project on disk and closes it, so that load() can open it again.
        auto created = create();
    }
    // Loading: no answer yet, and none kept.
    _factory.holdBack = true;
    auto loading = load();
    ASSERT_TRUE(loading->store());
    ASSERT_EQ(loading->store()->state(), ProjectStore::Loading);
    ContentAvailabilityCache cache(*loading);
    const QByteArray key = missingKey('k');
    const int before = lookups();
    // False here means "cannot tell yet". It must not be kept, or content that is present would
    // count as missing after the load.
    EXPECT_FALSE(cache.hasFile(key));
    EXPECT_EQ(lookups(), before);
    _factory.gate.setResult();
    waitLoaded(*loading);
    const QByteArray stored = storeContent(*loading, "content");
    EXPECT_TRUE(cache.hasFile(stored));
    // The one look-up is for the stored key; neither the question while loading nor storing the
    // content added to the count.
    EXPECT_EQ(lookups() - before, 1);
    // Closed before the same directory is opened again.
    loading.reset();

    // No store at all: a project without its keys.
    _factory.holdBack = false;
    // Without this key file the descriptor opens but has no store.
    ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("metaPrivateKey")));
    auto idle = load();
    ASSERT_FALSE(idle->store());
    ContentAvailabilityCache empty(*idle);
    EXPECT_FALSE(empty.hasFile(stored));
}

TEST_F(ContentAvailabilityCacheTest, MissingFilesComeBreadthFirstByNameWithoutEmptyFiles)
{
    auto descriptor = create();
    const QByteArray present = storeContent(*descriptor, "present");
    const QByteArray shared = missingKey('s');
    // Inserted out of order on purpose. By level and name the root holds a.txt, b.txt, dup1 and
    // empty; then come d with dup2 and e, z with c, and last d/f with g.
    const ProjectVersionPtr version = versionWith(*descriptor, {
                                                                   {"/b.txt", 5, missingKey('b')},
                                                                   {"/a.txt", 5, present},
                                                                   {"/empty", 0, QByteArray()},
                                                                   {"/dup1", 5, shared},
                                                                   {"/z/c", 5, missingKey('c')},
                                                                   {"/d/e", 5, missingKey('e')},
                                                                   {"/d/dup2", 5, shared},
                                                                   {"/d/f/g", 5, missingKey('g')},
                                                                   {"/d/f/zero", 0, QByteArray()},
                                                               });
    ASSERT_TRUE(version);

    struct Case {
        const char* name;
        bool reportShared;
        QStringList expected;
    };
    const QList<Case> cases{
        {"two files, one key: both", false, {"b.txt", "dup1", "dup2", "e", "c", "g"}},
        {"the key reported downloaded in between", true, {"b.txt", "dup1", "e", "c", "g"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new cache for each row, so answers and reports of the first row do not carry over.
        ContentAvailabilityCache cache(*descriptor);
        const int before = lookups();
        auto missing = cache.missingFiles(version);
        QStringList names;
        std::shared_ptr<const File> file = missing->next();
        // The first call scans the root alone: b.txt, a.txt and dup1.
        EXPECT_EQ(lookups() - before, 3);
        while (file) {
            // The key is reported as soon as dup1 comes out. The directory of dup2 has not been
            // scanned by then, so dup2 is found present when its turn comes.
            names.append(file->name());
            if (row.reportShared && file->name() == "dup1")
                cache.fileDownloaded(shared);
            file = missing->next();
        }
        EXPECT_EQ(names, row.expected);
        // A walk that has ended keeps answering null when asked again.
        EXPECT_FALSE(missing->next());
    }

    // Everything present: one call scans the whole tree and gives nothing.
    const ProjectVersionPtr complete =
        versionWith(*descriptor, {{"/x/y/z", 5, present}, {"/x/w", 5, present}, {"/v", 0, QByteArray()}});
    ContentAvailabilityCache cache(*descriptor);
    auto missing = cache.missingFiles(complete);
    EXPECT_FALSE(missing->next());
}

TEST_F(ContentAvailabilityCacheTest, AContentKeyThatIsNoMerkleKeyStopsTheScanOfItsDirectory)
{
    auto descriptor = create();
    // The one-byte key of content written but not stored yet.
    const ProjectVersionPtr version = versionWith(*descriptor, {
                                                                   {"/a", 5, missingKey('a')},
                                                                   {"/b", 5, QByteArray(1, '\x01')},
                                                                   {"/c", 5, missingKey('c')},
                                                                   {"/d/e", 5, missingKey('e')},
                                                               });
    ASSERT_TRUE(version);
    ContentAvailabilityCache cache(*descriptor);
    auto missing = cache.missingFiles(version);
    // Set up before next(), which is the call that logs the failed invariant.
    LogCapture capture;
    // Null although "a" was already found: the failed invariant ends this call without a result,
    // so a null does not prove here that the walk is over.
    EXPECT_FALSE(missing->next());
    QStringList bugs;
    for (const LogEvent& event : capture.events()) {
        // Other log events are left out; the condition text is added because the message template
        // is the same for different invariants.
        if (event.severity == Severity::Bug)
            bugs.append(event.messageTemplate + " | " + event.variables.value("condition").toString());
    }
    EXPECT_EQ(bugs, QStringList{"Invariant {condition} failed | file->contentKey().size() != Merkle::keySize()"});
    // What was found before it still comes out; the rest of the directory,
    // "c" and "d", was not handled.
    const std::shared_ptr<const File> found = missing->next();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), "a");
    EXPECT_FALSE(missing->next());
}

TEST_F(ContentAvailabilityCacheTest, PartialSyncGivesTheMissingOfflineFilesInTheirOrder)
{
    {
        // The declaration of an enabled storage peer is written into the project's directory and
        // the project is then reopened, so the new descriptor finds it and allows partial sync.
        auto created = create();
        const PrivateKey storage = PrivateKey::random();
        FilePersistentStoragePeerStore peers(created->projectUuid(), pspPath(projectPath()), _hub.privateKey());
        PersistentStoragePeer declaration;
        declaration.projectUuid(created->projectUuid());
        declaration.enabled(1);
        // Signed last, after the project and the enabled flag are filled in.
        declaration.sign(storage);
        ASSERT_TRUE(peers.update(declaration));
    }
    auto descriptor = load();
    waitLoaded(*descriptor);
    ASSERT_TRUE(descriptor->allowPartialSync());
    ASSERT_TRUE(descriptor->setAvailableOfflinePaths({"/docs/", "/top"}));
    const QByteArray present = storeContent(*descriptor, "present");
    // Of the six files, top, docs/a, docs/b and docs/sub/c lie under the offline paths. docs/a is
    // stored, which leaves three to be found; other/x and zzz are missing too but must not be
    // reported.
    const ProjectVersionPtr version = versionWith(*descriptor, {
                                                                   {"/top", 5, missingKey('t')},
                                                                   {"/docs/b", 5, missingKey('b')},
                                                                   {"/docs/a", 5, present},
                                                                   {"/docs/sub/c", 5, missingKey('c')},
                                                                   {"/other/x", 5, missingKey('x')},
                                                                   {"/zzz", 5, missingKey('z')},
                                                               });
    ASSERT_TRUE(version);
    QStringList expected;
    // The expected order is taken from the version itself, so the test ties the walk to that list
    // and not to breadth-first order.
    for (const std::shared_ptr<const File>& file : version->markedOfflineFiles()) {
        if (file->contentKey() != present)
            expected.append(file->name());
    }
    // Keeps the comparison below from passing with two empty lists.
    ASSERT_EQ(expected.size(), 3);
    ContentAvailabilityCache cache(*descriptor);
    auto missing = cache.missingFiles(version);
    EXPECT_EQ(namesOf(*missing), expected);
}

TEST_F(ContentAvailabilityCacheTest, AnInterruptedThreadStopsTheScanAndLeavesItResumable)
{
    auto descriptor = create();
    const ProjectVersionPtr version = versionWith(*descriptor, {{"/a", 5, missingKey('a')}, {"/d/b", 5, missingKey('b')}});
    ASSERT_TRUE(version);
    ContentAvailabilityCache cache(*descriptor);
    auto missing = cache.missingFiles(version);

    QString message;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // The thread interrupts itself before the walk starts, so the outcome does not depend on
        // timing.
        QThread::currentThread()->requestInterruption();
        // The exception is caught on the worker, since one that left the thread function would end
        // the program. The text is read after wait() has returned.
        message = thrownMessage([&] { missing->next(); });
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(30000));
    EXPECT_EQ(message, "Thread received interruption request");
    // The directories not yet scanned are still there.
    EXPECT_EQ(namesOf(*missing), (QStringList{"a", "b"}));
}

TEST_F(ContentAvailabilityCacheTest, PresentAnswersOutliveAHeadDownloadAndMissingOnesAreAskedAgain)
{
    auto descriptor = create();
    const QByteArray present = storeContent(*descriptor, "present");
    const QByteArray missing = missingKey('m');
    const QByteArray downloaded = missingKey('d');

    struct Case {
        const char* name;
        // Between the two head downloads: true clears, false only starts anew.
        bool clear;
        int lookupsAgain;
    };
    const QList<Case> cases{
        {"a new head download asks again for the missing key alone", false, 1},
        {"a cleared cache asks again for every key", true, 3},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ContentAvailabilityCache cache(*descriptor);
        const int before = lookups();
        EXPECT_TRUE(cache.hasFile(present));
        EXPECT_FALSE(cache.hasFile(missing));
        EXPECT_FALSE(cache.hasFile(downloaded));
        // Turns a kept false into true without a look-up, so both counters below still show 3: one
        // for each first question.
        cache.fileDownloaded(downloaded);
        EXPECT_EQ(lookups() - before, 3);
        EXPECT_EQ(cache.lookups(), 3u);

        if (row.clear)
            cache.clear();
        else
            cache.startHeadDownload();
        const int again = lookups();
        EXPECT_TRUE(cache.hasFile(present));
        EXPECT_FALSE(cache.hasFile(missing));
        // Reported downloaded but never stored: the cleared cache asks the
        // store and learns the truth.
        EXPECT_EQ(cache.hasFile(downloaded), !row.clear);
        // After a new head download the stored key and the reported one are remembered and the
        // missing one is asked again: 1. After a clear all three are asked: 3.
        EXPECT_EQ(lookups() - again, row.lookupsAgain);
    }
}

TEST_F(ContentAvailabilityCacheTest, ADirectoryOfACompleteVersionIsNotWalkedAgain)
{
    auto descriptor = create();
    // Twenty directories of ten stored files each, and a changed file in one.
    QList<std::tuple<QString, quint64, QByteArray>> files;
    // 200 different contents, so 200 keys. Directory numbers are padded to two digits, which gives
    // paths from "/d00/f0" to "/d19/f9".
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 10; ++f) {
            const QByteArray content = QStringLiteral("content %1 %2").arg(d).arg(f).toUtf8();
            files.append({QStringLiteral("/d%1/f%2").arg(d, 2, 10, QLatin1Char('0')).arg(f), quint64(content.size()),
                          storeContent(*descriptor, content)});
        }
    }
    files.append({"/top", 5, storeContent(*descriptor, "top")});
    const ProjectVersionPtr first = versionWith(*descriptor, files);
    ASSERT_TRUE(first);
    // Directories are remembered by this key, and an empty key is not accepted as known, so
    // without it the rest of the test would prove nothing.
    ASSERT_FALSE(first->root()->entryMapKey().isEmpty());
    QList<std::tuple<QString, quint64, QByteArray>> changed = files;
    // Entry 77 is directory 7, file 7, that is "/d07/f7": ten files per directory, so 7 * 10 + 7.
    changed[77] = {std::get<0>(files[77]), 5, missingKey('c')};
    const ProjectVersionPtr second = versionWith(*descriptor, changed);
    ASSERT_TRUE(second);

    ContentAvailabilityCache cache(*descriptor);
    int before = lookups();
    auto walk = cache.missingFiles(first);
    EXPECT_EQ(namesOf(*walk), QStringList());
    // 20 * 10 files in the directories plus "/top".
    EXPECT_EQ(lookups() - before, 201);
    cache.versionComplete(*walk);
    // The root and its twenty directories.
    EXPECT_EQ(cache.knownDirectories(), 21);

    // The next head: only the changed directory is walked, and of it only
    // the changed file is asked of the store.
    cache.startHeadDownload();
    before = lookups();
    walk = cache.missingFiles(second);
    const std::shared_ptr<const File> found = walk->next();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), "f7");
    EXPECT_FALSE(walk->next());
    // The changed file alters d07 and with it the root, so both are walked, but "/top" and the
    // nine other files of d07 already have kept answers.
    EXPECT_EQ(lookups() - before, 1);

    // A version whose walk did not end, or whose missing file was not
    // reported, marks nothing: the next walk still finds the file.
    auto unfinished = cache.missingFiles(second);
    ASSERT_TRUE(unfinished->next());
    // The walk has given its first file but has not reached its end, so its directories must not
    // be recorded as complete.
    cache.versionComplete(*unfinished);
    EXPECT_EQ(cache.knownDirectories(), 21);
    EXPECT_EQ(namesOf(*cache.missingFiles(second)), QStringList{"f7"});

    // Once downloaded and complete, the second version walks nothing at all.
    cache.fileDownloaded(missingKey('c'));
    walk = cache.missingFiles(second);
    EXPECT_FALSE(walk->next());
    cache.versionComplete(*walk);
    // The 21 of the first version plus the two that differ in the second, its d07 and its root.
    EXPECT_EQ(cache.knownDirectories(), 23);
    before = lookups();
    EXPECT_FALSE(cache.missingFiles(second)->next());
    // Remembering the second version did not replace the first: both roots are known, so both
    // walks end without a look-up.
    EXPECT_FALSE(cache.missingFiles(first)->next());
    EXPECT_EQ(lookups(), before);

    // A cleared cache walks and asks everything again.
    cache.clear();
    // The clear also forgets the reported download, and since nothing was stored under that key,
    // f7 is missing again.
    EXPECT_EQ(namesOf(*cache.missingFiles(second)), QStringList{"f7"});
    EXPECT_EQ(lookups() - before, 201);
}

TEST_F(ContentAvailabilityCacheTest, ALookupFunctionAnswersInsteadOfAStore)
{
    QHash<QByteArray, bool> stored{{missingKey('a'), true}, {missingKey('b'), false}};
    int asked = 0;
    // The function takes the place of the store, so no project is needed. An empty optional means
    // that no answer can be given now, which differs from a plain false.
    ContentAvailabilityCache cache([&](const QByteArray& key) -> std::optional<bool> {
        ++asked;
        if (!stored.contains(key))
            return std::nullopt;
        return stored.value(key);
    });
    EXPECT_TRUE(cache.hasFile(missingKey('a')));
    EXPECT_FALSE(cache.hasFile(missingKey('b')));
    // No answer: false, nothing kept, asked again next time.
    EXPECT_FALSE(cache.hasFile(missingKey('c')));
    EXPECT_FALSE(cache.hasFile(missingKey('c')));
    EXPECT_TRUE(cache.hasFile(missingKey('a')));
    // Asked for a, for b and twice for c; the second question about a came from memory.
    EXPECT_EQ(asked, 4);
    // Counts the answered questions alone, a and b, while the function was called four times.
    EXPECT_EQ(cache.lookups(), 2u);
    EXPECT_FALSE(cache.hasDirectory(QByteArray()));
}

// The downloader's way: a survey in bounded steps, the look-up on a worker,
// the answers kept in slices, then a walk in bounded steps that asks the
// store nothing on the calling thread.
TEST_F(ContentAvailabilityCacheTest, ASurveyIsLookedUpOnAWorkerAndTheWalkThenAsksNothing)
{
    auto descriptor = create();
    QList<std::tuple<QString, quint64, QByteArray>> files;
    for (int d = 0; d < 3; ++d) {
        for (int f = 0; f < 5; ++f) {
            const QByteArray content = QStringLiteral("content %1 %2").arg(d).arg(f).toUtf8();
            files.append({QStringLiteral("/d%1/f%2").arg(d).arg(f), quint64(content.size()),
                          storeContent(*descriptor, content)});
        }
    }
    // Two missing files and a third that shares the key of m2. With the 15 stored contents that
    // makes 17 distinct keys; the empty file adds none.
    files.append({"/d1/m1", 5, missingKey('1')});
    files.append({"/d2/m2", 5, missingKey('2')});
    files.append({"/d2/again", 5, missingKey('2')});
    files.append({"/empty", 0, QByteArray()});
    const ProjectVersionPtr version = versionWith(*descriptor, files);
    ASSERT_TRUE(version);

    ContentAvailabilityCache cache(*descriptor);
    // From here on hasFile and the walk do not ask the store themselves; answers have to come in
    // through adopt() or a reported download.
    cache.setDeferredLookups(true);
    auto survey = cache.survey(version);
    // Starts at 1 because the last step returns true and so does not enter the loop body.
    int steps = 1;
    // The bound of 4 splits the work, so the caller can do other things between steps.
    while (!survey->step(4))
        ++steps;
    EXPECT_GE(steps, 3);
    const std::vector<QByteArray> keys = survey->takeKeys();
    // Every distinct key of a non-empty file, once.
    EXPECT_EQ(keys.size(), 17u);

    const int before = lookups();
    QFuture<std::shared_ptr<const ContentAvailabilityCache::Answers>> future = cache.resolve(keys, nullptr);
    QElapsedTimer timer;
    timer.start();
    // Events are run while waiting, with a time limit so that a lost result fails the test and
    // does not hang it.
    while (!future.isFinished() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    ASSERT_TRUE(future.isFinished());
    const std::shared_ptr<const ContentAvailabilityCache::Answers> answers = future.result();
    // The flags run parallel to the keys, one for each in the same order.
    ASSERT_EQ(answers->present.size(), keys.size());
    EXPECT_EQ(lookups() - before, 17);
    // The store was asked from another thread than the one running the test, which is the reason
    // for resolving separately.
    EXPECT_NE(_factory.content->lastCaller.load(), QThread::currentThread());
    EXPECT_EQ(std::count(answers->present.begin(), answers->present.end(), 1), 15);
    cache.adopt(*answers, 0, 5);
    // The second slice reaches beyond the 17 answers and is cut to those that exist, so a caller
    // need not work out the size of the last slice.
    cache.adopt(*answers, 5, keys.size() + 10);
    EXPECT_EQ(cache.lookups(), 17u);

    const int resolved = lookups();
    auto walk = cache.missingFiles(version);
    QStringList names;
    int calls = 0;
    // With a bound, null can mean that the step was used up, so isExhausted() ends the loop and
    // not the null. The limit of 100 calls stops a walk that makes no progress.
    while (!walk->isExhausted() && calls < 100) {
        ++calls;
        if (const std::shared_ptr<const File> file = walk->next(3))
            names.append(file->name());
    }
    // By directory and then by name, so "again" comes before "m2"; both are listed although they
    // share one key.
    EXPECT_EQ(names, (QStringList{"m1", "again", "m2"}));
    EXPECT_GT(calls, 4);
    EXPECT_EQ(lookups(), resolved);

    // Everything is known now: a second survey has nothing to ask.
    auto again = cache.survey(version);
    EXPECT_TRUE(again->step(1000));
    EXPECT_TRUE(again->takeKeys().empty());
    // A key never answered counts as missing without a look-up here.
    EXPECT_FALSE(cache.hasFile(missingKey('u')));
    // The walk, the second survey and the unanswered key above have all left the count where it
    // was after resolving.
    EXPECT_EQ(lookups(), resolved);
}

// A survey skips what the walk skips: directories known complete, and keys
// the cache holds an answer for.
TEST_F(ContentAvailabilityCacheTest, ASurveySkipsCompleteDirectoriesAndKnownKeys)
{
    auto descriptor = create();
    QList<std::tuple<QString, quint64, QByteArray>> files;
    for (int d = 0; d < 4; ++d)
        files.append({QStringLiteral("/d%1/f").arg(d), 5, storeContent(*descriptor, QByteArray::number(d))});
    const ProjectVersionPtr first = versionWith(*descriptor, files);
    QList<std::tuple<QString, quint64, QByteArray>> changed = files;
    // The second version replaces the file in d2 and adds one to d3; d0 and d1 stay as they were.
    changed[2] = {"/d2/f", 5, missingKey('n')};
    changed.append({"/d3/g", 5, missingKey('g')});
    const ProjectVersionPtr second = versionWith(*descriptor, changed);
    ASSERT_TRUE(first && second);

    ContentAvailabilityCache cache(*descriptor);
    auto walk = cache.missingFiles(first);
    EXPECT_FALSE(walk->next());
    cache.versionComplete(*walk);
    // Gives the added file's key a kept answer before the survey, although nothing is stored under
    // it.
    cache.fileDownloaded(missingKey('g'));

    auto survey = cache.survey(second);
    EXPECT_TRUE(survey->step(1000));
    // d0 and d1 are known complete, and in d3 the old file and the reported one have answers, so
    // the replaced file of d2 is the one key left to ask.
    EXPECT_EQ(survey->takeKeys(), std::vector<QByteArray>{missingKey('n')});
}

} // namespace ContentAvailabilityCacheTestLocal
