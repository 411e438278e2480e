/*
 * Tests how a store directory is made and opened through ForestFactory. create() must leave a new
 * directory holding just store.json, and load() must read that config before it adds the file
 * named "forest". Refusals are checked in pairs: the exact exception text, and the disk left as it
 * was. The tests work through one fixture, whose temporary directory, thread pool and factory are
 * built anew for each test, so paths such as "store" can be reused between them.
 */
#include "Support/Thrown.h"
#include "Wemba/Serialization/Forest/ForestFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/Store/UUID.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <functional>

namespace ForestFactoryTestLocal {

namespace {

using TestSupport::thrownMessage;

QByteArray key(int i)
{
    // The result is 32 bytes: 31 fill bytes and one that carries i. Keys differ only in that last
    // byte, so i must stay within 0 to 255 to keep them distinct; key(0) ends in a zero byte that
    // still counts towards the length.
    return QByteArray(31, 'k') + char(i);
}

class ForestFactoryTest : public ::testing::Test {
protected:
    QString storePath(const QString& name = "store") const { return _dir.filePath(name); }

    QStringList entries(const QString& directory) const
    {
        // Hidden entries are included so that a stray dot file fails the comparison too. The list
        // comes sorted by name, so expected lists must be in that order. A directory that does not
        // exist also gives an empty list.
        return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Puts a config on disk without going through create(), which would refuse these contents. A
    // failed ASSERT here leaves just this helper, and the calling test runs on.
    void writeConfig(const QString& directory, const QJsonObject& config)
    {
        ASSERT_TRUE(QDir().mkpath(directory));
        QFile file(QDir(directory).filePath("store.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    }

    QTemporaryDir _dir;
    // Must stay declared before the factory, which is constructed with a reference to it and is
    // destroyed first.
    QThreadPool _pool;
    ForestFactory _factory{_pool};
};

TEST_F(ForestFactoryTest, CreateWritesExactlyTypeLimitAndUuid)
{
    // The type is matched without regard to case but stored as "Forest". Unknown members are
    // dropped, and a missing limit becomes the string "0".
    _factory.create(storePath(), QJsonObject{{"type", "forest"}, {"extra", 1}, {"prefix", "p"}});
    const QJsonObject config = KeyValueFactory::parseConfig(QDir(storePath()).filePath("store.json"));
    // QJsonObject returns its keys sorted, so this compares the whole set whatever the order of
    // writing.
    EXPECT_EQ(config.keys(), QStringList({"storageLimit", "type", "uuid"}));
    EXPECT_EQ(config.value("type").toString(), "Forest");
    EXPECT_EQ(config.value("storageLimit").toString(), "0");
    EXPECT_EQ(Store::UUID::fromJson(config).bytes().size(), 16);
    // The store's file comes with the first load.
    EXPECT_EQ(entries(storePath()), QStringList({"store.json"}));

    // The parents a and a/b do not exist yet, so create() has to make the whole path.
    _factory.create(storePath("a/b/limited"), QJsonObject{{"type", "FoReSt"}, {"storageLimit", "1048576"}});
    const QJsonObject limited = KeyValueFactory::parseConfig(storePath("a/b/limited/store.json"));
    EXPECT_EQ(limited.value("storageLimit").toString(), "1048576");
    EXPECT_NE(limited.value("uuid"), config.value("uuid"));
}

TEST_F(ForestFactoryTest, CreateRefusesBadInputWithoutTouchingTheDisk)
{
    const QString typeNotSet = "ForestFactory: type not set to \"Forest\"";
    // A version member is refused by its presence, even when it is null.
    const std::vector<std::pair<QJsonValue, QString>> cases = {
        {QJsonArray{1}, "ForestFactory: Configuration is not an object"},
        {QJsonValue("Forest"), "ForestFactory: Configuration is not an object"},
        {QJsonObject{}, typeNotSet},
        {QJsonObject{{"type", "Dara"}}, typeNotSet},
        {QJsonObject{{"type", "Forests"}}, typeNotSet},
        {QJsonObject{{"type", 1}}, typeNotSet},
        {QJsonObject{{"type", "Forest"}, {"version", 1}}, "ForestFactory: unsupported version"},
        {QJsonObject{{"type", "Forest"}, {"version", QJsonValue::Null}}, "ForestFactory: unsupported version"},
        {QJsonObject{{"type", "Forest"}, {"storageLimit", "-1"}}, "storageLimit is invalid: -1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownMessage([&] { _factory.create(storePath(), c.first); }), c.second);
        // The cases share one path, so a directory left by one would also spoil the next.
        EXPECT_FALSE(QFileInfo::exists(storePath())) << c.second.toStdString();
    }
}

TEST_F(ForestFactoryTest, CreateOnAnExistingPathWritesNothing)
{
    ASSERT_TRUE(QDir().mkdir(storePath()));
    EXPECT_EQ(thrownMessage([&] { _factory.create(storePath(), QJsonObject{{"type", "Forest"}}); }),
              "ForestFactory: path already exists");
    EXPECT_EQ(entries(storePath()), QStringList());
    QFile file(storePath("file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file blocks the path just as a directory does, even an empty one.
    EXPECT_EQ(thrownMessage([&] { _factory.create(storePath("file"), QJsonObject{{"type", "Forest"}}); }),
              "ForestFactory: path already exists");
    // A file where a parent should be: the directory cannot be made.
    EXPECT_EQ(thrownMessage([&] { _factory.create(storePath("file/store"), QJsonObject{{"type", "Forest"}}); }),
              "ForestFactory: Could not create path");
}

TEST_F(ForestFactoryTest, LoadedStoreAnswersAtOnceAndItsDataSurviveAReload)
{
    _factory.create(storePath(), QJsonObject{{"type", "Forest"}});
    {
        QObject parent;
        KeyValueFactory::LoadResult loaded = _factory.load(storePath(), &parent);
        // The future is already finished when load() returns, so the store can be used without
        // waiting.
        EXPECT_TRUE(std::get<0>(loaded).isFinished());
        AsyncStore* store = std::get<1>(loaded).get();
        ASSERT_NE(dynamic_cast<ForestStore*>(store), nullptr);
        EXPECT_EQ(store->parent(), &parent);
        EXPECT_TRUE(dynamic_cast<ForestStore*>(store)->hasConfig());
        // Loading alone creates the store's file, before any put.
        EXPECT_EQ(entries(storePath()), QStringList({"forest", "store.json"}));
        for (int i = 0; i < 20; ++i)
            store->put(key(i), "value " + QByteArray::number(i), true).waitForFinished();
        store->close();
        // Owned by the pointer, not by the parent: release it from both.
        delete std::get<1>(loaded).release();
    }
    QObject parent;
    KeyValueFactory::LoadResult again = _factory.load(storePath(), &parent);
    AsyncStore* store = std::get<1>(again).get();
    // The 20 keys put before the close are distinct, so a full reload counts exactly 20.
    EXPECT_EQ(store->keyCount().result(), 20);
    EXPECT_EQ(store->get(key(7)).result(), QByteArray("value 7"));
    delete std::get<1>(again).release();
}

TEST_F(ForestFactoryTest, LoadRefusals)
{
    const QString typeNotSet = "ForestFactory: type not set to \"Forest\"";
    struct Case {
        QString name;
        std::function<void(const QString&)> prepare;
        QString message;
    };
    const Case cases[] = {
        {"missing", [](const QString&) {}, "ForestFactory: path does not exist"},
        {"no-config", [](const QString& p) { QDir().mkpath(p); }, "ForestFactory: path does not exist"},
        {"marked",
         [&](const QString& p) {
             _factory.create(p, QJsonObject{{"type", "Forest"}});
             // An empty file with this name is enough to mark the store; the temporary QFile
             // closes it at once.
             QFile(QDir(p).filePath("destroy")).open(QIODevice::WriteOnly);
         },
         "Forest store is marked for destruction"},
        {"dara", [&](const QString& p) { writeConfig(p, QJsonObject{{"type", "Dara"}}); }, typeNotSet},
        {"no-type", [&](const QString& p) { writeConfig(p, QJsonObject{{"uuid", "x"}}); }, typeNotSet},
        {"versioned", [&](const QString& p) { writeConfig(p, QJsonObject{{"type", "Forest"}, {"version", 2}}); },
         "ForestFactory: unsupported version"},
    };
    // Each case has a directory name of its own, so what one prepares cannot affect another.
    for (const Case& c : cases) {
        const QString path = storePath(c.name);
        c.prepare(path);
        EXPECT_EQ(thrownMessage([&] { _factory.load(path, nullptr); }), c.message) << c.name.toStdString();
        // A refused directory gets no store file.
        EXPECT_FALSE(QFileInfo::exists(QDir(path).filePath("forest"))) << c.name.toStdString();
    }
}

} // namespace

} // namespace ForestFactoryTestLocal
