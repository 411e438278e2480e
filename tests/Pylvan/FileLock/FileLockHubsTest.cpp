// File locks between real hubs on the in-process loopback network: the
// device (a lock client and the file-lock service), a realm written here
// that records "FileLockService::Update" and answers as a realm does, and a
// stranger that is connected to the device but is not its realm.
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/ClientRPCServer.h"

#include "Support/LoopbackNode.h"
#include "Support/FileLockTesting.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThreadPool>

namespace FileLockHubsTestLocal {

using FileLock::Client;
using FileLock::Lock;
using FileLock::State;
using FileLockTesting::RealmStandIn;
using FileLockTesting::Signal;
using FileLockTesting::SignalRecorder;
using Loopback::Interval;
using TestSupport::failureOf;

namespace {

using Node = FileLockTesting::LoopbackNode;
using FileLockTesting::realmProcedures;

struct FileLockHubsTest : ::testing::Test {
    FileLockHubsTest()
    {
        for (Node* one : {&device, &realm, &stranger})
            for (Node* two : {&device, &realm, &stranger})
                if (one != two)
                    one->meet(*two);
        client = std::make_unique<Client>(device.hub(), realm.peer());
        recorder = std::make_unique<SignalRecorder>(*client);
        projects.add(project, client.get());
        server = std::make_unique<FileLock::ClientRPCServer>(projects);
        server->expose(device.device.map);
    }
    ~FileLockHubsTest() override
    {
        recorder.reset();
        client.reset();
        server.reset();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    // A pushed update from the node to the device; its answer or failure.
    std::pair<QJsonObject, QString> push(Node& from, const QJsonObject& request)
    {
        QFuture<QJsonObject> answer = from.hub().send<FileLockService::Update>(device.peer(), request);
        EXPECT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
        const QString failure = failureOf(answer);
        return {failure.isEmpty() ? answer.result() : QJsonObject(), failure};
    }
    Lock lockOf(const PeerKey& peer, const QString& path, State state = State::Locked) const
    {
        return Lock(peer, project, path, QDateTime::currentDateTimeUtc().addSecs(900), state);
    }

    QThreadPool pool;
    Node device{pool, FileLockService::identifiers()};
    Node realm{pool, realmProcedures()};
    Node stranger{pool, {TestCertificates::id(9)}};
    RealmStandIn realmSide{realm.device.map};
    FileLockTesting::ProjectRealmsDouble projects;
    QByteArray project = FileLockTesting::uuid('r');
    PeerKey other = FileLockTesting::newKey();
    std::unique_ptr<Client> client;
    std::unique_ptr<SignalRecorder> recorder;
    std::unique_ptr<FileLock::ClientRPCServer> server;
};

TEST_F(FileLockHubsTest, AcquireAtTheRealmAndPushesFromTheRealmOnly)
{
    // The client's lease makes the device dial its realm.
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));
    EXPECT_TRUE(device.hub().peerImplements(realm.peer(), "RealmService", RPC::Catalogue::identifiersOf("RealmService")));

    // Acquire: the realm sees the lock and "version": "1" and lists the own
    // lock and another device's. The answer holds a copy of the lock: calls
    // the client makes as it is destroyed reach the stand-in on the pool
    // after this body has ended.
    const Lock others = lockOf(other, "plan.txt");
    realmSide.answerWith([others](const QJsonObject& request) {
        QJsonObject own = request;
        own.remove("version");
        return QJsonObject{{"result", true}, {"locks", QJsonArray{own, others.toJson()}}};
    });
    QFuture<bool> granted = client->acquireLock(project, "plan.txt");
    ASSERT_TRUE(pumpUntil([&] { return granted.isFinished(); }));
    ASSERT_EQ(failureOf(granted), QString());
    EXPECT_TRUE(granted.result());
    ASSERT_EQ(realmSide.count(), 1);
    EXPECT_EQ(realmSide.callers().first(), device.peer());
    const QJsonObject request = realmSide.requests().first();
    EXPECT_EQ(request.value("version"), QJsonValue("1"));
    EXPECT_EQ(request.value("peer").toString(), device.peer().encodeBase64());
    EXPECT_EQ(request.value("uuid").toString(), toBase64Url(project));
    EXPECT_EQ(request.value("state"), QJsonValue(0));
    EXPECT_EQ(client->cache().size(), 2);
    EXPECT_EQ(recorder->seen(), (std::vector<Signal>{{"fileLocked", project, "plan.txt", other, realm.peer()}}));

    // A push with "version" as a number: an error answer.
    QJsonObject numbered = Client::message(lockOf(other, "notes.txt"));
    numbered["version"] = 1;
    EXPECT_EQ(push(realm, numbered).second, "Incorrect version");
    // A project the device does not hold: {}.
    QJsonObject elsewhere = Client::message(lockOf(other, "notes.txt"));
    elsewhere["uuid"] = toBase64Url(FileLockTesting::uuid('n'));
    EXPECT_EQ(push(realm, elsewhere), std::make_pair(QJsonObject(), QString()));
    EXPECT_EQ(client->cache().size(), 2);

    // The stranger's pushes change nothing.
    const std::vector<Packet::Lease> lease{stranger.hub().lease(device.peer())};
    ASSERT_TRUE(pumpUntil([&] { return stranger.hub().isConnectedTo(device.peer()); }));
    EXPECT_EQ(push(stranger, Client::message(lockOf(other, "notes.txt"))), std::make_pair(QJsonObject(), QString()));
    EXPECT_EQ(push(stranger, Client::message(lockOf(other, "plan.txt", State::Released))),
              std::make_pair(QJsonObject(), QString()));
    EXPECT_EQ(client->cache().size(), 2);
    EXPECT_EQ(recorder->count(), 1);

    // The realm's do.
    EXPECT_EQ(push(realm, Client::message(lockOf(other, "notes.txt"))), std::make_pair(QJsonObject(), QString()));
    EXPECT_EQ(push(realm, Client::message(lockOf(other, "plan.txt", State::Released))),
              std::make_pair(QJsonObject(), QString()));
    EXPECT_EQ(client->cache().size(), 2);
    EXPECT_TRUE(client->cache().find(lockOf(other, "notes.txt")));
    EXPECT_FALSE(client->cache().find(others));
    EXPECT_EQ(recorder->seen(), (std::vector<Signal>{{"fileLocked", project, "plan.txt", other, realm.peer()},
                                                     {"fileLocked", project, "notes.txt", other, realm.peer()},
                                                     {"fileReleased", project, "plan.txt", other, realm.peer()}}));

    // Releasing the own lock tells the realm.
    client->releaseLock(project, "plan.txt");
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count() == 2; }));
    EXPECT_EQ(realmSide.requests().last().value("state"), QJsonValue(1));
    EXPECT_EQ(client->cache().size(), 1);
}

} // namespace

} // namespace FileLockHubsTestLocal
