/*
 * Checks the factory that writes the directory of a plain memory store and loads stores from it.
 * Creating validates the given JSON, makes the directory and writes one store.json with a
 * normalized config. Loading reads that file back and returns a finished future along with a new,
 * empty store, since entries are never written to the directory. The refusal tests change the
 * directory or its config between the two steps and compare the exact error messages.
 */
#include "Support/Thrown.h"
#include "Wemba/Serialization/MemoryFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/Store/UUID.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace MemoryFactoryTestLocal {

namespace {

using TestSupport::thrownMessage;

// The fixture leaves storePath() uncreated, because create() refuses a path that already exists.
class MemoryFactoryTest : public ::testing::Test {
protected:
    QString storePath() const { return _dir.filePath("store"); }
    QString configPath() const { return _dir.filePath("store/store.json"); }

    QTemporaryDir _dir;
    MemoryFactory _factory;
};

TEST_F(MemoryFactoryTest, CreateWritesExactlyTypeLimitAndUuid)
{
    // The lower-case type is written back in its fixed spelling, the limit stays text, and the
    // unknown key is dropped.
    _factory.create(storePath(), QJsonObject{{"type", "memory"}, {"storageLimit", "1073741824"}, {"extra", 1}});
    const QJsonObject config = KeyValueFactory::parseConfig(configPath());
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
    // order of writing.
    EXPECT_EQ(config.keys(), QStringList({"storageLimit", "type", "uuid"}));
    EXPECT_EQ(config.value("type").toString(), "Memory");
    EXPECT_EQ(config.value("storageLimit").toString(), "1073741824");
    EXPECT_EQ(Store::UUID::fromJson(config).bytes().size(), 16);
    // Hidden files are included so that a leftover with a leading dot would be noticed as well.
    EXPECT_EQ(QDir(storePath()).entryList(QDir::Files | QDir::Hidden), QStringList({"store.json"}));

    _factory.create(_dir.filePath("second"), QJsonObject{{"type", "Memory"}});
    const QJsonObject second = KeyValueFactory::parseConfig(_dir.filePath("second/store.json"));
    EXPECT_EQ(second.value("storageLimit").toString(), "0");
    // Each creation draws a new uuid, so two stores with the same settings can be told apart.
    EXPECT_NE(second.value("uuid"), config.value("uuid"));
}

TEST_F(MemoryFactoryTest, CreateRefusesBadInputWithoutLeavingADirectory)
{
    // The limit has to be text: the number 5 is refused although its value would be harmless.
    const std::vector<std::pair<QJsonObject, QString>> cases = {
        {{{"type", "Forest"}}, "Type mismatch"},
        {{{"type", "Memory"}, {"version", 1}}, "Unsupported version"},
        {{{"type", "Memory"}, {"storageLimit", 5}}, "storageLimit is invalid: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownMessage([&] { _factory.create(storePath(), c.first); }), c.second);
        // The cases share one path. Had a refused creation left its directory behind, the next
        // case would fail with another message.
        EXPECT_FALSE(QFileInfo::exists(storePath()));
    }
    // Only the last part of the path is created; a missing parent directory is an error.
    EXPECT_EQ(thrownMessage([&] { _factory.create(_dir.filePath("missing/store"), QJsonObject{{"type", "Memory"}}); }),
              "Failed to create directory");
}

TEST_F(MemoryFactoryTest, CreateOnAnExistingPathWritesNothing)
{
    // Even an empty directory counts as existing, and the refusal must come before a config is
    // written into it.
    ASSERT_TRUE(QDir().mkdir(storePath()));
    EXPECT_EQ(thrownMessage([&] { _factory.create(storePath(), QJsonObject{{"type", "Memory"}}); }),
              "Path already exists");
    EXPECT_FALSE(QFile::exists(configPath()));
}

TEST_F(MemoryFactoryTest, LoadGivesAnEmptyStoreEveryTime)
{
    _factory.create(storePath(), QJsonObject{{"type", "Memory"}});
    // Declared before the load result so that it is destroyed after it. The owning pointer then
    // deletes the store first, which detaches it from its parent; in the opposite order both would
    // delete it.
    QObject parent;
    auto first = _factory.load(storePath(), &parent);
    ASSERT_TRUE(std::get<0>(first).isFinished());
    std::get<0>(first).waitForFinished();
    AsyncStore* store = std::get<1>(first).get();
    ASSERT_NE(dynamic_cast<MemoryStore*>(store), nullptr);
    EXPECT_EQ(store->parent(), &parent);
    store->put("a", "1", false).waitForFinished();

    // The first store is still alive and holds a key, yet a second load of the same directory
    // starts at 0 entries.
    auto second = _factory.load(storePath(), nullptr);
    EXPECT_EQ(std::get<1>(second)->keyCount().result(), 0);
}

TEST_F(MemoryFactoryTest, LoadRefusesMarkedMismatchedAndVersionedDirectories)
{
    _factory.create(storePath(), QJsonObject{{"type", "Memory"}});
    AsyncStore::createDestroyFile(storePath());
    EXPECT_EQ(thrownMessage([&] { _factory.load(storePath(), nullptr); }), "The store is marked for destruction");
    // Each obstacle is taken away before the next one is set up, so that every load has a single
    // reason to fail.
    QFile::remove(QDir(storePath()).filePath("destroy"));

    QJsonObject config = KeyValueFactory::parseConfig(configPath());
    config.insert("version", 2);
    // The old config is removed first, so saveConfig writes to a free path.
    QFile::remove(configPath());
    KeyValueFactory::saveConfig(configPath(), config);
    EXPECT_EQ(thrownMessage([&] { _factory.load(storePath(), nullptr); }), "Unsupported json version");

    // Without this the unsupported version would still be present next to the wrong type.
    config.remove("version");
    config.insert("type", "Forest");
    QFile::remove(configPath());
    KeyValueFactory::saveConfig(configPath(), config);
    EXPECT_EQ(thrownMessage([&] { _factory.load(storePath(), nullptr); }), "Type mismatch");

    // A directory that does not exist is reported through its missing config file.
    EXPECT_EQ(thrownMessage([&] { _factory.load(_dir.filePath("nothing"), nullptr); }), "File does not exist");
}

} // namespace

} // namespace MemoryFactoryTestLocal
