// Leases for requests in flight: the per-peer share of the limit, the turn
// taking between peers and what a removed peer's leases do.
#include "Pylvan/Download/FlowControl.h"

#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace FlowControlTestLocal {

namespace {

// Keys in ascending order.
std::vector<PeerKey> sortedPeers(int count)
{
    std::vector<PeerKey> peers;
    for (int i = 0; i < count; ++i)
        peers.push_back(PeerKey(PrivateKey::random().publicKey()));
    std::sort(peers.begin(), peers.end());
    return peers;
}

// Takes leases with next() until none is left.
std::vector<FlowControl::Lease> drain(FlowControl& flow)
{
    std::vector<FlowControl::Lease> leases;
    while (std::optional<FlowControl::Lease> lease = flow.next())
        leases.push_back(std::move(*lease));
    return leases;
}

} // namespace

TEST(FlowControl, onePeerTakesTheWholeLimitThenWaitsForARelease)
{
    const PeerKey peer = sortedPeers(1).front();
    FlowControl flow(16);
    EXPECT_FALSE(flow.next()) << "no peer, no lease";
    flow.addPeer(peer);
    std::vector<FlowControl::Lease> leases = drain(flow);
    ASSERT_EQ(leases.size(), 16u);
    EXPECT_EQ(flow.getQueuedDownloads().at(peer), 16u);
    EXPECT_FALSE(flow.next(peer));

    leases.pop_back();
    EXPECT_EQ(flow.getQueuedDownloads().at(peer), 15u);
    std::optional<FlowControl::Lease> again = flow.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->peer(), peer);
    EXPECT_FALSE(flow.next());
}

TEST(FlowControl, peersTakeTurnsInKeyOrderAndAFullPeerIsSkipped)
{
    const std::vector<PeerKey> peers = sortedPeers(2);
    FlowControl flow(16);
    // Added in reverse: the turn follows key order, not arrival.
    flow.addPeer(peers[1]);
    flow.addPeer(peers[0]);
    std::vector<FlowControl::Lease> leases;
    for (int i = 0; i < 4; ++i) {
        std::optional<FlowControl::Lease> lease = flow.next();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->peer(), peers[std::size_t(i % 2)]) << "lease " << i;
        leases.push_back(std::move(*lease));
    }

    // A lease on a named peer does not move the turn: after B comes A again
    // (had next(A) moved it, B would come).
    std::optional<FlowControl::Lease> onA = flow.next(peers[0]);
    ASSERT_TRUE(onA);
    std::optional<FlowControl::Lease> next = flow.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->peer(), peers[0]);

    // With a limit of 4, two each: A filled by name, every further lease goes
    // to B, then none.
    FlowControl full(4);
    full.addPeer(peers[0]);
    full.addPeer(peers[1]);
    std::vector<FlowControl::Lease> onFirst;
    while (std::optional<FlowControl::Lease> lease = full.next(peers[0]))
        onFirst.push_back(std::move(*lease));
    EXPECT_EQ(onFirst.size(), 2u);
    std::vector<FlowControl::Lease> rest = drain(full);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].peer(), peers[1]);
    EXPECT_EQ(rest[1].peer(), peers[1]);
    EXPECT_FALSE(full.next(PeerKey(PrivateKey::random().publicKey()))) << "an unknown peer has no bucket";
}

TEST(FlowControl, theLimitIsSharedEvenlyRoundedUp)
{
    struct Case {
        unsigned long maxInFlight;
        int peers;
        std::size_t perPeer;
    };
    const Case cases[] = {{16, 1, 16}, {16, 2, 8}, {16, 3, 6}, {16, 5, 4}, {16, 16, 1}, {16, 20, 1}, {4, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxInFlight << " over " << c.peers << " peers");
        const std::vector<PeerKey> peers = sortedPeers(c.peers);
        FlowControl flow(16);
        for (const PeerKey& peer : peers)
            flow.addPeer(peer);
        flow.setMaxInFlight(c.maxInFlight);
        EXPECT_EQ(flow.maxLimitPerBucket(), c.perPeer);
        // Each peer ends up with exactly its share.
        std::vector<FlowControl::Lease> leases = drain(flow);
        EXPECT_EQ(leases.size(), c.perPeer * std::size_t(c.peers));
        for (const auto& bucket : flow.getQueuedDownloads())
            EXPECT_EQ(bucket.second, c.perPeer);
    }
}

TEST(FlowControl, aRemovedPeersLeasesChangeNothing)
{
    const std::vector<PeerKey> peers = sortedPeers(2);
    FlowControl flow(16);
    flow.addPeer(peers[0]);
    flow.addPeer(peers[1]);
    EXPECT_EQ(flow.maxLimitPerBucket(), 8u);
    std::vector<FlowControl::Lease> onA;
    for (int i = 0; i < 3; ++i)
        onA.push_back(std::move(*flow.next(peers[0])));
    std::optional<FlowControl::Lease> onB = flow.next(peers[1]);

    flow.removePeer(peers[0]);
    EXPECT_EQ(flow.maxLimitPerBucket(), 16u) << "one bucket left";
    flow.addPeer(peers[0]);
    EXPECT_EQ(flow.getQueuedDownloads().at(peers[0]), 0u) << "a peer added again starts at 0";
    onA.clear();
    EXPECT_EQ(flow.getQueuedDownloads().at(peers[0]), 0u) << "the old leases were not taken off the new bucket";
    EXPECT_EQ(flow.getQueuedDownloads().at(peers[1]), 1u);

    // A moved-from lease gives nothing back; the one it moved into does.
    FlowControl::Lease moved = std::move(*onB);
    onB.reset();
    EXPECT_EQ(flow.getQueuedDownloads().at(peers[1]), 1u);
    EXPECT_EQ(moved.peer(), peers[1]);
    { FlowControl::Lease gone = std::move(moved); }
    EXPECT_EQ(flow.getQueuedDownloads().at(peers[1]), 0u);
    EXPECT_TRUE(moved.peer().isNull());
}

} // namespace FlowControlTestLocal
