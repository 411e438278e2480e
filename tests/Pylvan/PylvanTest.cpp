// The application object built in this process on a temporary data directory.
// Its network never includes the LAN broadcaster here.
#include "Pylvan/Realm/Support/DatabaseTesting.h"
#include "Support/LogCapture.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>

namespace {

class PylvanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }

    std::unique_ptr<Pylvan> make(const QMap<QString, QVariant>& values)
    {
        auto settings = Settings::fromQSettings(iniPath);
        settings->setValues(values);
        settings->setValue("Peer/BroadCaster", false);
        return std::make_unique<Pylvan>(deviceKey, QDir(_dir.path()), std::move(settings), false, "test", nullptr);
    }

    QTemporaryDir _dir;
    const QString iniPath = _dir.filePath("Pylvan.ini");
    const PrivateKey deviceKey = PrivateKey::random();
};

TEST_F(PylvanTest, BuildsTheTrustedKeysAndTheIdentityDatabaseFromTheSettings)
{
    const PublicKey configuredApiKey = PrivateKey::random().publicKey();
    TestSupport::LogCapture capture;
    auto pylvan = make({{"currentUserName", " Ann  Lee"},
                        {"TrustedServicePublicKeys/APIServerKey", configuredApiKey.encodeBase64()},
                        {"Networking/Default", "false"}});
    EXPECT_EQ(pylvan->trustedKeys().apiServerKey, configuredApiKey);
    EXPECT_TRUE(pylvan->trustedKeys().statisticsServiceKeys.isEmpty());

    const Identity own = pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey());
    EXPECT_EQ(own.name(), "Ann Lee");
    EXPECT_EQ(own.uuid(), deviceKey.publicKey().encode());
    EXPECT_TRUE(QFileInfo(_dir.filePath("identities")).isDir());
    EXPECT_EQ(capture.count(Severity::Error) + capture.count(Severity::Bug), 0);

    // The next start loads the same identity, reading it from the store once.
    pylvan.reset();
    pylvan = make({{"currentUserName", "Someone Else"}});
    EXPECT_EQ(pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey()), own);
    // The identity store is closed before the statistics collector, which
    // keeps the store's counts in the settings.
    pylvan.reset();
    EXPECT_EQ(QSettings(iniPath, QSettings::IniFormat).value("StatKvsIdentityGetCount").toLongLong(), 1);
}

// The realms of the data directory are loaded at construction, their keys
// handed to the network stack, and the project database is handed to the
// realm database before anything can deliver an invitation.
TEST_F(PylvanTest, LoadsTheRealmsAndHandsThemTheProjectDatabaseAtConstruction)
{
    const PrivateKey realmKey = PrivateKey::random();
    const PeerKey realm = realmKey.publicKey();
    const PeerKey storage = PrivateKey::random().publicKey();
    QJsonObject config = RealmTesting::configJson(realm);
    config.insert("persistent_peers", QJsonArray{Realm::PersistentPeer(storage, "storage", "").toJson()});
    RealmTesting::writeRealmFiles(_dir.filePath("realms/" + realm.encodeBase64()), config, RealmTesting::userJson());

    TestSupport::LogCapture capture;
    auto pylvan = make({{"Networking/Default", false}});
    ASSERT_TRUE(pylvan->realmDatabase().realm(realm));
    for (const PeerKey& key : {realm, storage}) {
        EXPECT_TRUE(pylvan->networkStack().persistentPeerKeys().contains(key));
        EXPECT_TRUE(pylvan->networkStack().wantedRouters().routers().contains(key));
    }

    // Right after construction: the invitations go to the project database
    // (this one names another realm and is skipped there).
    DatabaseTesting::Inviter inviter;
    const QByteArray uuid(16, 'i');
    const auto invited = inviter.inviteDevice(pylvan->devicePublicKey(), uuid);
    pylvan->realmDatabase().addInvitationsToDb(
        "code", realm,
        DatabaseTesting::invitationJson("code", realmKey,
                                        {DatabaseTesting::pendingBytes(invited, PrivateKey::random().publicKey())}));
    EXPECT_FALSE(capture.contains(Severity::Bug, "No ProjectDatabase set"));
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to create Project from encrypted invitation."));

    bool started = false;
    QObject::connect(pylvan.get(), &Pylvan::started, [&] { started = true; });
    pylvan->start();
    ASSERT_TRUE(pumpUntil([&] { return started; }));
    pylvan->realmDatabase().addInvitationsToDb(
        "code", realm, DatabaseTesting::invitationJson("code", realmKey, {DatabaseTesting::pendingBytes(invited, realm)}));
    ASSERT_TRUE(pumpUntil([&] { return pylvan->projectDatabase().projectDescriptorByUuid(uuid) != nullptr; }));
    const auto projectRealm = pylvan->projectDatabase().projectDescriptorByUuid(uuid)->realm();
    ASSERT_TRUE(projectRealm);
    EXPECT_EQ(&projectRealm->get(), &pylvan->realmDatabase().realm(realm)->get());
}

