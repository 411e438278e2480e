// The real daemon joins the stand-in realm server as a persistent peer
// through its command API, in the stand-in's network namespace: the realm's
// changes reach the daemon's "config.json", the realm reads its event log,
// a killed daemon comes back with its realm and no new registration, and a
// second daemon ends up listed beside the first.
#include "Daemon.h"
#include "RealmStandIn.h"

#include "Pylvan/CommandServer/DaemonShell.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

namespace DaemonRealmStandInTestLocal {

namespace {

using DaemonSupport::Node;

const QString standInApiPassword = QStringLiteral("realm pw");
// The command API ports of the first and second daemon in the namespace.
constexpr quint16 standInApiPorts[2] = {18443, 18444};

bool pollFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

class DaemonRealmStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = DaemonSupport::RealmStandIn::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(realm.start(_dir.filePath("realm"))) << realm.output().toStdString();
    }
    void TearDown() override
    {
        for (auto& node : nodes) {
            if (node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
        nodes.clear();
        EXPECT_EQ(realm.stop(), 0) << realm.output().toStdString();
    }

    // A daemon in the stand-in's namespace with its command API on, started.
    Node& startNode(const QString& name)
    {
        const quint16 port = name == "a" ? standInApiPorts[0] : standInApiPorts[1];
        auto node = std::make_unique<Node>(_dir.filePath(name));
        node->configure({{"CommandServer/Enabled", true},
                         {"CommandServer/password", standInApiPassword},
                         {"CommandServer/Port", port},
                         {"Peer/BroadCaster", false}});
        node->daemon.joinNamespaceOf(realm.pid());
        EXPECT_TRUE(node->startUp()) << node->log().toStdString();
        nodes.push_back(std::move(node));
        return *nodes.back();
    }

    // PUT /realm/register with the stand-in's key and certificate; the HTTP
    // status.
    QString registerAtRealm(const Node& node)
    {
        const quint16 port = QFileInfo(node.jail).fileName() == "a" ? standInApiPorts[0] : standInApiPorts[1];
        const QString body = _dir.filePath("register-" + node.key() + ".json");
        QFile file(body);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"realm_key", realm.key()}, {"peer_certificate", realm.certificate()}})
                       .toJson(QJsonDocument::Compact));
        file.close();
        const QString answer = body + ".answer";
        const QByteArray status = ApiTest::shellOut(
            realm.pid(),
            QStringLiteral("curl -s -m 60 -u 'admin:%1' -X PUT -H 'Content-Type: application/json' "
                           "--data-binary '@%2' -o '%3' -w '%{http_code}' 'http://127.0.0.1:%4/realm/register'")
                .arg(standInApiPassword, body, answer)
                .arg(port));
        QFile answered(answer);
        if (status != "200" && answered.open(QIODevice::ReadOnly))
            return QString::fromUtf8(status + " " + answered.readAll());
        return QString::fromUtf8(status);
    }

    QString realmDir(const Node& node) const { return node.jail + "/realms/" + realm.key(); }
    QJsonObject configOf(const Node& node) const
    {
        QFile file(realmDir(node) + "/config.json");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QStringList persistentPeersOf(const Node& node) const
    {
        QStringList keys;
        for (const QJsonValue& peer : configOf(node).value("persistent_peers").toArray())
            keys << peer.toObject().value("peer_key").toString();
        keys.sort();
        return keys;
    }

    QTemporaryDir _dir;
    DaemonSupport::RealmStandIn realm;
    std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(DaemonRealmStandInTest, ADaemonRegisteredAsPersistentPeerFollowsTheRealmAndComesBackAfterAKill)
{
    Node& first = startNode("a");
    ASSERT_FALSE(first.key().isEmpty());
    const QString key = first.key();

    EXPECT_EQ(registerAtRealm(first).toStdString(), "200") << first.log().toStdString();
    EXPECT_TRUE(realm.waitForCalls("RegisterPersistentPeer", key, 1)) << realm.output().toStdString();
    EXPECT_EQ(realm.calls("RegisterPersistentPeer", key), 1);
    ASSERT_TRUE(QFileInfo::exists(realmDir(first) + "/config.json"));
    EXPECT_TRUE(QFileInfo::exists(realmDir(first) + "/current_user.json"));
    EXPECT_EQ(persistentPeersOf(first), QStringList{key});

    // The realm's changes reach the file.
    ASSERT_EQ(realm.command("name Stand-in Realm"), "ok");
    EXPECT_TRUE(pollFor([&] { return configOf(first).value("name") == "Stand-in Realm"; }))
        << QJsonDocument(configOf(first)).toJson().toStdString();
    const QString extra = PrivateKey::random().publicKey().encodeBase64();
    ASSERT_EQ(realm.command("add-peer " + extra + " Cellar"), "ok");
    QStringList both{key, extra};
    both.sort();
    EXPECT_TRUE(pollFor([&] { return persistentPeersOf(first) == both; }))
        << QJsonDocument(configOf(first)).toJson().toStdString();

    // Killed and started again: the realm loads from its directory and is
    // asked for the user once, without a second registration.
    const int asked = realm.calls("GetUser", key);
    first.daemon.kill(SIGKILL);
    first.daemon.wait(30000);
    Node& again = startNode("a");
    EXPECT_EQ(again.key(), key);
    EXPECT_TRUE(again.log().contains(("Realm \"" + realm.key() + "\" loaded").toUtf8()))
        << again.log().toStdString();
    EXPECT_TRUE(realm.waitForCalls("GetUser", key, asked + 1)) << realm.output().toStdString();
    QThread::msleep(500);
    EXPECT_EQ(realm.calls("GetUser", key), asked + 1);
    EXPECT_EQ(realm.calls("RegisterPersistentPeer", key), 1);
    EXPECT_EQ(configOf(again).value("name"), "Stand-in Realm");

    // The realm reads the daemon's event log, which holds the start-up's
    // refresh attempt now.
    const QString events = realm.command("event-log " + key, "event-log");
    ASSERT_TRUE(events.startsWith("event-log {")) << events.toStdString();
    const QJsonObject log = QJsonDocument::fromJson(events.mid(10).toUtf8()).object();
    EXPECT_FALSE(log.isEmpty()) << events.toStdString();
    // The killed one was ended by the signal; only the new one ends cleanly.
    nodes.erase(nodes.begin());
}

TEST_F(DaemonRealmStandInTest, TwoDaemonsRegisteredTheSameWayListEachOther)
{
    Node& first = startNode("a");
    EXPECT_EQ(registerAtRealm(first).toStdString(), "200") << first.log().toStdString();
    Node& second = startNode("b");
    EXPECT_EQ(registerAtRealm(second).toStdString(), "200") << second.log().toStdString();

    QStringList both{first.key(), second.key()};
    both.sort();
    EXPECT_TRUE(pollFor([&] { return persistentPeersOf(first) == both && persistentPeersOf(second) == both; }))
        << QJsonDocument(configOf(first)).toJson().toStdString() << "\n"
        << QJsonDocument(configOf(second)).toJson().toStdString();
    const QString devices = realm.command("devices", "devices ");
    EXPECT_TRUE(devices.contains(first.key()) && devices.contains(second.key())) << devices.toStdString();
}

} // namespace

} // namespace DaemonRealmStandInTestLocal
