#include "Pylvan/Realm/ClientConfig.h"

#include "Support/FakeHub.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>

namespace ClientConfigConcurrencyTestLocal {

// Configurations are copied and destroyed on pool threads while the hub's
// lease table changes on the main thread: the counts must come out exact,
// and the thread sanitizer must find nothing.
TEST(RealmClientConfigConcurrency, CopiesOnPoolThreadsWhileTheLeaseTableChanges)
{
    FakeHub hub;
    const PeerKey realm = PrivateKey::random().publicKey();
    QList<PeerKey> storage;
    QJsonArray peers;
    for (int i = 0; i < 4; ++i) {
        storage.append(PrivateKey::random().publicKey());
        peers.append(QJsonObject{{"peer_key", storage.last().encodeBase64()}, {"title", QString::number(i)}});
    }
    const QJsonObject json{{"name", "Acme"}, {"peer_key", realm.encodeBase64()}, {"persistent_peers", peers}};
    auto config = std::make_unique<Realm::ClientConfig>(hub, json);

    QThreadPool pool;
    pool.setMaxThreadCount(4);
    std::atomic<bool> stop{false};
    QList<QFuture<int>> workers;
    for (int w = 0; w < 4; ++w) {
        workers.append(QtConcurrent::run(&pool, [&, w] {
            int rounds = 0;
            while (!stop.load() || rounds < 50) {
                Realm::ClientConfig copy = *config;
                Realm::ClientConfig second = copy;
                second.persistentPeers.removeFirst();
                second.leases.pop_back();
                if (copy.persistentPeer(storage.at(w % storage.size()))->title != QString::number(w % 4))
                    return -1;
                ++rounds;
            }
            return rounds;
        }));
    }

    // The main thread takes and drops leases of its own on the same peers,
    // makes new configurations and watches the table.
    for (int i = 0; i < 200; ++i) {
        Packet::Lease lease = hub.lease(storage.at(i % storage.size()));
        Realm::ClientConfig another(hub, json);
        EXPECT_GE(hub.leaseCount(realm), 2);
        hub.setConnected(storage.at(i % storage.size()), i % 2 == 0);
        QCoreApplication::processEvents();
    }
    stop = true;
    for (QFuture<int>& worker : workers)
        EXPECT_GE(worker.result(), 50);

    EXPECT_EQ(hub.leaseCount(realm), 1);
    for (const PeerKey& peer : storage)
        EXPECT_EQ(hub.leaseCount(peer), 1);
    config.reset();
    EXPECT_EQ(hub.leaseCount(realm), 0);
    for (const PeerKey& peer : storage)
        EXPECT_EQ(hub.leaseCount(peer), 0);
}

} // namespace ClientConfigConcurrencyTestLocal