TEST_F(PylvanTest, TheNetworkComesUpOnceAfterStart)
{
    auto pylvan = make({{"Networking/Default", false}, {"Tcp/Sockets", true}});
    EXPECT_EQ(pylvan->devicePublicKey(), deviceKey.publicKey());
    EXPECT_EQ(pylvan->devicePublicKey(), pylvan->localHub().peerKey());
    EXPECT_EQ(pylvan->latencyTable(), nullptr);
    // Built: no listener, an own certificate without addresses.
    EXPECT_TRUE(pylvan->localHub().listeners().empty());
    const PeerCertificate built = pylvan->localHub().certificates().getCertificate(pylvan->devicePublicKey());
    ASSERT_NE(built, PeerCertificate());
    EXPECT_TRUE(built.addresses().isEmpty());
    // The own certificate is the one known; nobody is connected.
    const QString readable = pylvan->statistics().getReadableStatistics(QString());
    EXPECT_TRUE(readable.contains("networking.peers.count 1\n")) << qPrintable(readable);
    EXPECT_TRUE(readable.contains("networking.peers.connected.count 0\n")) << qPrintable(readable);

    int started = 0;
    QObject::connect(pylvan.get(), &Pylvan::started, [&] { ++started; });
    pylvan->start();
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(pumpUntil([&] { return started == 1; }));
    EXPECT_TRUE(pylvan->isStarted());
    ASSERT_EQ(pylvan->localHub().listeners().size(), 1u);
    EXPECT_FALSE(pylvan->localHub().certificates().getCertificate(pylvan->devicePublicKey()).addresses().isEmpty());
    EXPECT_TRUE(pylvan->settings().contains("Tcp/ListenerPort"));

    // A later load and a second start change nothing.
    TestSupport::LogCapture capture;
    pylvan->loaded({});
    pylvan->onStart();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(pylvan->localHub().listeners().size(), 1u);
    EXPECT_TRUE(capture.contains(Severity::Bug, "Already started."));
}

TEST_F(PylvanTest, LatencyTableOnlyWhenAsked)
{
    auto pylvan = make({{"Networking/Default", false}, {"Peer/Latency", true}});
    EXPECT_NE(pylvan->latencyTable(), nullptr);
}

TEST_F(PylvanTest, NetworkThatCannotComeUpIsReported)
{
    auto pylvan = make({{"Networking/Default", false}, {"Networking/NameKey", "not a key"}});
    QString failure;
    bool started = false;
    QObject::connect(pylvan.get(), &Pylvan::startFailed, [&](const QString& message) { failure = message; });
    QObject::connect(pylvan.get(), &Pylvan::started, [&] { started = true; });
    pylvan->start();
    ASSERT_TRUE(pumpUntil([&] { return !failure.isEmpty(); }));
    EXPECT_FALSE(started);
    EXPECT_FALSE(pylvan->isStarted());
}

// A device calls the node's peer exchange, served on the node's RPC pool,
// without pause; the node goes while calls run. Its destructor waits for the
// running handlers before any service goes (ThreadSanitizer checks the order).
TEST_F(PylvanTest, DestructionWaitsForRequestHandlersOnThePool)
{
    auto pylvan = make({{"Networking/Default", false},
                        {"Tcp/Sockets", true},
                        {"Tcp/ListenerHostname", "127.0.0.1"},
                        {"Peer/Exchanger", true}});
    bool started = false;
    QObject::connect(pylvan.get(), &Pylvan::started, [&] { started = true; });
    pylvan->start();
    ASSERT_TRUE(pumpUntil([&] { return started; }));
    const PeerKey nodeKey = pylvan->devicePublicKey();

    auto clientSettings = Settings::fromMap({{"Networking/Default", false}, {"Tcp/Sockets", true}});
    QTemporaryDir clientDir;
    auto client = std::make_unique<NetworkStack>(PrivateKey::random());
    client->loadConfig(*clientSettings, QDir(clientDir.path()));
    client->hub.certificates().addCertificate(pylvan->localHub().certificates().getCertificate(nodeKey), false);
    const Packet::Lease lease = client->hub.lease(nodeKey);
    ASSERT_TRUE(pumpUntil([&] { return client->hub.connectedPeers(false).contains(nodeKey); }));

    std::atomic<int> answered{0};
    QList<QFuture<ExchangeResponse>> futures;
    const PeerCertificateRequest request(Set<QByteArray>{nodeKey.encode()});
    const auto send = [&] {
        for (int i = 0; i < 20; ++i)
            futures << client->hub.send<PeerExchanger::GetPeerCertificate>(nodeKey, request);
    };
    send();
    ASSERT_TRUE(pumpUntil([&] {
        int finished = 0;
        for (const auto& future : futures)
            finished += future.isFinished() && future.resultCount() > 0;
        answered = finished;
        return finished >= 5;
    }));
    send();
    // Let some of the new calls reach the node's pool, then take it down.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    pylvan.reset();
    EXPECT_GE(answered.load(), 5);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& future : futures) {
            if (!future.isFinished())
                return false;
        }
        return true;
    }));
    client.reset();
    drainEvents();
}

} // namespace

TEST_F(PylvanTest, StatisticsAreServedUnlessCollectionIsOff)
{
    const RPC::ProcedureId getStatistics = RPC::procedureId(RPC::Catalogue::StatisticsService::GetStatisticsId);
    struct Case {
        QMap<QString, QVariant> values;
        bool served;
    };
    const Case cases[] = {
        {{{"Networking/Default", "false"}}, true},
        {{{"Networking/Default", "false"}, {"StatisticsCollection", false}}, false},
    };
    for (const Case& c : cases) {
        auto pylvan = make(c.values);
        EXPECT_EQ(pylvan->networkStack().protocols().identifiers().count(getStatistics) == 1, c.served);
    }
}
