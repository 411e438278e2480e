/*
 * Exercises creating, rolling back and loading a partition store against real directories in a
 * temporary folder. A registry subclass forwards create and load and notes which child each call
 * was for, so a test can compare the order of calls with what is left on disk. Children live in
 * subdirectories named by index, beside the partition's store.json. Creation makes them in index
 * order and writes store.json last; when either step fails, the children are loaded again in
 * reverse order to undo them.
 */
#include "Wemba/Serialization/PartitionFactory.h"

#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/PartitionAsyncStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "tests/Support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>

namespace PartitionFactoryTestLocal {

namespace {

// The registry, recording what the partition factory asks of it.
class RecordingRegistry : public StoreFactory {
public:
    RecordingRegistry()
        : StoreFactory(*QThreadPool::globalInstance(), QJsonObject(), PublicKey(), std::make_shared<StoragePolicy>(0))
    {
    }

    // These lists hold bare directory names in call order. An entry is added before the call is
    // forwarded, so a child whose create or load throws is listed too.
    QStringList created;
    QList<QJsonValue> inputs;
    QStringList loaded;
    // Runs once a child's create has returned, and is not reached when that create throws.
    std::function<void(const QString&)> afterCreate;

    void create(const QString& path, const QJsonValue& config) override
    {
        created.append(QFileInfo(path).fileName());
        inputs.append(config);
        StoreFactory::create(path, config);
        if (afterCreate)
            afterCreate(path);
    }

    LoadResult load(const QString& path, QObject* parent) override
    {
        loaded.append(QFileInfo(path).fileName());
        return StoreFactory::load(path, parent);
    }
};

// Undefined means the real number of children; any other value, such as a string or a fraction,
// goes into the input as given.
QJsonObject input(const QJsonArray& children, const QJsonValue& childCount = QJsonValue::Undefined)
{
    return QJsonObject{{"type", "partition"},
                       {"childCount", childCount.isUndefined() ? QJsonValue(children.size()) : childCount},
                       {"children", children}};
}

QJsonArray childrenOf(const QStringList& types)
{
    QJsonArray children;
    for (const QString& type : types)
        children.append(QJsonObject{{"type", type}});
    return children;
}

class PartitionFactoryTest : public ::testing::Test {
protected:
    QTemporaryDir _temp;
    RecordingRegistry _registry;
    // Must come after _registry, whose factory it refers to. The cast is unchecked and relies on
    // the registry holding a PartitionFactory under this name.
    PartitionFactory& _factory = *static_cast<PartitionFactory*>(_registry.getFactory("Partition"));

    QString path(const QString& name = QStringLiteral("partition")) const
    {
        return QDir(_temp.path()).filePath(name);
    }

