/*
 * Checks the index that finds a project's uuid from the hash one peer uses for it towards another.
 * Each look-up passes a callback that lists the uuids, and the tests count its calls: a call means
 * a pair's map was built, no call means a kept map answered. The first test covers hits, misses
 * and clear(), the second the limit on kept pairs.
 */
#include "Pylvan/ProjectDatabase/NetworkHashIndex.h"

#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

namespace NetworkHashIndexTestLocal {

namespace {

// 16 bytes that differ only in the last, so distinct small numbers give distinct uuids.
QByteArray uuidOf(int i)
{
    return QByteArray(15, char('u')) + char(i);
}

} // namespace

TEST(NetworkHashIndexTest, FindsEachUuidByItsPairsHashWalkingTheUuidsOncePerPair)
{
    Cryptography::init();
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    std::vector<QByteArray> uuids;
    for (int i = 0; i < 50; ++i)
        uuids.push_back(uuidOf(i));
    int walks = 0;
    // Captures the vector by reference, so a uuid added later is seen by the next walk.
    const auto all = [&] {
        ++walks;
        return uuids;
    };
    NetworkHashIndex index;
    for (const QByteArray& uuid : uuids) {
        EXPECT_EQ(index.find(a, b, NetworkUuidHash::hash(a, b, uuid), all), uuid);
        // The other direction names it by another hash.
        EXPECT_EQ(index.find(b, a, NetworkUuidHash::hash(a, b, uuid), all), std::nullopt);
        EXPECT_EQ(index.find(b, a, NetworkUuidHash::hash(b, a, uuid), all), uuid);
    }
    // 150 look-ups, two walks: one for (a, b) and one for (b, a). Misses cause no further walk.
    EXPECT_EQ(walks, 2);
    EXPECT_EQ(index.find(a, b, QByteArray(32, 'x'), all), std::nullopt);
    // The first 16 bytes of a valid hash must not match; only the whole hash counts.
    EXPECT_EQ(index.find(a, b, NetworkUuidHash::hash(a, b, uuids[0]).left(16), all), std::nullopt);
    EXPECT_EQ(walks, 2);

    // A project added: after clear() the pair's map is made again.
    uuids.push_back(uuidOf(99));
    index.clear();
    EXPECT_EQ(index.find(a, b, NetworkUuidHash::hash(a, b, uuidOf(99)), all), uuidOf(99));
    EXPECT_EQ(walks, 3);
}

TEST(NetworkHashIndexTest, KeepsAtMostItsPairsTheLeastRecentlyUsedGoingFirst)
{
    Cryptography::init();
    const PeerKey self = PrivateKey::random().publicKey();
    const std::vector<QByteArray> uuids{uuidOf(1), uuidOf(2)};
    int walks = 0;
    const auto all = [&] {
        ++walks;
        return uuids;
    };
    NetworkHashIndex index(3);
    std::vector<PeerKey> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(PrivateKey::random().publicKey());
        index.find(senders.back(), self, NetworkUuidHash::hash(senders.back(), self, uuidOf(1)), all);
    }
    // The first is used again, so the second is the least recently used.
    index.find(senders[0], self, NetworkUuidHash::hash(senders[0], self, uuidOf(2)), all);
    EXPECT_EQ(walks, 3);
    // A fourth pair in an index for three. Even a look-up that finds nothing takes a place, here
    // that of senders[1].
    const PeerKey stranger = PrivateKey::random().publicKey();
    EXPECT_EQ(index.find(stranger, self, QByteArray(32, 's'), all), std::nullopt);
    EXPECT_EQ(index.pairs(), 3u);
    EXPECT_EQ(walks, 4);
    index.find(senders[0], self, NetworkUuidHash::hash(senders[0], self, uuidOf(1)), all);
    index.find(senders[2], self, NetworkUuidHash::hash(senders[2], self, uuidOf(1)), all);
    EXPECT_EQ(walks, 4);
    // The evicted pair still gets the right answer, at the cost of one more walk.
    EXPECT_EQ(index.find(senders[1], self, NetworkUuidHash::hash(senders[1], self, uuidOf(1)), all), uuidOf(1));
    EXPECT_EQ(walks, 5);
}

} // namespace NetworkHashIndexTestLocal
