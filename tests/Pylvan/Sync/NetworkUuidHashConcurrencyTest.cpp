// Eight threads hash overlapping inputs through the one process-wide cache
// at once: every thread gets the bytes a lone caller gets, and the cache
// stays within its bound. Run under ThreadSanitizer too.
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/NetworkUuidHashCache.h"

#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace NetworkUuidHashConcurrencyTestLocal {

TEST(NetworkUuidHashConcurrency, EightThreadsShareTheCache)
{
    constexpr int threads = 8;
    constexpr int projects = 64;
    constexpr int rounds = 6;
    std::vector<PeerKey> devices;
    for (int i = 0; i < 4; ++i)
        devices.push_back(PrivateKey::random().publicKey());
    std::vector<QByteArray> uuids;
    for (int i = 0; i < projects; ++i)
        uuids.push_back(QByteArray(15, char(i)) + 'c');

    // What one thread alone computes, before the others start.
    std::vector<QByteArray> expected;
    for (int p = 0; p < projects; ++p)
        expected.push_back(NetworkUuidHash::hash(devices[p % 4], devices[(p + 1) % 4], uuids[p]));

    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < projects; ++i) {
                    // Each thread starts at another project, so that hits,
                    // misses and insertions of the same inputs interleave.
                    const int p = (i + t * 7) % projects;
                    const NetworkUuidHash pair(devices[p % 4], devices[(p + 1) % 4], uuids[p]);
                    if (pair.hashForSend() != expected[p])
                        ++mismatches;
                    if (!NetworkUuidHash(devices[(p + 1) % 4], devices[p % 4], uuids[p])
                             .validHashForReceive(pair.hashForSend()))
                        ++mismatches;
                    // Fresh inputs keep the cache inserting and evicting.
                    NetworkUuidHash::hash(devices[t % 4], devices[(t + round) % 4],
                                          QByteArray::number(t * 100000 + round * 1000 + i));
                }
            }
        });
    }
    go = true;
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(NetworkUuidHash::cache().size(), NetworkUuidHash::cacheCapacity);
}

} // namespace NetworkUuidHashConcurrencyTestLocal