    // A store.json that cannot be opened or parsed gives an empty object, so the comparisons fail
    // on missing values.
    QJsonObject readConfig(const QString& dir) const
    {
        QFile file(QDir(dir).filePath("store.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // An empty result means that nothing was thrown.
    QString createError(const QJsonValue& config, const QString& at = QString())
    {
        try {
            _factory.create(at.isEmpty() ? path() : at, config);
        } catch (const RuntimeException& e) {
            return e.message();
        }
        return QString();
    }
};

} // namespace

TEST_F(PartitionFactoryTest, CreateWritesStoreJsonAndTheChildren)
{
    QJsonObject config = input(childrenOf({"Memory", "Memory"}));
    _factory.create(path(), config);
    const QJsonObject file = readConfig(path());
    EXPECT_EQ(file.value("type").toString(), "Partition");
    EXPECT_EQ(file.value("childCount").toInt(), 2);
    EXPECT_EQ(file.value("children").toArray(), childrenOf({"Memory", "Memory"}));
    EXPECT_EQ(file.value("storageLimit").toString(), "0");
    EXPECT_EQ(file.value("uuid").toString().size(), 22);
    // The five keys are those checked above: the prefix handed to the children is not stored.
    EXPECT_EQ(file.size(), 5);
    EXPECT_EQ(readConfig(QDir(path()).filePath("0")).value("type").toString(), "Memory");
    EXPECT_EQ(readConfig(QDir(path()).filePath("1")).value("type").toString(), "Memory");
    EXPECT_EQ(_registry.created, (QStringList{"0", "1"}));
    // Without a prefix in the input each child still gets the key, holding an empty string. An
    // absent key would read as Undefined and compare unequal.
    for (const QJsonValue& childInput : _registry.inputs)
        EXPECT_EQ(childInput.toObject().value("prefix"), QJsonValue(QString()));
}

TEST_F(PartitionFactoryTest, EachChildGetsThePartitionPrefix)
{
    QJsonArray children = childrenOf({"memory", "Memory"});
    // The child's own prefix has to give way to the partition's. at() returns a copy, so the
    // changed object must be put back.
    QJsonObject first = children.at(0).toObject();
    first.insert("prefix", "own");
    children.replace(0, first);
    QJsonObject config = input(children);
    config.insert("prefix", "shared");
    config.insert("storageLimit", "12345");
    _factory.create(path(), config);
    ASSERT_EQ(_registry.inputs.size(), 2);
    for (const QJsonValue& childInput : _registry.inputs)
        EXPECT_EQ(childInput.toObject().value("prefix").toString(), "shared");
    // The stored list keeps the spelling "memory" and carries neither prefix.
    EXPECT_EQ(readConfig(path()).value("children").toArray(), childrenOf({"memory", "Memory"}));
    EXPECT_EQ(readConfig(path()).value("storageLimit").toString(), "12345");
}

TEST_F(PartitionFactoryTest, BadInputsAreRefusedBeforeTheDiskIsTouched)
{
    struct Case {
        QJsonValue config;
        QString message;
    };
    // A string and a fraction get the same message as zero. The upper limit is checked before the
    // count is compared with the children: 1e12 with one child reports the limit, while 3 with two
    // children reports the mismatch.
    const Case cases[] = {
        {QJsonArray(), "Not a valid object"},
        {QJsonObject{{"type", "Memory"}, {"childCount", 1}, {"children", childrenOf({"Memory"})}}, "Type mismatch"},
        {QJsonObject{{"type", "Partition"}, {"version", 1}, {"childCount", 1}, {"children", childrenOf({"Memory"})}},
         "Unsupported version"},
        {QJsonObject{{"type", "Partition"}, {"childCount", 1}}, "Json Object missing fields"},
        {QJsonObject{{"type", "Partition"}, {"children", childrenOf({"Memory"})}}, "Json Object missing fields"},
        {input(QJsonArray(), 0), "ChildCount must be at least 1"},
        {input(childrenOf({"Memory", "Memory"}), "2"), "ChildCount must be at least 1"},
        {input(childrenOf({"Memory", "Memory"}), 1.5), "ChildCount must be at least 1"},
        {input(childrenOf({"Memory", "Memory"}), 3), "ChildCount is off (2 != 3)"},
        {input(childrenOf({"Memory"}), 1e12), "ChildCount must be at most 65791"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(createError(c.config), c.message);
        EXPECT_FALSE(QFileInfo::exists(path())) << c.message.toStdString();
    }
    // The missing directory alone could also be the result of a rollback; the empty list shows
    // that no child was ever asked for.
    EXPECT_TRUE(_registry.created.isEmpty());
}

// The directory is there for both calls, yet the first one is refused for its missing children.
TEST_F(PartitionFactoryTest, AnExistingPathIsCheckedAfterTheInput)
{
    ASSERT_TRUE(QDir().mkdir(path()));
    EXPECT_EQ(createError(QJsonObject{{"type", "Partition"}, {"childCount", 2}}), "Json Object missing fields");
    EXPECT_EQ(createError(input(childrenOf({"Memory"}))), "Path already exists");
}

TEST_F(PartitionFactoryTest, AFailingChildRollsBackTheOthers)
{
    // A rollback problem is logged and does not replace the exception, so the capture has to start
    // before create.
    TestSupport::LogCapture capture;
    try {
        _factory.create(path(), input(childrenOf({"Memory", "Memory", "Bogus"})));
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Failed to create Partition store.");
        ASSERT_GE(e.event().frames().size(), 2);
        EXPECT_EQ(e.event().frames().at(1).description(), "Not a valid type of Store (Bogus)");
    }
    // The rollback begins with the child that failed. Child "2" has no store to load, which gives
    // the one logged error, and the two others are still handled after it.
    EXPECT_EQ(_registry.loaded, (QStringList{"2", "1", "0"}));
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to rollback path"));
    const QStringList messages = capture.fullMessages();
    EXPECT_TRUE(messages.filter(QDir(path()).filePath("2")).size() == 1) << messages.join("\n").toStdString();
    // Memory stores leave their directories when destroyed, and with them the partition's.
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("0")));
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("1")));
    EXPECT_FALSE(QFileInfo::exists(QDir(path()).filePath("2")));
}

TEST_F(PartitionFactoryTest, ARollbackOfSelfRemovingChildrenRemovesThePartition)
{
    TestSupport::LogCapture capture;
    EXPECT_EQ(createError(input(childrenOf({"MemoryAsync", "MemoryAsync", "TestThrow"}))),
              "Failed to create Partition store.");
    // Same calls as in the test above, but these children delete their directories, so the
    // partition's own can go as well.
    EXPECT_EQ(_registry.loaded, (QStringList{"2", "1", "0"}));
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(PartitionFactoryTest, AFailedStoreJsonWriteRollsBackTheChildren)
{
    // Something takes the place of "store.json" while the last child is made.
    _registry.afterCreate = [&](const QString& child) {
        // Child "1" is the last of two, so the blocker is in place when the factory comes to write
        // store.json.
        if (QFileInfo(child).fileName() == "1") {
            QFile blocker(QDir(path()).filePath("store.json"));
            blocker.open(QIODevice::WriteOnly);
        }
    };
    EXPECT_EQ(createError(input(childrenOf({"MemoryAsync", "MemoryAsync"}))), "Failed to create Partition store.");
    EXPECT_EQ(_registry.loaded, (QStringList{"1", "0"}));
    EXPECT_FALSE(QFileInfo::exists(QDir(path()).filePath("0")));
    EXPECT_FALSE(QFileInfo::exists(QDir(path()).filePath("1")));
}

TEST_F(PartitionFactoryTest, LoadGivesAWorkingStore)
{
    QJsonObject config = input(childrenOf({"MemoryAsync", "MemoryAsync"}));
    config.insert("storageLimit", "0");
    _factory.create(path(), config);
    KeyValueFactory::LoadResult loaded = _factory.load(path(), nullptr);
    // The first part of the result is waited for before the store in the second part is used.
    synchronize<void>(std::get<0>(loaded), true);
    std::unique_ptr<AsyncStore> store(std::get<1>(loaded).release());
    ASSERT_NE(dynamic_cast<PartitionAsyncStore*>(store.get()), nullptr);
    const QByteArray low = QByteArray::fromHex("00000000"), high = QByteArray::fromHex("FFFFFFFF");
    // The high key is put first, yet keys() must list the low one first, so the order is not that
    // of the puts.
    synchronize<void>(store->put(high, "b", true), true);
    synchronize<void>(store->put(low, "a", true), true);
    EXPECT_EQ(synchronize<List<QByteArray>>(store->keys(), true), (List<QByteArray>{low, high}));

    // Marked and deleted: the children remove their directories, then the partition its own.
    const QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
    // The future is taken while the store still exists and must be finished when reset() returns;
    // the test does not wait for it.
    store.reset();
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path()));
}

