/*
 * Takes a project's store through its life: creating it on disk, opening it, waiting for the
 * content store to load, using its domains, committing and closing. A test first writes the
 * settings and files, then opens the store, which gets its content store from the factory. With
 * holdBack set, the factory's gate decides when a load ends and whether it succeeds. Such results
 * arrive through the future connector, so tests drain it before they conclude that nothing more
 * will come. After a close the object can still be called, but its store operations fail.
 */
#include "Pylvan/Project/ProjectStore.h"

#include "ProjectStoreFixture.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Model/File.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace ProjectStoreTestLocal {

namespace {

using ProjectStoreFixture::drainFutureConnector;
using ProjectStoreFixture::LoadReports;
using ProjectStoreFixture::ProjectStoreTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// An unreadable file gives a marker text instead of an empty array, so a comparison can't pass by
// accident and the failure output shows the reason.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

TEST_F(ProjectStoreTest, InitializingMakesTheContentStoreAndTheDataVersion)
{
    writeSettings();
    ProjectStore::initializeContentStore(_projectDir.path(), _factory, QJsonObject{{"type", "Memory"}}, 1,
                                         "AAECAwQFBgcICQoLDA0ODw");
    const QJsonObject description =
        QJsonDocument::fromJson(readFile(_projectDir.filePath("store/content/store.json"))).object();
    EXPECT_EQ(description.value("type").toString(), "Memory");
    EXPECT_EQ(readFile(_projectDir.filePath("dataVersion")), "1");
    // The factory received the configuration with the prefix added.
    EXPECT_EQ(_factory.createdWith, (QJsonObject{{"type", "Memory"}, {"prefix", "AAECAwQFBgcICQoLDA0ODw"}}));

    // A second time the store is there already; nothing changes.
    const QString storePath = _projectDir.filePath("store");
    // The prefix and the configuration are fine here; the existing directory alone is the reason
    // to refuse. The message names the store directory, one level above the content store.
    EXPECT_EQ(thrownMessage([&] {
                  ProjectStore::initializeContentStore(_projectDir.path(), _factory, QJsonObject{{"type", "Memory"}},
                                                       1, "p");
              }),
              "Could not initialize because path already exists:" + storePath);
    EXPECT_TRUE(QFileInfo(_projectDir.filePath("store/content/store.json")).isFile());
}

TEST_F(ProjectStoreTest, RefusedInitializationsCreateNothing)
{
    struct Case {
        QJsonObject config;
        unsigned int dataVersion;
        QString error;
    };
    // The first three cases fail on their arguments, with 1 as the only accepted data version. The
    // last one gets as far as the factory, which doesn't know the type.
    const QList<Case> cases{
        {QJsonObject{}, 1, "Can not initialize store with an empty config"},
        {QJsonObject{{"type", "Memory"}}, 0, "Invalid data version of 0."},
        {QJsonObject{{"type", "Memory"}}, 2, "Unsupported data version. Received 2, maximum 1."},
        {QJsonObject{{"type", "NoSuchType"}}, 1, "Failed to create store."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownMessage([&] {
                      ProjectStore::initializeContentStore(_projectDir.path(), _factory, c.config, c.dataVersion,
                                                           "p");
                  }),
                  c.error);
        // The cases share one project directory. A store directory left behind by one of them
        // would make the next fail with "path already exists" instead of its own error.
        EXPECT_FALSE(QFileInfo::exists(_projectDir.filePath("store"))) << c.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(_projectDir.filePath("dataVersion"))) << c.error.toStdString();
    }
}

TEST_F(ProjectStoreTest, AProjectWithoutDataVersionFileOpensAsVersionOne)
{
    makeProject();
    // A missing file counts as version 1, unlike an empty file, which is refused as unparsable in
    // the next test.
    ASSERT_TRUE(QFile::remove(_projectDir.filePath("dataVersion")));
    const auto store = open();
    EXPECT_EQ(store->state(), ProjectStore::Loaded);
    EXPECT_EQ(store->uuid(), _uuid);
    EXPECT_EQ(store->metaKey().toByteArray(), _metaKey.toByteArray());
    ASSERT_TRUE(store->contentKey().has_value());
    EXPECT_EQ(store->contentKey()->toByteArray(), _contentKey.toByteArray());
}

