/*
 * Checks the common parts of the packet layer on fakes, without sockets: leases, connection
 * attempts, the hub's state queries and the defaults of a connection. A lease counts for its peer
 * on the hub's scoreboard; the first one for a peer makes the hub connect, and after the last one
 * the peer is no longer wanted, without a disconnect call. Hub, scoreboard and leases may go in
 * different orders, and several tests destroy them in an unusual one on purpose. An attempt
 * reports its outcome through signals, and destroying it while pending counts as a failure.
 */
#include "Support/FakeCandidate.h"
#include "Support/FakeHub.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/PacketState.h"

#include <gtest/gtest.h>

#include <QHash>

#include <map>
#include <optional>
#include <vector>

namespace PacketLayerTestLocal {

namespace {

PeerKey randomPeer() { return PrivateKey::random().publicKey(); }

// One step on the leases of devices A and B, and what must hold after it.
struct LeaseStep {
    const char* what;
    char device;     // 'A' or 'B'
    int change;      // +1: take a lease, -1: drop the latest one
    int connectsA;   // the hub's connect calls for A so far
    int connectsB;
    bool wantedA;
    bool wantedB;
};

TEST(PacketLease, countsPerDeviceAndCallsTheHubOnlyForTheFirst)
{
    FakeHub hub;
    const PeerKey a = randomPeer();
    const PeerKey b = randomPeer();
    std::map<char, std::vector<Packet::Lease>> held;

    // The steps build on each other and the connect calls are totals. A goes up to three leases
    // with one call and back to none; the next lease is a first one again and brings the total to
    // 2.
    const std::vector<LeaseStep> steps = {
        {"first lease on A connects", 'A', +1, 1, 0, true, false},
        {"second lease on A does nothing", 'A', +1, 1, 0, true, false},
        {"third lease on A does nothing", 'A', +1, 1, 0, true, false},
        {"first lease on B connects B only", 'B', +1, 1, 1, true, true},
        {"A still wanted with two left", 'A', -1, 1, 1, true, true},
        {"A still wanted with one left", 'A', -1, 1, 1, true, true},
        {"last lease on A gone: not wanted, no call", 'A', -1, 1, 1, false, true},
        {"a new first lease on A connects again", 'A', +1, 2, 1, true, true},
        {"last lease on B gone", 'B', -1, 2, 1, true, false},
        {"last lease on A gone again", 'A', -1, 2, 1, false, false},
    };
    for (const LeaseStep& step : steps) {
        SCOPED_TRACE(step.what);
        const PeerKey& device = step.device == 'A' ? a : b;
        std::vector<Packet::Lease>& leases = held[step.device];
        if (step.change > 0)
            leases.push_back(hub.lease(device));
        else
            leases.pop_back();
        // Both devices are checked after each step, so a lease on one that disturbs the other is
        // noticed at once.
        EXPECT_EQ(hub.connectCalls(a), step.connectsA);
        EXPECT_EQ(hub.connectCalls(b), step.connectsB);
        EXPECT_EQ(hub.scoreboard()->wanted(a), step.wantedA);
        EXPECT_EQ(hub.scoreboard()->wanted(b), step.wantedB);
    }
    EXPECT_EQ(hub.disconnectCalls(), 0);
}

TEST(PacketLease, copiesCountWhileTheScoreboardLivesAndNothingAfter)
{
    const PeerKey peer = randomPeer();
    auto hub = std::make_unique<FakeHub>();
    // Weak, so that the test itself does not keep the scoreboard alive after the hub is gone.
    const std::weak_ptr<Packet::Lease::Scoreboard> scoreboard = hub->scoreboard();
    auto original = std::make_unique<Packet::Lease>(hub->lease(peer));
    auto copy = std::make_unique<Packet::Lease>(*original);
    original.reset();
    EXPECT_TRUE(hub->scoreboard()->wanted(peer)) << "the copy holds its own count";
    EXPECT_EQ(hub->connectCalls(peer), 1);
    // Count is 1: one more down shows it, and up restores it.
    EXPECT_FALSE(hub->scoreboard()->down(peer));
    hub->scoreboard()->up(peer);
    // The extra down took the count to 0, so the up that restored it was a first one again and
    // made a second connect call.
    EXPECT_EQ(hub->connectCalls(peer), 2);

    hub.reset();
    EXPECT_TRUE(scoreboard.expired());
    // The lease outlives its scoreboard: copying and destroying do nothing.
    auto late = std::make_unique<Packet::Lease>(*copy);
    late.reset();
    copy.reset();
}

TEST(PacketLease, downOfAnUnknownDeviceChangesNothing)
{
    FakeHub hub;
    const PeerKey peer = randomPeer();
    // The count must not fall below zero here. At -1 the lease taken below would only bring it
    // back to 0 and the peer would not be wanted.
    EXPECT_FALSE(hub.scoreboard()->down(peer));
    EXPECT_FALSE(hub.scoreboard()->wanted(peer));
    const Packet::Lease lease = hub.lease(peer);
    EXPECT_TRUE(hub.scoreboard()->wanted(peer));
    EXPECT_EQ(hub.connectCalls(peer), 1);
}

TEST(PacketLease, assignmentAndMoveKeepOneCountPerLiveLease)
{
    FakeHub hub;
    const PeerKey a = randomPeer();
    const PeerKey b = randomPeer();
    QHash<PeerKey, Packet::Lease> leases;
    leases[a] = hub.lease(a);
    EXPECT_TRUE(hub.scoreboard()->wanted(a));
    // The assignment has to give up A's count and leave exactly one for B when the temporary is
    // gone.
    leases[a] = hub.lease(b); // replaces A's lease
    EXPECT_FALSE(hub.scoreboard()->wanted(a));
    EXPECT_TRUE(hub.scoreboard()->wanted(b));
    Packet::Lease moved(std::move(leases[a]));
    // Removing the moved-from lease must not lower B's count, which now belongs to the new holder.
    leases.remove(a);
    EXPECT_TRUE(hub.scoreboard()->wanted(b));
    Packet::Lease empty;
    empty = moved;
    // Two leases on B existed after the copy. Overwriting one leaves the other, and only emptying
    // that one as well brings the count to 0.
    moved = Packet::Lease();
    EXPECT_TRUE(hub.scoreboard()->wanted(b));
    empty = Packet::Lease();
    EXPECT_FALSE(hub.scoreboard()->wanted(b));
    EXPECT_EQ(hub.connectCalls(a), 1);
    EXPECT_EQ(hub.connectCalls(b), 1);
}

// A hub that is gone leaves a scoreboard that only counts.
TEST(PacketLease, scoreboardOfADestroyedHubOnlyCounts)
{
    auto hub = std::make_unique<FakeHub>();
    // A strong reference this time, so the scoreboard outlives its hub and can still be used
    // directly.
    const std::shared_ptr<Packet::Lease::Scoreboard> scoreboard = hub->scoreboard();
    hub.reset(); // a call into it now would crash under the sanitizer
    const PeerKey peer = randomPeer();
    {
        const Packet::Lease lease(scoreboard, peer);
        EXPECT_TRUE(scoreboard->wanted(peer));
    }
    EXPECT_FALSE(scoreboard->wanted(peer));
}

TEST(PacketConnecting, pendingCandidateDestroyedEmitsFailedExactlyOnce)
{
    int failures = 0;
    int successes = 0;
    const Packet::Connecting* reported = nullptr;
    auto candidate = std::make_unique<FakeCandidate>();
    // Kept for comparing only. After the reset it points to a destroyed object and must not be
    // followed.
    const Packet::Connecting* address = candidate.get();
    EXPECT_EQ(candidate->status(), Packet::Connecting::Pending);
    QObject::connect(candidate.get(), &Packet::Connecting::failed, [&](Packet::Connecting& c) {
        ++failures;
        reported = &c;
    });
    QObject::connect(candidate.get(), &Packet::Connecting::succeeded, [&](Packet::Connecting&) { ++successes; });
    EXPECT_EQ(failures, 0);
    // The signal is sent while the object is being destroyed, so the receiver above just notes the
    // address and does not call into it.
    candidate.reset();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(reported, address);
}

TEST(PacketConnecting, finishedCandidatesReportNothingMoreWhenDestroyed)
{
    struct Case {
        const char* what;
        bool succeed;
        int status;
    };
    for (const Case& c : {Case{"succeeded", true, Packet::Connecting::Succeeded},
                          Case{"failed", false, Packet::Connecting::Failed}}) {
        SCOPED_TRACE(c.what);
        int succeeded = 0;
        int failed = 0;
        int statusSeen = -1;
        {
            // The inner scope ends the candidate's life before the totals are checked, so a second
            // signal from the destructor would be counted.
            FakeCandidate candidate;
            QObject::connect(&candidate, &Packet::Connecting::succeeded, [&](Packet::Connecting& x) {
                ++succeeded;
                statusSeen = x.status();
            });
            QObject::connect(&candidate, &Packet::Connecting::failed, [&](Packet::Connecting& x) {
                ++failed;
                statusSeen = x.status();
            });
            c.succeed ? candidate.succeed() : candidate.fail();
            EXPECT_EQ(candidate.status(), c.status);
            EXPECT_EQ(statusSeen, c.status) << "receivers already see the new status";
            EXPECT_EQ(candidate.compare(candidate), 0);
        }
        EXPECT_EQ(succeeded, c.succeed ? 1 : 0);
        EXPECT_EQ(failed, c.succeed ? 0 : 1);
    }
}

TEST(PacketHub, isConnectedToOnlyInStateConnected)
{
    FakeHub hub;
    const PeerKey connected = randomPeer();
    const PeerKey connecting = randomPeer();
    const PeerKey unknown = randomPeer();
    hub.setConnected(connected, true);
    // Holding a lease is what puts this peer into the state Connecting, so it has to last until
    // the checks are done.
    const Packet::Lease lease = hub.lease(connecting);
    struct Case {
        const PeerKey& peer;
        Packet::State state;
        bool isConnected;
    };
    for (const Case& c : {Case{connected, Packet::State::Connected, true},
                          Case{connecting, Packet::State::Connecting, false},
                          Case{unknown, Packet::State::Disconnected, false}}) {
        SCOPED_TRACE(Enum::toString(c.state).toStdString());
        EXPECT_EQ(hub.connectionStateFor(c.peer), c.state);
        EXPECT_EQ(hub.isConnectedTo(c.peer), c.isConnected);
    }
}

TEST(PacketState, namesAndMetaTypes)
{
    EXPECT_EQ(Enum::names<Packet::State>(), QStringList({"Disconnected", "Connecting", "Connected"}));
    // Not used further; it makes sure that a hub has been created before the type names are looked
    // up.
    FakeHub hub;
    EXPECT_NE(QMetaType::type("Packet::State"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("PeerKey"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("Set<PeerKey>"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("Protocol::Filter"), QMetaType::UnknownType);
}

// A connection that overrides only what it must.
class PlainConnection : public Packet::Connection {
public:
    using Packet::Connection::Connection;
    // Records the packet instead of sending it, so a test can see whether the base class sent
    // anything by itself.
    void send(const QByteArray& packet) override { sent.append(packet); }
    QUrl peerAddress() const override { return QUrl("tcp://127.0.0.1:2"); }
    QList<QByteArray> sent;
};

TEST(PacketConnection, defaultsPollNothingAndAreNeverIndirect)
{
    const PeerKey peer = randomPeer();
    PlainConnection connection(peer);
    // The inherited poll must send nothing, which the empty list shows.
    connection.poll();
    EXPECT_TRUE(connection.sent.isEmpty());
    EXPECT_FALSE(connection.indirect());
    EXPECT_EQ(connection.peerKey(), peer);
}

} // namespace

} // namespace PacketLayerTestLocal
