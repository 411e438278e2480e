/*
 * Tests the registry that maps a store type name to a factory and uses it to create and load
 * stores on disk. create takes the type from its JSON input, or from the default input given to
 * the constructor, while load reads it from store.json in the store's directory. Loading returns a
 * pending result together with the store, and the tests wait for the first before they use the
 * second. The registry also holds the network access manager.
 */
#include "Wemba/Serialization/StoreFactory.h"

#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/MemoryFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/TestThrowFactory.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>

namespace StoreFactoryTestLocal {

namespace {

class StoreFactoryTest : public ::testing::Test {
protected:
    // Declared before the registry, so the directory is removed only after the registry is gone.
    QTemporaryDir _temp;
    // The JSON object is the default input that create(path) uses, and a policy limit of 0 means
    // no limit.
    StoreFactory _registry{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, PublicKey(),
                           std::make_shared<StoragePolicy>(0)};

    // Nothing is created here. The tests rely on that, because create refuses a path that exists.
    QString path(const QString& name = QStringLiteral("store")) const { return QDir(_temp.path()).filePath(name); }

    // A failed ASSERT leaves only this helper, not the test that called it. The file is flushed
    // and closed when out goes out of scope, so it can be read on return.
    void writeFile(const QString& file, const QByteArray& content)
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
};

// A null string means that nothing was thrown. Exceptions other than RuntimeException pass through
// and fail the test.
QString errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RuntimeException& e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST_F(StoreFactoryTest, TypesAreComparedUpperCased)
{
    KeyValueFactory* memory = _registry.getFactory("memory");
    EXPECT_NE(dynamic_cast<MemoryFactory*>(memory), nullptr);
    // Comparing pointers shows that the spellings share one factory object and that a lookup does
    // not make a new one.
    EXPECT_EQ(_registry.getFactory("Memory"), memory);
    EXPECT_EQ(_registry.getFactory("MEMORY"), memory);
    EXPECT_EQ(_registry.getFactory("memoryAsync"), _registry.getFactory("MEMORYASYNC"));
    EXPECT_EQ(_registry.getFactory("partition"), _registry.getFactory("Partition"));
    EXPECT_NE(dynamic_cast<TestThrowFactory*>(_registry.getFactory("testthrow")), nullptr);
}

TEST_F(StoreFactoryTest, AnUnknownTypeIsNamedWithItsFirstFortyCharacters)
{
    // The name has 50 characters, of which the message keeps 40. They appear in the case the
    // caller wrote, not in the upper case used for the lookup.
    const QString type = QStringLiteral("Abcdefghij").repeated(5);
    EXPECT_EQ(errorOf([&] { _registry.getFactory(type); }),
              QStringLiteral("Not a valid type of Store (%1)").arg(type.left(40)));
    EXPECT_EQ(errorOf([&] { _registry.create(path(), QJsonObject{{"type", type}}); }),
              QStringLiteral("Not a valid type of Store (%1)").arg(type.left(40)));
    // The type must be resolved before anything is written, so a failed create leaves no directory
    // that would block the next attempt.
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(StoreFactoryTest, AnExistingPathIsRefusedBeforeTheTypeIsLookedUp)
{
    ASSERT_TRUE(QDir().mkdir(path()));
    // Both the path and the type are wrong here, so the message shows which check comes first. A
    // plain file at the path is refused just like a directory.
    EXPECT_EQ(errorOf([&] { _registry.create(path(), QJsonObject{{"type", "NoSuchType"}}); }), "Path already exists");
    writeFile(path("file"), "x");
    EXPECT_EQ(errorOf([&] { _registry.create(path("file"), QJsonObject{{"type", "Memory"}}); }), "Path already exists");
}

TEST_F(StoreFactoryTest, TheTestFactoryAlwaysFails)
{
    for (const char* type : {"TESTTHROW", "testthrow"}) {
        EXPECT_EQ(errorOf([&] { _registry.create(path(), QJsonObject{{"type", type}}); }),
                  "TestThrowFactory::create() not implemented");
        EXPECT_FALSE(QFileInfo::exists(path()));
    }
    ASSERT_TRUE(QDir().mkdir(path()));
    // The lower-case name in the file shows that load finds factories by the same case-blind
    // lookup as create.
    writeFile(QDir(path()).filePath("store.json"), R"({"type":"testthrow"})");
    EXPECT_EQ(errorOf([&] { _registry.load(path(), nullptr); }), "TestThrowFactory::load() not implemented");
}

TEST_F(StoreFactoryTest, LoadReadsTheTypeFromStoreJson)
{
    ASSERT_TRUE(QDir().mkdir(path()));
    EXPECT_EQ(errorOf([&] { _registry.load(path(), nullptr); }), "store.json does not exist");
    const QString file = QDir(path()).filePath("store.json");
    // Valid JSON that is not an object gets the same message as text that is no JSON at all.
    writeFile(file, "[1, 2]");
    EXPECT_EQ(errorOf([&] { _registry.load(path(), nullptr); }), "Failed to read store.json file");
    QFile::remove(file);
    writeFile(file, "not json");
    EXPECT_EQ(errorOf([&] { _registry.load(path(), nullptr); }), "Failed to read store.json file");
    QFile::remove(file);
    // A missing type is not a read error: it becomes an empty name, which then fails the lookup,
    // hence the empty brackets.
    writeFile(file, R"({"storageLimit":"0"})");
    EXPECT_EQ(errorOf([&] { _registry.load(path(), nullptr); }), "Not a valid type of Store ()");
}

TEST_F(StoreFactoryTest, CreateWithTheDefaultInputAndLoad)
{
    _registry.create(path());
    // store.json keeps the spelling from the input; only the lookup uses upper case.
    EXPECT_EQ(StoreFactory::getType(path()), "Memory");
    KeyValueFactory::LoadResult loaded = _registry.load(path(), nullptr);
    // Waits for loading to finish, and must come before the first put or get.
    synchronize<void>(std::get<0>(loaded), true);
    AsyncStore& store = *std::get<1>(loaded);
    synchronize<void>(store.put("key", "value", true), false);
    EXPECT_EQ(synchronize<QByteArray>(store.get("key"), false), QByteArray("value"));
}

TEST_F(StoreFactoryTest, APartitionLoadsItsChildrenThroughTheRegistry)
{
    // The partition's children are described by nested inputs of the same form, each with its own
    // type. One child answers with a delay, so the calls below have to wait for their results.
    _registry.create(path(), QJsonObject{{"type", "Partition"},
                                         {"childCount", 2},
                                         {"children", QJsonArray{QJsonObject{{"type", "Memory"}},
                                                                 QJsonObject{{"type", "MemoryAsync"}, {"delay", 5}}}}});
    KeyValueFactory::LoadResult loaded = _registry.load(path(), nullptr);
    synchronize<void>(std::get<0>(loaded), true);
    AsyncStore& store = *std::get<1>(loaded);
    const QByteArray low = QByteArray::fromHex("10000000"), high = QByteArray::fromHex("F0000000");
    synchronize<void>(store.put(low, "a", true), true);
    synchronize<void>(store.put(high, "b", true), true);
    // keys() must merge the children's keys into one list, with 10000000 before F0000000.
    EXPECT_EQ(synchronize<List<QByteArray>>(store.keys(), true), (List<QByteArray>{low, high}));
    EXPECT_EQ(synchronize<QByteArray>(store.get(high), true), QByteArray("b"));
}

TEST_F(StoreFactoryTest, OwnsTheRemoteStoresNetworkAccessManager)
{
    // The cast gives null for any other class, and the ASSERT stops the test before the pointer is
    // used.
    auto* made = qobject_cast<TimedNetworkAccessManager*>(&_registry.networkAccessManager());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->timeout(), std::chrono::seconds(60));
    EXPECT_EQ(made->parent(), &_registry);

    auto given = std::make_unique<TimedNetworkAccessManager>(nullptr, std::chrono::seconds(5));
    // Taken before the move, since given is null afterwards. The address proves that the registry
    // uses the object it was handed and not a default one.
    INetworkAccessManager* raw = given.get();
    StoreFactory registry(std::move(given), *QThreadPool::globalInstance(), QJsonObject(), PublicKey(),
                          std::make_shared<StoragePolicy>(0));
    EXPECT_EQ(&registry.networkAccessManager(), raw);
    // An empty default input does not matter here: the built-in factories are registered by this
    // constructor too.
    EXPECT_NE(registry.getFactory(QStringLiteral("memory")), nullptr);
}

} // namespace StoreFactoryTestLocal