TEST_F(ProjectStoreTest, UnusableProjectsAreRefusedBeforeAnyStoreOpens)
{
    struct Case {
        // Empty: the settings stay whole and only the data version is varied.
        QString setting;
        QByteArray value;  // empty: the setting is removed
        QByteArray dataVersion;
        QString error;
    };
    // The data version is wrong in four ways: above the maximum, zero, not a number and empty. A
    // removed UUID reads as zero bytes and so fails the same length check as one of 15 bytes.
    const QList<Case> cases{
        {"", "", "2", "Unsupported data version."},
        {"", "", "0", "Unsupported data version of 0."},
        {"", "", "x", "Could not parse data version from project"},
        {"", "", "", "Could not parse data version from project"},
        {"uuid", QByteArray(15, 'u'), "1", "Invalid UUID length of 15."},
        {"uuid", "", "1", "Invalid UUID length of 0."},
        {"metaPrivateKey", QByteArray(16, 'k'), "1", "Invalid meta data private key."},
        {"metaPrivateKey", "", "1", "MasterKey has an illegal empty value"},
    };
    makeProject();
    for (const Case& c : cases) {
        // Each round starts from whole settings, otherwise the value spoilt by the case before
        // could decide this one.
        writeSettings();
        if (!c.setting.isEmpty()) {
            if (c.value.isEmpty()) {
                ASSERT_TRUE(_settings->remove(c.setting));
            } else {
                ASSERT_TRUE(_settings->set(c.setting, c.value));
            }
        }
        writeFile("dataVersion", c.dataVersion);
        EXPECT_EQ(thrownMessage([&] { open(); }), c.error) << c.dataVersion.constData();
        // The metadata store was never opened, so its file was never made.
        EXPECT_FALSE(QFileInfo::exists(_projectDir.filePath("store/metadata"))) << c.error.toStdString();
    }
    writeFile("dataVersion", "x");
    // The last case removed metaPrivateKey, which would be a second reason to refuse. With the
    // settings whole again, only the data version is wrong.
    writeSettings();
    // The loop compares messages only; this pins down the exception type that callers can catch.
    EXPECT_THROW(open(), ConfigurationException);

    // The data version is made valid again, so the missing store directory is the only thing left
    // to complain about.
    ASSERT_TRUE(QDir(_projectDir.filePath("store")).removeRecursively());
    writeFile("dataVersion", "1");
    EXPECT_EQ(thrownMessage([&] { open(); }), "Project path doesn't exist.");
}

TEST_F(ProjectStoreTest, AFastLoadIsLoadedWithoutSignal)
{
    makeProject();
    const auto store = open();
    // Reports can be attached only once the constructor has returned. A caller therefore has to
    // read state() first and may wait for a signal only while it is Loading.
    LoadReports reports(*store);
    EXPECT_EQ(store->state(), ProjectStore::Loaded);
    // Delivers whatever may be queued, so that an empty list means no signal was sent and not
    // merely that none has arrived yet.
    drainFutureConnector();
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.states.isEmpty());
}

TEST_F(ProjectStoreTest, AContentStoreThatIsOneForestFileIsLoadedAtOnce)
{
    writeSettings();
    ASSERT_TRUE(QDir().mkpath(_projectDir.filePath("store")));
    {
        // Opening and closing an empty forest leaves a plain file at the place where the other
        // projects have a directory with store.json in it.
        ForestStore forest(_projectDir.filePath("store/content"), nullptr);
        forest.close();
    }
    ASSERT_TRUE(QFileInfo(_projectDir.filePath("store/content")).isFile());
    const auto store = open();
    EXPECT_EQ(store->state(), ProjectStore::Loaded);
    EXPECT_FALSE(QFileInfo::exists(_projectDir.filePath("store/content/store.json")));
    // A round trip through the direct view shows that the store is usable and not merely reported
    // as loaded.
    const QByteArray key = store->content(false).plaintext()->put("file bytes", false);
    EXPECT_EQ(store->content(false).plaintext()->get(key), "file bytes");
}

TEST_F(ProjectStoreTest, ASlowLoadReportsItsEndOnce)
{
    makeProject();
    // The load now stays pending until the gate gets a result or an exception, so the test can
    // look at the store in between.
    _factory.holdBack = true;
    const auto store = open();
    EXPECT_EQ(store->state(), ProjectStore::Loading);
    // Attached while the load is still held back; after the gate opens, the one signal could be
    // missed.
    LoadReports reports(*store);
    _factory.gate.setResult();
    reports.waitForOne();
    // The first report has arrived; draining now brings out a second one, if there were any,
    // before the lists are compared.
    drainFutureConnector();
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.states, QList<ProjectStore::State>{ProjectStore::Loaded});
    EXPECT_EQ(reports.errors, QStringList{QString()});
    EXPECT_EQ(store->state(), ProjectStore::Loaded);
}

