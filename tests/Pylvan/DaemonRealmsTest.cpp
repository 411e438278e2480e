// The real daemon loads the realms of its jail's "realms" directory at
// start-up; a realm directory whose "config.json" was broken by hand ends
// the start-up with exit code 1 and the loader's message.
#include "Daemon.h"

#include "Pylvan/Realm/Support/RealmTesting.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace DaemonRealmsTestLocal {

namespace {

using DaemonSupport::Node;

class DaemonRealmsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        DaemonSupport::configureJail(jail(), {{"Peer/BroadCaster", false}});
    }

    QString jail() const { return _dir.filePath("jail"); }
    QString realmDir(const PeerKey& key) const { return jail() + "/realms/" + key.encodeBase64(); }

    QTemporaryDir _dir;
};

TEST_F(DaemonRealmsTest, StartsWithAPreparedRealmDirectory)
{
    const PeerKey key = RealmTesting::newPeer();
    RealmTesting::writeRealmFiles(realmDir(key), RealmTesting::configJson(key), RealmTesting::userJson());
    Node node(jail());
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    EXPECT_TRUE(node.log().contains(("Realm \"" + key.encodeBase64() + "\" loaded").toUtf8())) << node.log().toStdString();
    DaemonSupport::expectCleanEnd(node.stop());
    // Nothing was written into it, and nothing else made.
    QStringList files = QDir(realmDir(key)).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"config.json", "current_user.json"}));
}

TEST_F(DaemonRealmsTest, AHandBrokenConfigEndsTheStartUp)
{
    const PeerKey key = RealmTesting::newPeer();
    RealmTesting::writeRealmFiles(realmDir(key), RealmTesting::configJson(key), RealmTesting::userJson());
    QFile config(realmDir(key) + "/config.json");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("{\"name\": \"Acme\", \"peer_key\": ");
    config.close();

    Node node(jail());
    node.daemon.start();
    const TestSupport::ChildResult result = node.daemon.wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Failed to parse client config: ")) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains("Peer exchanger"));
}

} // namespace

} // namespace DaemonRealmsTestLocal