// The steps share one directory and build on each other, so their order matters: the last ones
// remove a child and then store.json itself.
TEST_F(PartitionFactoryTest, LoadRefusals)
{
    _factory.create(path(), input(childrenOf({"Memory", "Memory"})));
    const QString configPath = QDir(path()).filePath("store.json");

    auto loadError = [&] {
        try {
            _factory.load(path(), nullptr);
        } catch (const RuntimeException& e) {
            return e.message();
        }
        return QString();
    };
    auto rewrite = [&](const QJsonObject& config) {
        QFile::remove(configPath);
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    };
    const QJsonObject original = readConfig(path());

    // 4e9 does not fit a signed 32-bit integer and must still be reported as above the limit.
    QJsonObject hugeCount = original;
    hugeCount.insert("childCount", 4e9);
    rewrite(hugeCount);
    EXPECT_EQ(loadError(), "ChildCount must be at most 65791");

    QJsonObject noCount = original;
    noCount.insert("childCount", 0);
    rewrite(noCount);
    EXPECT_EQ(loadError(), "Store list is empty.");

    // Unlike a bad count, an unreadable storageLimit does not stop the load.
    QJsonObject badLimit = original;
    badLimit.insert("storageLimit", "lots");
    rewrite(badLimit);
    EXPECT_EQ(loadError(), QString());

    // The partition's own file is written back next, so the error comes from the missing child.
    // Its sibling must survive the failed load.
    ASSERT_TRUE(QDir(QDir(path()).filePath("1")).removeRecursively());
    rewrite(original);
    EXPECT_EQ(loadError(), "store.json does not exist");
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("0/store.json")));

    // An empty file is enough as a mark. store.json is gone too by the time of the load, so the
    // mark takes precedence over the missing file.
    QFile marker(QDir(path()).filePath("destroy"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    QFile::remove(configPath);
    EXPECT_EQ(loadError(), "The store is marked for destruction");
}

} // namespace PartitionFactoryTestLocal