TEST_F(ProjectStoreTest, ASlowLoadThatFailsReportsTheOutermostFrame)
{
    makeProject();
    _factory.holdBack = true;
    const auto store = open();
    LoadReports reports(*store);
    // The cause is made first and the frame is put around it, so the expected text runs from the
    // outside in: store, "Could not read index", then "disk gone".
    _factory.gate.setException(RuntimeException("disk gone", {}, HERE).withFrame("Could not read index", {}, HERE));
    reports.waitForOne();
    EXPECT_EQ(reports.states, QList<ProjectStore::State>{ProjectStore::Failed});
    // The report names the store and carries the cause behind the failure's
    // first frame.
    EXPECT_EQ(reports.errors, QStringList{"Could not load Content store " + _projectDir.filePath("store/content") +
                                          ": Could not read index: disk gone"});
    EXPECT_EQ(store->state(), ProjectStore::Failed);
}

TEST_F(ProjectStoreTest, ALoadThatFailedBeforeTheConstructorReturnedIsThrown)
{
    makeProject();
    _factory.holdBack = true;
    // The gate fails before the store asks for it.
    struct FailingFactory : ProjectStoreFixture::GatedStoreFactory {
        using GatedStoreFactory::GatedStoreFactory;
        // The base class hands out a load that is still pending, and the gate fails before this
        // returns. The constructor of the store thus meets a load that has already failed, and
        // throws, since nobody could be connected to its signal yet.
        LoadResult load(const QString& path, QObject* parent) override
        {
            LoadResult loaded = GatedStoreFactory::load(path, parent);
            gate.setException(RuntimeException("broken", {}, HERE));
            return loaded;
        }
    } failing(_deviceKey.publicKey());
    // This factory has its own flag and gate; what is set on _factory doesn't reach it.
    failing.holdBack = true;
    const QString path = _projectDir.filePath("store/content");
    // Constructed directly so that it gets the failing factory.
    EXPECT_EQ(thrownMessage([&] { ProjectStore refused(_projectDir, *_settings, failing); }),
              "Could not load Content store " + path +
                  ": Store factory failed to load AsyncStore. (exception: broken)");
}

TEST_F(ProjectStoreTest, AStoreDestroyedDuringItsLoadHearsNothingMore)
{
    makeProject();
    for (bool succeeds : {true, false}) {
        _factory.holdBack = true;
        auto store = open();
        ASSERT_EQ(store->state(), ProjectStore::Loading);
        store.reset();
        // Objects handed to deleteLater() are destroyed here. If they lived on past the gate, a
        // stray callback would still find them and the test would prove nothing.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (succeeds)
            _factory.gate.setResult();
        else
            _factory.gate.setException(RuntimeException("late failure", {}, HERE));
        // The callbacks ran against the dead store: AddressSanitizer would
        // report a use after free.
        drainFutureConnector();
    }
}

TEST_F(ProjectStoreTest, WithoutContentKeyOnlyTheMetadataDomainHasPlaintext)
{
    // The last argument leaves the content key out of the settings.
    makeProject(QJsonObject{{"type", "Memory"}}, false);
    const auto store = open();
    EXPECT_FALSE(store->contentKey().has_value());
    EXPECT_EQ(thrownMessage([&] { store->metacontent(); }), "Can't use content domain without content key");
    EXPECT_EQ(thrownMessage([&] { store->entryMapCache(); }), "Can't use content domain without content key");
    EXPECT_EQ(thrownMessage([&] { store->merkleBuffer(); }), "ECAS not initialized");
    // Unlike metacontent(), which throws, content() still hands out a domain and only its
    // plaintext layer is null. Code that may run without the content key has to check for that.
    EXPECT_EQ(store->content(true).plaintext(), nullptr);
    EXPECT_EQ(store->content(false).plaintext(), nullptr);
    ASSERT_NE(store->metadata().plaintext(), nullptr);
    // Metadata is encrypted under the meta key, so writing and reading it work without the content
    // key.
    const QByteArray key = store->metadata().merkle().put("version bytes", StreamChunker(4096, 32768, 1));
    EXPECT_EQ(store->metadata().merkle().get(key), "version bytes");
}

