// The application object built in this process on a temporary data directory.
// Its network never includes the LAN broadcaster here.
#include "Pylvan/Realm/Support/DatabaseTesting.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/ClientRPCServer.h"
#include "Pylvan/FileLock/FileLockService.h"
#include "Pylvan/Pylvan.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Pylvan/WebShare/QuickShareServer.h"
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
#include <QtConcurrent>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace PylvanTestLocal {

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
    // The file-lock service finds the realm's lock client through the
    // project database.
    EXPECT_EQ(pylvan->projectRealms().lockClientOf(uuid), &projectRealm->get().fileLockClient());
    EXPECT_EQ(pylvan->projectRealms().lockClientOf(QByteArray(16, 'u')), nullptr);
}

// Without settings the realm client service and the file-lock service are
// served and announced; the refresher is built before the project database.
TEST_F(PylvanTest, ConstructionServesTheRealmClientAndFileLockServices)
{
    auto pylvan = make({});
    NetworkStack& stack = pylvan->networkStack();
    const RPC::ProcedureIds served = stack.protocols().identifiers();
    for (const RPC::ProcedureIds& ids : {RealmClientService::identifiers(), FileLockService::identifiers()})
        for (const RPC::ProcedureId& id : ids)
            EXPECT_EQ(served.count(id), 1u);
    int realmServices = 0, lockServices = 0;
    for (const NetworkStack::ServerPointer& server : stack.servers()) {
        realmServices += dynamic_cast<Realm::ClientRPCServer*>(server.get()) != nullptr;
        lockServices += dynamic_cast<FileLock::ClientRPCServer*>(server.get()) != nullptr;
        EXPECT_EQ(server->parent(), &stack);
    }
    EXPECT_EQ(realmServices, 1);
    EXPECT_EQ(lockServices, 1);
    EXPECT_EQ(&pylvan->realmClientService(), pylvan->networkStack().findChild<Realm::ClientRPCServer*>());
    const PeerKey own = pylvan->devicePublicKey();
    EXPECT_TRUE(pylvan->localHub().peerImplements(own, "RealmClientService", RealmClientService::identifiers()));
    EXPECT_TRUE(pylvan->localHub().peerImplements(own, "FileLockService", FileLockService::identifiers()));

    const QObjectList children = pylvan->children();
    const int refresher = children.indexOf(&pylvan->clientRefresher());
    const int projects = children.indexOf(&pylvan->projectDatabase());
    ASSERT_GE(refresher, 0);
    EXPECT_LT(refresher, projects);
}

// A realm's push waits on the RPC pool for the main thread, which is
// destroying the application: the push gives up, the destructor's wait for
// the pool ends, and the realm's files stay as they were.
TEST_F(PylvanTest, DestructionWhileARealmPushWaitsForTheMainThread)
{
    const PeerKey realm = PrivateKey::random().publicKey();
    RealmTesting::writeRealmFiles(_dir.filePath("realms/" + realm.encodeBase64()), RealmTesting::configJson(realm),
                                  RealmTesting::userJson());
    const QString userFile = _dir.filePath("realms/" + realm.encodeBase64() + "/current_user.json");
    const QByteArray before = TestSupport::readFile(userFile);
    auto pylvan = make({{"Networking/Default", false}});
    Realm::ClientRPCServer& service = pylvan->realmClientService();

    // What the push ends with outlives the application.
    struct Outcome {
        std::mutex mutex;
        QString failure = "<still running>";
    };
    const auto outcome = std::make_shared<Outcome>();
    QtConcurrent::run(&pylvan->networkStack().threadPool(), [&service, realm, outcome] {
        const QString failure =
            TestSupport::thrownMessage([&] { service.updateUser(realm, {{"email", "late@example.org"}}); });
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->failure = failure;
    });
    // No events run here: the push waits for the main thread.
    while (service.waitingChanges() == 0)
        std::this_thread::yield();
    pylvan.reset();
    {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        EXPECT_EQ(outcome->failure, "Shutting down, the change was not made");
    }
    drainEvents();
    EXPECT_EQ(TestSupport::readFile(userFile), before);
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

// Quick shares are served unless switched off: both procedures in the own
// certificate's filter, and a lease on the built-in service peer.
TEST_F(PylvanTest, QuickSharesAreServedUnlessSwitchedOff)
{
    const PeerKey servicePeer = QuickShareServer::servicePeerKey();
    EXPECT_TRUE(servicePeer.isValid());
    EXPECT_EQ(servicePeer.encodeBase64().size(), 43);
    struct Case {
        QMap<QString, QVariant> values;
        bool served;
    };
    const Case cases[] = {
        {{{"Networking/Default", "false"}}, true},
        {{{"Networking/Default", "false"}, {"WebShare/QuickShareService", false}}, false},
    };
    for (const Case& c : cases) {
        auto pylvan = make(c.values);
        const RPC::ProcedureIds served = pylvan->networkStack().protocols().identifiers();
        for (const RPC::ProcedureId& id : QuickShareService::identifiers())
            EXPECT_EQ(served.count(id), c.served ? 1u : 0u);
        EXPECT_EQ(pylvan->localHub().peerImplements(pylvan->devicePublicKey(), QuickShareService::name(),
                                                     QuickShareService::identifiers()),
                  c.served);
        EXPECT_EQ(pylvan->localHub().scoreboard()->wanted(servicePeer), c.served);
        int servers = 0;
        for (const NetworkStack::ServerPointer& server : pylvan->networkStack().servers())
            servers += dynamic_cast<QuickShareServer*>(server.get()) != nullptr;
        EXPECT_EQ(servers, c.served ? 1 : 0);
        pylvan.reset();
        drainEvents();
    }
}

} // namespace PylvanTestLocal
