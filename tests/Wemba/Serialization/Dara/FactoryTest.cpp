// Store directories: creating and loading them, the registry entry, and
// destruction through the marker beside the directory.

#include "StoreTestSupport.h"

#include "Wemba/Serialization/Dara/Factory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/Store/UUID.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QThreadPool>

namespace FactoryTestLocal {

namespace {

using namespace DaraTest;
using Dara::Store;

class DaraFactoryTest : public ::testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("store")) const { return _dir.filePath(name); }
    QString file(const QString& name) const { return QDir(path()).filePath(name); }

    void writeConfig(const QString& type, const QString& version)
    {
        QFile::remove(file("config"));
        QSettings config(file("config"), QSettings::IniFormat);
        config.setValue("Type", type);
        config.setValue("Version", version);
    }

    QTemporaryDir _dir;
    Dara::Factory _factory;
};

TEST_F(DaraFactoryTest, ANewStoreDirectoryHoldsItsDescriptionConfigAndFirstGeneration)
{
    _factory.create(path(), QJsonObject{{"type", "Dara"}, {"storageLimit", "100"}, {"other", 1}});
    const QJsonObject description = KeyValueFactory::parseConfig(file("store.json"));
    EXPECT_EQ(description.keys(), QStringList({"type", "uuid"}));
    EXPECT_EQ(description.value("type").toString(), "Dara");
    EXPECT_EQ(::Store::UUID::fromJson(description).bytes().size(), 16);

    const QByteArray config = readFile(file("config"));
    EXPECT_TRUE(config.startsWith("[General]\n")) << config.constData();
    EXPECT_TRUE(config.contains("\nType=DaraStore\n"));
    EXPECT_TRUE(config.contains("\nVersion=1\n"));

    EXPECT_EQ(QDir(path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              QStringList({"config", "current", "store.json"}));
    EXPECT_EQ(QDir(file("current")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              QStringList({"keys", "values.0", "values.1"}));

    auto [ready, store] = _factory.load(path(), nullptr);
    EXPECT_TRUE(ready.isFinished());
    EXPECT_EQ(failureOf(ready), QString());
    ASSERT_NE(dynamic_cast<Store*>(store.get()), nullptr);
    EXPECT_EQ(resultOf(store->rawStorageUsed()), 8192u);
    EXPECT_EQ(store->runningOn(), nullptr);
    EXPECT_EQ(resultOf(store->keyCount()), 0);
}

TEST_F(DaraFactoryTest, CreateRefusesOtherInput)
{
    const std::vector<std::pair<QJsonValue, QString>> cases = {
        {QJsonObject{{"type", "dara"}}, "DaraFactory needs a Dara config"},
        {QJsonObject{{"type", "DARA"}}, "DaraFactory needs a Dara config"},
        {QJsonObject{{"type", 1}}, "DaraFactory needs a Dara config"},
        {QJsonObject{}, "DaraFactory needs a Dara config"},
        {QJsonArray{"Dara"}, "Json value is not an object"},
        {QJsonValue("Dara"), "Json value is not an object"},
    };
    for (const auto& [input, message] : cases) {
        EXPECT_EQ(thrownMessage([&] { _factory.create(path(), input); }), message);
        EXPECT_FALSE(QFileInfo::exists(path()));
    }
    ASSERT_TRUE(QDir().mkdir(path()));
    EXPECT_EQ(thrownMessage([&] { _factory.create(path(), QJsonObject{{"type", "Dara"}}); }), "Path already exists");
    EXPECT_TRUE(QDir(path()).isEmpty());
}

TEST_F(DaraFactoryTest, LoadRefusesDirectoriesItCannotUse)
{
    struct Case {
        const char* name;
        std::function<void()> damage;
        QString loadPath;
        QString message;
    };
    const std::vector<Case> cases = {
        {"newer version", [&] { writeConfig("DaraStore", "2"); }, path(), "Dara::Store: unsupported version"},
        {"type in other case", [&] { writeConfig("darastore", "1"); }, path(), "Dara::Store: invalid config file"},
        {"no config", [&] { QFile::remove(file("config")); }, path(), "Dara::Store: Missing config file"},
        {"config is a directory",
         [&] {
             QFile::remove(file("config"));
             QDir().mkdir(file("config"));
         },
         path(), "Dara::Store: Missing config file"},
        {"no generation", [&] { QDir(file("current")).removeRecursively(); }, path(),
         "Dara::Store: missing current dir"},
        {"generation without values files",
         [&] {
             QFile::remove(file("current/values.0"));
             QFile::remove(file("current/values.1"));
         },
         path(), "No ValuesFiles found"},
        {"no such path", [] {}, path("absent"), "Path does not exist: " + path("absent")},
        {"empty path", [] {}, QString(), "Can not create a Dara::Store with empty path"},
        {"a file", [&] { QFile::copy(file("store.json"), path("plain")); }, path("plain"),
         "Dara::Store: Path should point towards a directory"},
    };
    for (const Case& c : cases) {
        QDir(path()).removeRecursively();
        QFile::remove(path("plain"));
        _factory.create(path(), QJsonObject{{"type", "Dara"}});
        c.damage();
        EXPECT_EQ(thrownMessage([&] { _factory.load(c.loadPath, nullptr); }), c.message) << c.name;
    }
}

TEST_F(DaraFactoryTest, TheRegistryKnowsDaraFirstAndByItsExactType)
{
    StoreFactory registry(*QThreadPool::globalInstance(), QJsonObject{{"type", "Dara"}}, PublicKey(),
                          std::make_shared<StoragePolicy>(0));
    EXPECT_NE(dynamic_cast<Dara::Factory*>(registry.getFactory("DARA")), nullptr);
    EXPECT_EQ(registry.getFactory("dara"), registry.getFactory("Dara"));

    EXPECT_EQ(thrownMessage([&] { registry.create(path(), QJsonObject{{"type", "dara"}}); }),
              "DaraFactory needs a Dara config");
    EXPECT_FALSE(QFileInfo::exists(path()));
    registry.create(path());
    EXPECT_EQ(StoreFactory::getType(path()), "Dara");

    auto [ready, store] = registry.load(path(), nullptr);
    EXPECT_EQ(failureOf(ready), QString());
    ASSERT_NE(dynamic_cast<Store*>(store.get()), nullptr);
    EXPECT_EQ(failureOf(store->put(key(1), "through the registry", true)), QString());
    EXPECT_EQ(resultOf(store->get(key(1))), QByteArray("through the registry"));
}

TEST_F(DaraFactoryTest, AMarkedStoreLosesItsFilesWhenDeletedAndCannotBeLoaded)
{
    Store::initialize(path());
    auto store = std::make_unique<Store>(path());
    EXPECT_EQ(failureOf(store->put(key(1), "doomed", true)), QString());
    const QString marker = path() + ".to-be-deleted";
    EXPECT_EQ(Store::destructionMarkerPath(path() + "/"), marker);

    QFuture<::Store::DestructionResult> destroyed = store->markForDestruction();
    EXPECT_EQ(readFile(marker), QByteArray(10, '\x0A'));
    EXPECT_TRUE(Store::isMarkedForDestruction(path()));
    // Marking again writes nothing and gives the same future.
    QFile overwrite(marker);
    ASSERT_TRUE(overwrite.open(QIODevice::WriteOnly));
    overwrite.write("x");
    overwrite.close();
    EXPECT_TRUE(store->markForDestruction() == destroyed);
    EXPECT_EQ(readFile(marker), QByteArray("x"));
    EXPECT_FALSE(destroyed.isFinished());

    store.reset();
    const ::Store::DestructionResult result = resultOf(destroyed);
    EXPECT_EQ(result.size(), 0);
    EXPECT_TRUE(QDir(file("current")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(file("config")));
    EXPECT_TRUE(QFileInfo::exists(file("store.json")));
    EXPECT_TRUE(QFileInfo::exists(marker));
    EXPECT_EQ(thrownMessage([&] { Store reloaded(path()); }), "Store is marked for destruction");
}

TEST_F(DaraFactoryTest, DestructionReportsTheFileItCouldNotRemove)
{
    Store::initialize(path());
    auto store = std::make_unique<Store>(path());
    QFuture<::Store::DestructionResult> destroyed = store->markForDestruction();
    ASSERT_TRUE(QFile::remove(file("current/values.0")));
    store.reset();
    const ::Store::DestructionResult result = resultOf(destroyed);
    ASSERT_EQ(result.size(), 1);
    const auto frames = result.first().frames();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].description(), "Could not destroy all resources");
    EXPECT_EQ(frames[1].description(), "Could not remove values.0 while destroying Dara::Store");
    // It stopped at the first failure.
    EXPECT_TRUE(QFileInfo::exists(file("current/values.1")));
    EXPECT_FALSE(QFileInfo::exists(file("current/keys")));
}

TEST_F(DaraFactoryTest, AnUnmarkedStoreKeepsItsFiles)
{
    Store::initialize(path());
    auto store = std::make_unique<Store>(path());
    EXPECT_EQ(failureOf(store->put(key(2), "kept", true)), QString());
    store.reset();
    EXPECT_EQ(QDir(file("current")).entryList(QDir::Files, QDir::Name),
              QStringList({"keys", "values.0", "values.1"}));
    EXPECT_FALSE(Store::isMarkedForDestruction(path()));
    Store reloaded(path());
    EXPECT_EQ(resultOf(reloaded.get(key(2))), QByteArray("kept"));
}

} // namespace

} // namespace FactoryTestLocal