TEST_F(ProjectStoreTest, DomainsShareTheirStoresAsDocumented)
{
    makeProject();
    const auto store = open();
    EXPECT_EQ(store->metadata().plaintext(), store->metadata().plaintext());
    EXPECT_EQ(store->metacontent().plaintext(), store->metacontent().plaintext());
    EXPECT_NE(store->metacontent().plaintext(), store->metadata().plaintext());
    EXPECT_EQ(store->content(true).plaintext(), store->content(true).plaintext());
    // The direct view is made anew at each call, while the buffered one and both metadata views
    // are shared. Pointers to direct views therefore can't be compared to tell whether they belong
    // to the same store.
    const auto direct = store->content(false).plaintext();
    const auto other = store->content(false).plaintext();
    EXPECT_NE(direct, other);
    EXPECT_EQ(&store->entryMapCache(), &store->entryMapCache());
    EXPECT_EQ(&store->merkleBuffer(), &store->merkleBuffer());

    // The buffered and the direct view reach one store.
    const QByteArray key = store->content(true).plaintext()->put("chunk", false);
    // Written through the buffered view and read through a direct one, with no commit in between.
    EXPECT_EQ(other->get(key), "chunk");
    File file("f", QDateTime::currentDateTimeUtc(), 5, key);
    EXPECT_TRUE(store->hasFileInLocalStorage(file));
    EXPECT_FALSE(store->hasFileInLocalStorage(File("g", QDateTime::currentDateTimeUtc(), 5, QByteArray(64, 'x'))));
    // A file of size 0 has no content that could be missing, so it counts as local even with an
    // empty key.
    EXPECT_TRUE(store->hasFileInLocalStorage(File("empty", QDateTime::currentDateTimeUtc(), 0, QByteArray())));

    // The two metadata domains encrypt under different keys.
    const QByteArray metaKey = store->metadata().plaintext()->put("same", false);
    const QByteArray contentKey = store->metacontent().plaintext()->put("same", false);
    EXPECT_NE(metaKey, contentKey);
    EXPECT_EQ(store->metacontent().plaintext()->get(contentKey), "same");
}

TEST_F(ProjectStoreTest, TheContentChunkerComesFromTheSettingOrCutsSmallChunks)
{
    makeProject();
    // The store is a temporary that is gone at the end of the statement, so the next open() has
    // the directory to itself and reads the changed setting.
    EXPECT_EQ(open()->contentStreamChunker().maximumChunkSize(0), 32768u);
    ASSERT_TRUE(_settings->set("ContentChunkingAlgorithm", "RollingHash:LargeChunks"));
    EXPECT_EQ(open()->contentStreamChunker().maximumChunkSize(0), 2097152u);
}

TEST_F(ProjectStoreTest, CommitWaitsForTheStoreAndReportsItsFailure)
{
    makeProject(QJsonObject{{"type", "MemoryAsync"}, {"delay", 1}});
    const auto store = open();
    LoadReports reports(*store);
    // The load may have ended inside the constructor, and then no signal follows. Waiting without
    // this check would be waiting for a report that never comes.
    if (store->state() == ProjectStore::Loading)
        reports.waitForOne();
    ASSERT_EQ(store->state(), ProjectStore::Loaded);
    // The domain is kept beyond the close below, to show that one taken earlier fails as cleanly
    // as one asked for later.
    ProjectStore::Domain content = store->content(false);
    const QByteArray key = content.plaintext()->put("value", false);
    EXPECT_TRUE(content.commit());
    EXPECT_TRUE(store->metadata().commit());
    EXPECT_EQ(content.plaintext()->get(key), "value");

    store->close();
    LogCapture log;
    // After the close, commit() answers false and logs the reason; it does not throw.
    EXPECT_FALSE(content.commit());
    EXPECT_FALSE(store->metadata().commit());
    EXPECT_TRUE(log.contains(Severity::Error, "Failed to commit store."));
}

TEST_F(ProjectStoreTest, AfterCloseEveryStoreOperationFails)
{
    makeProject();
    const auto store = open();
    const QByteArray key = store->metadata().ciphertext().put("bytes", false).result();
    store->close();
    // Closing twice is allowed, and the second call changes nothing.
    store->close();
    // The call itself doesn't throw; the failure comes in the returned future, from which it is
    // read here.
    EXPECT_EQ(TestSupport::failureOf(store->metadata().ciphertext().get(key)), "OptionalAsyncStore has no child store");
    EXPECT_EQ(TestSupport::failureOf(store->content(false).ciphertext().get(key)),
              "OptionalAsyncStore has no child store");
}

