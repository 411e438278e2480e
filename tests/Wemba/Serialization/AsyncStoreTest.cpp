#include "Support/Files.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/AsyncStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

namespace AsyncStoreTestLocal {

namespace {

using TestSupport::writeFile;

using TestSupport::thrownMessage;

class StoreDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _path = _dir.filePath("store");
        ASSERT_TRUE(QDir().mkdir(_path));
        writeFile(file("store.json"), "{}");
    }
    QString file(const QString& name) const { return QDir(_path).filePath(name); }

    QTemporaryDir _dir;
    QString _path;
};

TEST_F(StoreDirectoryTest, CleanDirectoryRemovesConfigMarkerAndDirectory)
{
    EXPECT_EQ(AsyncStore::createDestroyFile(_path), file("destroy"));
    AsyncStore::cleanDirectory(_path);
    EXPECT_FALSE(QFileInfo::exists(_path));
}

TEST_F(StoreDirectoryTest, CleanDirectoryWithoutMarkerFailsAfterRemovingTheConfig)
{
    EXPECT_EQ(thrownMessage([&] { AsyncStore::cleanDirectory(_path); }), "Failed to remove destroy file");
    EXPECT_FALSE(QFile::exists(file("store.json")));
    EXPECT_TRUE(QFileInfo::exists(_path));
    EXPECT_EQ(thrownMessage([&] { AsyncStore::cleanDirectory(_path); }), "Failed to remove config file");
}

TEST_F(StoreDirectoryTest, CleanDirectoryWithAnEngineFileLeftFailsOnTheDirectory)
{
    AsyncStore::createDestroyFile(_path);
    writeFile(file("forest"), "data");
    EXPECT_EQ(thrownMessage([&] { AsyncStore::cleanDirectory(_path); }), "Failed to remove directory");
    EXPECT_FALSE(QFile::exists(file("destroy")));
}

TEST_F(StoreDirectoryTest, NothrowCleanDirectoryLogsALeftoverFileOnce)
{
    AsyncStore::createDestroyFile(_path);
    writeFile(file("forest"), "data");
    TestSupport::LogCapture capture;
    AsyncStore::cleanDirectory(_path, std::nothrow);
    EXPECT_FALSE(QFile::exists(file("store.json")));
    EXPECT_FALSE(QFile::exists(file("destroy")));
    EXPECT_TRUE(QFile::exists(file("forest")));
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to remove directory " + _path));
}

TEST_F(StoreDirectoryTest, NothrowCleanDirectoryTakesAbsentFilesAsNoError)
{
    TestSupport::LogCapture capture;
    AsyncStore::cleanDirectory(_path, std::nothrow);
    EXPECT_FALSE(QFileInfo::exists(_path));
    EXPECT_EQ(capture.count(Severity::Error), 0);
}

TEST_F(StoreDirectoryTest, CreateDestroyFileEmptiesAnExistingMarker)
{
    writeFile(file("destroy"), "leftover");
    EXPECT_EQ(AsyncStore::createDestroyFile(_path), file("destroy"));
    EXPECT_EQ(QFileInfo(file("destroy")).size(), 0);
}

TEST(AsyncStoreDirectory, CreateDestroyFileInAMissingDirectoryThrows)
{
    QTemporaryDir dir;
    const QString message = thrownMessage([&] { AsyncStore::createDestroyFile(dir.filePath("missing")); });
    EXPECT_TRUE(message.startsWith("Failed to create destroy file: ")) << message.toStdString();
    EXPECT_GT(message.size(), QString("Failed to create destroy file: ").size());
}

// A memory store that notes the thread of every put.
class ThreadNotingStore : public MemoryStore {
public:
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        _putThread = QThread::currentThread()->objectName();
        return MemoryStore::put(key, value, overwrite);
    }
    QString _putThread;
};

TEST(AsyncStoreCopy, CopiesThroughThePutOnTheConnectorThread)
{
    MemoryStore source;
    source.put("key", "value", false);
    ThreadNotingStore target;
    QFuture<void> copy = target.copy("key", &source);
    copy.waitForFinished();
    EXPECT_EQ(target.get("key").result(), QByteArray("value"));
    EXPECT_EQ(target._putThread, "FutureConnector");
}

TEST(AsyncStoreCopy, KeepsAValueThisStoreAlreadyHolds)
{
    MemoryStore source;
    source.put("key", "theirs", false);
    MemoryStore target;
    target.put("key", "mine", false);
    target.copy("key", &source).waitForFinished();
    EXPECT_EQ(target.get("key").result(), QByteArray("mine"));
}

TEST(AsyncStoreCopy, MissingSourceValueFailsAndNamesTheKey)
{
    MemoryStore source;
    MemoryStore target;
    QFuture<void> copy = target.copy(QByteArray("gone\0tail", 9), &source);
    try {
        copy.waitForFinished();
        FAIL() << "copy succeeded";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Failed to get value from source store");
        const auto values = e.event().frames().first().parameters();
        ASSERT_EQ(values.count("key"), 1u);
        EXPECT_EQ(values.at("key"), "gone");
    }
    EXPECT_EQ(target.keyCount().result(), 0);
}

TEST(AsyncStoreCopy, FailedSourceReadFailsTheCopyWithItsException)
{
    // A source whose reads fail.
    class FailingStore : public MemoryStore {
    public:
        QFuture<QByteArray> get(const QByteArray&) const override
        {
            return failure<QByteArray>(RuntimeException("Source broke", {}, HERE));
        }
    };
    FailingStore source;
    MemoryStore target;
    QFuture<void> copy = target.copy("key", &source);
    EXPECT_EQ(thrownMessage([&] { copy.waitForFinished(); }), "Source broke");
    EXPECT_EQ(target.keyCount().result(), 0);
}

} // namespace

} // namespace AsyncStoreTestLocal
