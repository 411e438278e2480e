/*
 * Checks that a store registry makes, loads and rolls back forest stores when they are asked for
 * by name, by the default configuration or as children of a partition. The fixture supplies a
 * temporary directory and a registry whose default type is "Forest"; that registry notes the
 * directory of each load before the base class does the work. The rollback test uses the noted
 * loads to prove the order in which children are undone.
 */
#include "Wemba/Serialization/Forest/ForestFactory.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/PartitionFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

namespace ForestRegistryTestLocal {

namespace {

// The registry, recording which store directories it loads.
class LoadRecordingRegistry : public StoreFactory {
public:
    explicit LoadRecordingRegistry(const QJsonValue& defaultConfig)
        : StoreFactory(*QThreadPool::globalInstance(), defaultConfig, PublicKey(), std::make_shared<StoragePolicy>(0))
    {
    }

    LoadResult load(const QString& path, QObject* parent) override
    {
        // Recorded before the base call, so a load that throws is recorded too: the rollback test
        // expects "2" although that child was never made.
        loaded.append(QFileInfo(path).fileName());
        return StoreFactory::load(path, parent);
    }

    QStringList loaded;
};

class ForestRegistryTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(_temp.path()).filePath(name); }

    QTemporaryDir _temp;
    LoadRecordingRegistry _registry{QJsonObject{{"type", "Forest"}}};
};

TEST_F(ForestRegistryTest, EveryCaseOfTheNameReachesTheForestFactory)
{
    // The later lookups compare addresses, so the three spellings must lead to one factory object,
    // not merely to equal ones.
    KeyValueFactory* forest = _registry.getFactory("forest");
    EXPECT_NE(dynamic_cast<ForestFactory*>(forest), nullptr);
    EXPECT_EQ(_registry.getFactory("Forest"), forest);
    EXPECT_EQ(_registry.getFactory("FOREST"), forest);
}

TEST_F(ForestRegistryTest, TheDefaultConfigurationMakesForestStores)
{
    _registry.create(path("store"));
    EXPECT_EQ(StoreFactory::getType(path("store")), "Forest");
    KeyValueFactory::LoadResult loaded = _registry.load(path("store"), nullptr);
    auto* store = dynamic_cast<ForestStore*>(std::get<1>(loaded).get());
    ASSERT_NE(store, nullptr);
    store->put(QByteArray(32, 'a'), "value", true).waitForFinished();
    EXPECT_EQ(store->keyCount().result(), 1);
    EXPECT_TRUE(QFileInfo::exists(path("store/forest")));
    // release() takes the store out of the result, and the delete ends it here, while its
    // directory still exists.
    delete std::get<1>(loaded).release();
}

TEST_F(ForestRegistryTest, AFailingPartitionChildRollsBackItsForestSiblings)
{
    TestSupport::LogCapture capture;
    // Children 0 and 1 are valid, the second in lower case; child 2 has an unknown type, so
    // creation fails after two stores have been made.
    const QJsonObject input{
        {"type", "Partition"},
        {"childCount", 3},
        {"children", QJsonArray{QJsonObject{{"type", "Forest"}}, QJsonObject{{"type", "forest"}},
                                QJsonObject{{"type", "Bogus"}}}},
    };
    try {
        _registry.create(path("partition"), input);
        FAIL() << "created";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Failed to create Partition store.");
        ASSERT_GE(e.event().frames().size(), 2);
        EXPECT_EQ(e.event().frames().at(1).description(), "Not a valid type of Store (Bogus)");
    }
    // The third child never existed; then the second and the first were
    // loaded, marked and destroyed, and with them went the directories.
    EXPECT_EQ(_registry.loaded, (QStringList{"2", "1", "0"}));
    // Three loads but one error: the rollback goes on to "1" and "0" after "2" has failed.
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to rollback path"));
    EXPECT_FALSE(QFileInfo::exists(path("partition")));
}

} // namespace

} // namespace ForestRegistryTestLocal
