// The certificate database from many threads at once; this test carries its
// weight under ThreadSanitizer.
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/CertificateDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace CertificateDatabaseConcurrencyTestLocal {

namespace {

using TestCertificates::id;
using TestCertificates::make;

// Eight threads run 200 rounds each of four kinds of work on one database: storing, asking for the
// peers of a service, asking about one peer while adding wishes, and questioning one shared cached
// certificate. What the database holds in between depends on timing, so the exact checks on it
// wait until the threads are joined.
TEST(CertificateDatabaseConcurrency, eightThreadsMixStoresAndServiceQuestions)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    constexpr int keyCount = 24;
    constexpr int versions = 3;
    // Room for fewer than all keys, so that dropping runs as well; the
    // first two keys are kept.
    CertificateDatabase database(nullptr, 16);
    std::vector<PrivateKey> keys;
    std::vector<PeerCertificate> certificates;
    for (int k = 0; k < keyCount; ++k) {
        keys.push_back(PrivateKey::random());
        for (int v = 0; v < versions; ++v) {
            const RPC::ProcedureIds served =
                k % 2 ? RPC::ProcedureIds{id(1), id(2)} : RPC::ProcedureIds{id(3)};
            // Versions 0, 1 and 2 get a freshness 3, 2 and 1 seconds before now, so none comes
            // from the future. Version v of key k lies at index 3 * k + v.
            certificates.push_back(make(keys.back(), now.addSecs(v - versions), served));
        }
    }
    const PeerKey first = keys[0].publicKey();
    const PeerKey second = keys[1].publicKey();
    database.pin(first);
    database.setRetention([second](const PeerKey& key) { return key == second; });
    std::atomic<int> announced{0};
    // Without a receiver object the lambda runs directly on the storing thread, hence the atomic
    // counter.
    QObject::connect(&database, &CertificateDatabase::certificateUpdated,
                     [&](const PeerCertificate&, PeerCertificate) { ++announced; });

    // The key must be stored first, because getCachedCertificate throws for an absent one.
    ASSERT_TRUE(database.addCertificate(certificates[1], false));
    const CachedPeerCertificate shared = database.getCachedCertificate(first);

    constexpr int threadCount = 8;
    constexpr int rounds = 200;
    std::atomic<int> stored{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Thread 1 in round 3 picks (7919 + 93) % 72 = 20, the third version of key 6, and
                // offers it for storing because (1 + 3) % 4 is 0.
                const std::size_t pick = std::size_t((t * 7919 + i * 31) % int(certificates.size()));
                switch ((t + i) % 4) {
                case 0:
                    if (database.addCertificate(certificates[pick], false))
                        ++stored;
                    break;
                case 1: {
                    const Set<PeerKey> peers = database.peersImplementing(
                        QStringLiteral("Service%1").arg(i % 3), i % 3 == 2 ? RPC::ProcedureIds{id(3)}
                                                                            : RPC::ProcedureIds{id(1), id(2)});
                    EXPECT_LE(peers.size(), keyCount);
                    break;
                }
                case 2:
                    database.peerImplements(keys[pick % keyCount].publicKey(), QStringLiteral("Service%1").arg(i % 3),
                                            {id(1), id(2)});
                    database.addWantedKey(keys[(pick + 1) % keyCount].publicKey());
                    break;
                default:
                    // Key 0 serves only id(3). The two name families keep each name tied to one
                    // set, since the first answer under a name sticks whichever thread asks first.
                    EXPECT_FALSE(shared.implements(QStringLiteral("Service%1").arg(i % 5), {id(1), id(2)}));
                    EXPECT_TRUE(shared.implements(QStringLiteral("Own%1").arg(i % 5), {id(3)}));
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Counting starts at 1 for the store made before the threads; there must be one announcement
    // per successful store however the threads interleave.
    EXPECT_EQ(announced.load(), stored.load());
    EXPECT_LE(database.peers().size(), 16);
    EXPECT_TRUE(database.peers().contains(first));
    EXPECT_TRUE(database.peerImplements(first, "Own", {id(3)}));
}

} // namespace

} // namespace CertificateDatabaseConcurrencyTestLocal