// A graceful stop closes the store while the content writer's last batch
// waits for its commit: the close commits it while the content store is
// still there, and a chunk that comes after the close fails naming the
// closed store, without a batch commit failing.
TEST_F(ProjectStoreTest, CloseCommitsTheContentWritersLastBatchBeforeTheStoreGoes)
{
    makeProject();
    const auto store = open();
    MerkleBuffer& buffer = store->merkleBuffer();
    ContentAddressed::BatchWriter::Policy policy;
    // The batch waits for its commit far longer than the test runs.
    policy.milliseconds = 600000;
    // One chunk is far below this count as well, so neither limit can set off the commit and only
    // close() is left to do it.
    policy.count = 1000;
    buffer.setBatchPolicy(policy);
    const MerkleChunks::Chunk chunk = MerkleChunks::content(buffer.encoder(), 1);
    // The store is asked with the first 32 bytes of the chunk's key; the whole key is needed only
    // by the buffer.
    const QByteArray storageKey = chunk.key.left(32);
    LogCapture log;
    const QFuture<void> written = buffer.bufferedPut(chunk.key, chunk.ciphertext);
    // Written to the store and waiting for the batch's commit.
    QElapsedTimer waited;
    waited.start();
    // Closing before the chunk is in the store would test another case, so the test polls for it,
    // for ten seconds at most.
    while (!store->content(false).ciphertext().has(storageKey).result() && waited.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_TRUE(store->content(false).ciphertext().has(storageKey).result());
    // The write is done but not committed: the future ends with the commit of the batch, not with
    // the write.
    EXPECT_FALSE(written.isFinished());

    store->close();
    waited.restart();
    // The loop sleeps without running events, so the end of the batch must not depend on this
    // thread's event loop.
    while (!written.isFinished() && waited.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_TRUE(written.isFinished()) << "the last batch was not committed at the close";
    EXPECT_EQ(TestSupport::failureOf(written), QString());

    // A different chunk, so that the refusal can't be confused with the handling of one that is
    // already stored.
    const MerkleChunks::Chunk late = MerkleChunks::content(buffer.encoder(), 2);
    const QString refused = TestSupport::failureOf(buffer.bufferedPut(late.key, late.ciphertext));
    EXPECT_TRUE(refused.startsWith("The content store ") && refused.endsWith(" is closed")) << refused.toStdString();
    // Lets callbacks of the refused put run before the log is searched, or a late warning would go
    // unseen.
    drainFutureConnector();
    EXPECT_FALSE(log.contains(Severity::Warning, "A batch commit failed.")) << log.messages().join('\n').toStdString();
}

// The sizes of the visible files below the path, walked independently of
// the code under test.
qint64 visibleSize(const QString& path)
{
    qint64 sum = 0;
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Skips hidden directories with all they contain. Testing the name keeps the rule the same
        // on platforms where a leading dot doesn't hide a file.
        if (info.fileName().startsWith('.'))
            continue;
        sum += info.isDir() ? visibleSize(info.filePath()) : info.size();
    }
    return sum;
}

TEST_F(ProjectStoreTest, StorageSizeCountsVisibleFilesOnly)
{
    makeProject();
    const auto store = open();
    const QByteArray key = store->metadata().merkle().put(QByteArray(5000, 'v'), StreamChunker(4096, 32768, 1));
    ASSERT_EQ(key.size(), 64);
    ASSERT_TRUE(store->metadata().commit());
    store->close();
    // With the store closed and its deferred deletions done, the files should be at rest, so that
    // both walks measure the same sizes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qint64 visible = visibleSize(_projectDir.path());
    // Makes sure that the 5000 bytes just stored are part of the sum, so the comparison below is
    // not one between nearly empty directories.
    EXPECT_GT(visible, 5000);
    EXPECT_EQ(store->backendStorageSize(), visible);

    // Adds 100 bytes in a hidden directory and 50 in a hidden file; neither may move the total.
    ASSERT_TRUE(QDir().mkpath(_projectDir.filePath(".hidden")));
    writeFile(".hidden/a", QByteArray(100, 'a'));
    writeFile(".b", QByteArray(50, 'b'));
    EXPECT_EQ(store->backendStorageSize(), visible);
}

} // namespace

} // namespace ProjectStoreTestLocal
