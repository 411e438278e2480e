#pragma once

// The world of the realm client tests: a device, its realm and a stranger on
// real hubs of the in-process loopback network. The device holds a realm
// database on a temporary "realms" directory (its realms keep time by a
// hand-moved clock), the key sets the network stack would hold, an event
// log, the refresher (made by the test) and its realm client service on its
// protocol map. The realm answers through the realm tests' stand-in and
// pushes with it.
#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Pylvan/Realm/Support/RealmTesting.h"

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/ClientRefresher.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Support/Files.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>

namespace RealmClientWorld {

inline RPC::ProcedureIds deviceProcedures()
{
    RPC::ProcedureIds ids = RealmClientService::identifiers();
    const RPC::ProcedureIds lockIds = FileLockService::identifiers();
    ids.insert(lockIds.begin(), lockIds.end());
    return ids;
}

inline QJsonObject withPeers(QJsonObject config, const QList<PeerKey>& peers)
{
    QJsonArray list;
    for (const PeerKey& peer : peers)
        list.append(Realm::PersistentPeer(peer, "storage", "").toJson());
    config.insert("persistent_peers", list);
    return config;
}

inline QList<PeerKey> peerKeysOf(const QList<Realm::PersistentPeer>& peers)
{
    QList<PeerKey> keys;
    for (const Realm::PersistentPeer& peer : peers)
        keys.append(peer.peerKey);
    return keys;
}

class Fixture : public ::testing::Test {
protected:
    using Node = FileLockTesting::LoopbackNode;

    Fixture()
    {
        Cryptography::init();
        for (Node* one : {&device, &realmNode, &stranger})
            for (Node* two : {&device, &realmNode, &stranger})
                if (one != two)
                    one->meet(*two);
    }
    ~Fixture() override
    {
        if (service)
            service->stop();
        realmSide.release();
        pool.waitForDone();
        refresher.reset();
        service.reset();
        database.reset();
        HubDevices::drainEvents();
    }

    PeerKey realmKey() const { return realmNode.peer(); }
    QString realmDir(const PeerKey& key) const { return QDir(temp.filePath("realms")).filePath(key.encodeBase64()); }
    QByteArray fileOf(const PeerKey& key, const QString& name) const
    {
        return TestSupport::readFile(QDir(realmDir(key)).filePath(name));
    }
    QJsonObject jsonFileOf(const PeerKey& key, const QString& name) const
    {
        return QJsonDocument::fromJson(fileOf(key, name)).object();
    }

    // A realm directory as a registration left it.
    void writeRealm(const PeerKey& key, const QJsonObject& config, const QJsonObject& user = RealmTesting::userJson())
    {
        RealmTesting::writeRealmFiles(realmDir(key), config, user);
    }

    // The realm database as the daemon opens it, with the service exposed on
    // the device's map (a map keeps its first handlers: once per test).
    Realm::Database& open()
    {
        database = std::make_unique<Realm::Database>(QDir(temp.filePath("realms")), device.hub(),
                                                     device.hub().certificates(), network, routers, keys,
                                                     QStringLiteral("http://127.0.0.1:1"), std::nullopt, std::nullopt,
                                                     nullptr, std::nullopt, clock);
        service = std::make_unique<Realm::ClientRPCServer>(*database, routers, keys, eventLog);
        service->expose(device.device.map);
        return *database;
    }
    Realm::ClientRefresher& startRefresher()
    {
        refresher = std::make_unique<Realm::ClientRefresher>(device.hub(), *database, routers, keys, eventLog,
                                                             nullptr, clock);
        QObject::connect(refresher.get(), &Realm::ClientRefresher::realmUpdated,
                         [this](const PeerKey& key) { updated.append(key); });
        return *refresher;
    }
    Realm::Realm& realmOf(const PeerKey& key) { return database->realm(key)->get(); }

    bool connectedTo(Node& node) { return pumpUntil([&] { return device.hub().isConnectedTo(node.peer()); }); }

    // The outcome of a call: its failure's message, empty on success.
    template <typename T>
    QString settled(QFuture<T> future)
    {
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return TestSupport::failureOf(future);
    }

    // The events of the log with the message as their first frame.
    QList<EventLog::Event> eventsStartingWith(const QString& message) const
    {
        QList<EventLog::Event> found;
        for (const auto& entry : eventLog.events()) {
            const QList<EventLog::Frame> frames = entry.second.frames();
            if (!frames.isEmpty() && frames.first().description() == message)
                found.append(entry.second);
        }
        return found;
    }

    // Every event's first frame, for a failure's message.
    QString eventTexts() const
    {
        QStringList texts;
        for (const auto& entry : eventLog.events())
            texts.append(entry.second.frames().isEmpty() ? QString() : entry.second.frames().first().description());
        return texts.join(QStringLiteral(" | "));
    }

    bool keySetsHold(const PeerKey& key) const
    {
        const bool kept = keys.contains(key);
        EXPECT_EQ(routers.routers().contains(key), kept) << "the two key sets disagree";
        return kept;
    }

    QTemporaryDir temp;
    QThreadPool pool;
    Node device{pool, deviceProcedures()};
    Node realmNode{pool, FileLockTesting::realmProcedures()};
    Node stranger{pool, {TestCertificates::id(9)}};
    RealmTesting::RealmServerStandIn realmSide{realmNode.device.map};
    ManualRealmClock clock;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    PylvanEventLog eventLog;
    std::unique_ptr<Realm::Database> database;
    std::unique_ptr<Realm::ClientRPCServer> service;
    std::unique_ptr<Realm::ClientRefresher> refresher;
    QList<PeerKey> updated;
};

} // namespace RealmClientWorld
