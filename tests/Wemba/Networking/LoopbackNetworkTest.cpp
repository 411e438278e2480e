/*
 * Exercises the loopback network inside one process: delays drawn from intervals, dialling, packet
 * delivery, lifetimes, reconnect blocks and teardown across threads. A node pairs a hub double
 * with a listener; dialling another node's key goes through a short-lived connector, and the
 * listener hands the accepting half to the other hub. Both halves become ends, whose dispatchers
 * record what arrives and when. Packets travel through the event loop, so a test has to run its
 * thread's events before it looks at the recordings. Listeners and blocked pairs are looked up by
 * peer key in one shared registry.
 */
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Support/PostedEvents.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Database.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/Loopback/State.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

namespace LoopbackNetworkTestLocal {

using namespace std::chrono_literals;
using Loopback::Interval;
using TestSupport::thrownMessage;

namespace {

// Runs the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // processing a single event.
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Pauses 0.2 ms between passes, so that waiting for a delayed packet does not keep a core
        // busy.
        QThread::usleep(200);
    }
    return true;
}

// Records what reaches one end, with the time since the clock started.
class RecordingDispatcher : public Packet::Dispatcher {
public:
    // Keeps a reference to the clock, which therefore has to outlive the dispatcher.
    explicit RecordingDispatcher(const QElapsedTimer& clock) : _clock(clock) {}

    void dispatch(const QByteArray& packet) override
    {
        // Thrown before anything is recorded, so a refused packet leaves both lists untouched.
        if (packet == "refuse")
            throw RuntimeException(QStringLiteral("refused"), {}, HERE);
        // Both lists grow together: arrivals.at(i) is the time of packets.at(i), in nanoseconds.
        packets.append(packet);
        arrivals.append(_clock.nsecsElapsed());
    }
    void disconnected() override
    {
        // Counted rather than flagged, so that a second notice of the same loss shows up as 2.
        ++disconnects;
        disconnectedAt = _clock.elapsed();
    }

    QList<QByteArray> packets;
    QList<qint64> arrivals;
    int disconnects = 0;
    // In milliseconds, unlike the arrivals; -1 until a loss is reported.
    qint64 disconnectedAt = -1;

private:
    const QElapsedTimer& _clock;
};

// One end of a connection with the dispatcher that receives its packets;
// the connection goes first.
struct End {
    // Members are destroyed in reverse order, so the dispatcher has to stay declared before the
    // connection that was given a reference to it.
    std::unique_ptr<RecordingDispatcher> dispatcher;
    std::unique_ptr<Packet::Connection> connection;
};

End makeEnd(Packet::Connecting& candidate, const QElapsedTimer& clock)
{
    End end;
    // On the heap, so the reference passed to the connection stays valid when the end is moved, as
    // when the vector of accepted ends grows.
    end.dispatcher = std::make_unique<RecordingDispatcher>(clock);
    end.connection.reset(candidate.makeConnection(*end.dispatcher, nullptr).release());
    return end;
}

// A node of the simulated network: a hub double with a listener, which keeps
// the ends it accepts.
class Node : public FakeHub {
public:
    explicit Node(const Interval& latency = Interval())
    {
        // Started before the listener exists, because an accepted end takes its times from this
        // clock.
        _clock.start();
        listener = std::make_unique<Loopback::Listener>(latency, *this);
    }
    ~Node() override
    {
        // Without this the clock, declared last, would be destroyed before the accepted ends whose
        // dispatchers refer to it. The ends also go while the listener and the hub base are still
        // there.
        accepted.clear();
        listener.reset();
    }

    // Runs inside the other node's dial when both share a thread, so the accepted end is in place
    // when that dial returns.
    void addConnected(Packet::Connecting& candidate) override
    {
        EXPECT_EQ(candidate.status(), Packet::Connecting::Succeeded);
        // Stored before the callback runs, which can therefore already see the new end.
        accepted.push_back(makeEnd(candidate, _clock));
        if (onAccept)
            onAccept();
    }

    // An outgoing connection through a connector with the intervals, made
    // into an end; none when the connector refuses.
    std::optional<End> dial(const PeerKey& peer, const Interval& latency = Interval(),
                            const Interval& disconnect = Interval(), const Interval& reconnect = Interval())
    {
        Loopback::Connector connector(*this, latency, disconnect, reconnect);
        // The peer is found by its key; the text of the address plays no part, and other tests
        // pass an empty one.
        auto candidate = connector.connectTo(QUrl("loopback:ignored"), peer, nullptr);
        // No candidate comes back when the key has no listener or the pair is still blocked after
        // a drop.
        if (!candidate)
            return std::nullopt;
        EXPECT_EQ(candidate->status(), Packet::Connecting::Succeeded);
        EXPECT_EQ(candidate->peerKey(), peer);
        return makeEnd(*candidate, _clock);
    }

    const QElapsedTimer& clock() const { return _clock; }

    std::unique_ptr<Loopback::Listener> listener;
    // A further accept may reallocate the vector, so a reference to an element holds only until
    // then.
    std::vector<End> accepted;
    // Runs after each accepted end is made, inside the accepting call.
    std::function<void()> onAccept;

private:
    QElapsedTimer _clock;
};

// For example, a count of 3 with prefix "a" gives a0, a1, a2.
QList<QByteArray> numbered(int count, const char* prefix)
{
    QList<QByteArray> packets;
    for (int i = 0; i < count; ++i)
        packets.append(prefix + QByteArray::number(i));
    return packets;
}

TEST(LoopbackInterval, drawsWholeMillisecondsFromMinToBeforeMax)
{
    EXPECT_EQ(Interval().getRandomDelay(), 0ms);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(Interval(100ms, 100ms).getRandomDelay(), 100ms);
    // Equal bounds are a fixed delay, as above; just a maximum below the minimum is refused.
    EXPECT_EQ(thrownMessage([] { Interval(100ms, 99ms); }), "Max latency is less than Min latency");
    EXPECT_EQ(thrownMessage([] { Interval(0ms, -1ms); }), "Max latency is less than Min latency");

    struct Case {
        std::chrono::milliseconds min;
        std::chrono::milliseconds max;
        // False where the range is too wide for 5000 draws to be expected to hit both its first
        // and last value.
        bool reachesBothEnds;
    };
    // The widest range that must reach both ends has 400 values; with even draws, the chance that
    // 5000 of them miss a given value is about 4 in a million. That range also spans 2^32 =
    // 4294967296, so a delay cut to 32 bits would fall outside it.
    const Case cases[] = {
        {10ms, 50ms, true},
        {0ms, 1ms, true},
        {-20ms, -5ms, true},
        {4294967000ms, 4294967400ms, true},
        {0ms, std::chrono::milliseconds(1LL << 40), false},
    };
    for (const Case& c : cases) {
        const Interval interval(c.min, c.max);
        // Each extreme starts at the opposite bound, so the draws pull them apart.
        auto lowest = c.max;
        auto highest = c.min;
        for (int i = 0; i < 5000; ++i) {
            const auto delay = interval.getRandomDelay();
            ASSERT_GE(delay, c.min);
            ASSERT_LT(delay, c.max);
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        if (c.reachesBothEnds) {
            EXPECT_EQ(lowest, c.min) << c.min.count();
            // The maximum itself is excluded: 10 to 50 ms ends at 49, and 0 to 1 ms yields just 0.
            EXPECT_EQ(highest, c.max - 1ms) << c.min.count();
        }
    }
}

TEST(LoopbackNetwork, withoutLatencyPacketsArriveInOrderThroughTheEventLoop)
{
    Node a;
    Node b;
    auto dialled = a.dial(b.peerKey());
    ASSERT_TRUE(dialled);
    ASSERT_EQ(b.accepted.size(), 1u);
    End& accepting = b.accepted.front();

    EXPECT_EQ(dialled->connection->peerKey(), b.peerKey());
    EXPECT_EQ(accepting.connection->peerKey(), a.peerKey());
    EXPECT_EQ(dialled->connection->peerAddress().toString(), "loopback:" + b.peerKey().encodeBase64());
    EXPECT_EQ(accepting.connection->peerAddress().toString(), "loopback:" + a.peerKey().encodeBase64());
    EXPECT_EQ(b.listener->addresses(), QSet<QUrl>{QUrl("loopback:" + b.peerKey().encodeBase64())});

    quint64 sent = 0;
    quint64 received = 0;
    // Only the direction from the dialling to the accepting end is counted.
    QObject::connect(dialled->connection.get(), &Packet::Connection::sentBytes, [&](quint64 bytes) { sent += bytes; });
    QObject::connect(accepting.connection.get(), &Packet::Connection::receivedBytes,
                     [&](quint64 bytes) { received += bytes; });
    const auto forth = numbered(50, "a");
    const auto back = numbered(50, "b");
    for (int i = 0; i < 50; ++i) {
        dialled->connection->send(forth.at(i));
        accepting.connection->send(back.at(i));
    }
    EXPECT_TRUE(accepting.dispatcher->packets.isEmpty()) << "nothing arrives inside send";
    EXPECT_TRUE(dialled->dispatcher->packets.isEmpty());
    // Without latency a single pass over the posted events delivers both directions.
    QCoreApplication::processEvents();
    EXPECT_EQ(accepting.dispatcher->packets, forth);
    EXPECT_EQ(dialled->dispatcher->packets, back);
    EXPECT_EQ(accepting.dispatcher->disconnects + dialled->dispatcher->disconnects, 0);
    // a0 to a9 take 2 bytes and a10 to a49 take 3: 10 * 2 + 40 * 3 = 140.
    EXPECT_EQ(sent, 140u);
    EXPECT_EQ(received, 140u);
}

TEST(LoopbackNetwork, candidatesAndRegistration)
{
    Node a;
    Node b;
    Loopback::Connector connector(a, Interval(), Interval(), Interval());

    // The own key: the in-process connection, finished at once.
    auto self = connector.connectTo(QUrl(), a.peerKey(), nullptr);
    ASSERT_TRUE(self);
    EXPECT_NE(dynamic_cast<Local::Connecting*>(self.get()), nullptr);
    EXPECT_EQ(self->status(), Packet::Connecting::Succeeded);

    auto other = connector.connectTo(QUrl(), b.peerKey(), nullptr);
    ASSERT_TRUE(other);
    EXPECT_EQ(dynamic_cast<Local::Connecting*>(other.get()), nullptr);
    EXPECT_EQ(other->session(), QByteArray(16, '\0'));
    EXPECT_EQ(other->compare(*other), 1);
    EXPECT_EQ(other->compare(*self), 1);
    // Makes the connecting end, so that the end b has already accepted gets its partner.
    auto end = makeEnd(*other, a.clock());

    // No listener for the key: no attempt.
    EXPECT_FALSE(connector.connectTo(QUrl(), PrivateKey::random().publicKey(), nullptr));

    // A second listener for b's key is not registered; destroying it leaves
    // b's in place, destroying b's removes the key.
    auto second = std::make_unique<Loopback::Listener>(Interval(), b);
    second.reset();
    EXPECT_TRUE(a.dial(b.peerKey()));
    b.listener.reset();
    EXPECT_FALSE(a.dial(b.peerKey()));
    // One from the direct connectTo and one from the dial that succeeded; the refused dial adds
    // none.
    EXPECT_EQ(b.accepted.size(), 2u);
}

// Accepting on the dialling thread runs the hub's code, which may dial in
// turn (a lease taken when a device connects): the registry is not held then.
TEST(LoopbackNetwork, aNodeMayDialWhileItAccepts)
{
    Node a;
    Node b;
    Node c;
    // Declared after the nodes, so it is destroyed before b, whose clock its dispatcher uses.
    std::optional<End> onward;
    // The guard limits b to one onward dial, however many ends it accepts.
    b.onAccept = [&] {
        if (!onward)
            onward = b.dial(c.peerKey());
    };
    auto dialled = a.dial(b.peerKey());
    ASSERT_TRUE(dialled);
    ASSERT_TRUE(onward);
    ASSERT_EQ(c.accepted.size(), 1u);
    onward->connection->send("onward");
    QCoreApplication::processEvents();
    EXPECT_EQ(c.accepted.front().dispatcher->packets, QList<QByteArray>{"onward"});
}

TEST(LoopbackNetwork, latencyHoldsPacketsAndLetsLaterOnesOvertake)
{
    Node a;
    Node b;
    // The interval belongs to the dialling side; b's listener keeps its default of zero, so the
    // hold measured below comes from the dialler's interval.
    auto dialled = a.dial(b.peerKey(), Interval(10ms, 50ms));
    ASSERT_TRUE(dialled);
    End& accepting = b.accepted.front();

    constexpr int count = 40;
    std::vector<qint64> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(b.clock().nsecsElapsed()); // the clock of the arrivals
        // The payload is the packet's own number, which later finds its sending time whatever the
        // order of arrival.
        dialled->connection->send(QByteArray::number(i));
        // Packets that fall due during the sending are taken now; left until the loop ends, their
        // arrival times would be too late. The 1 ms step is small against the spread of delays: a
        // packet sent at 0 ms and held 49 ms comes after one sent at 1 ms and held 10 ms.
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    ASSERT_TRUE(waitUntil([&] { return accepting.dispatcher->packets.size() == count; }));

    bool overtaken = false;
    QList<QByteArray> sorted = accepting.dispatcher->packets;
    for (int i = 0; i < count; ++i) {
        const int number = accepting.dispatcher->packets.at(i).toInt();
        const qint64 held = accepting.dispatcher->arrivals.at(i) - sent.at(number);
        EXPECT_GE(held, 10 * 1000000LL) << "packet " << number;
        // A loose limit, far above the 50 ms maximum, to leave room for a slow machine.
        EXPECT_LT(held, 5000 * 1000000LL) << "packet " << number;
        // Comparing neighbours is enough: if no packet has a lower number than the one before it,
        // the whole list is in order.
        if (i > 0 && number < accepting.dispatcher->packets.at(i - 1).toInt())
            overtaken = true;
    }
    EXPECT_TRUE(overtaken) << "a later packet overtakes an earlier one";
    // Compared as numbers, because as text "10" would come before "2".
    std::sort(sorted.begin(), sorted.end(), [](const QByteArray& x, const QByteArray& y) { return x.toInt() < y.toInt(); });
    EXPECT_EQ(sorted, numbered(count, "")) << "every packet arrives once";
}

TEST(LoopbackNetwork, packetsSentBeforeTheOtherEndExistsArriveInOrderWhenItAttaches)
{
    Node a;
    Node b;
    Loopback::Connector connector(a, Interval(), Interval(), Interval());
    // The listener on this thread makes the accepting end at once; the
    // connecting end exists only when its connection is made.
    auto candidate = connector.connectTo(QUrl(), b.peerKey(), nullptr);
    ASSERT_TRUE(candidate);
    End& accepting = b.accepted.front();
    const auto early = numbered(20, "early");
    for (const QByteArray& packet : early)
        accepting.connection->send(packet);
    // Gives the packets a chance to be delivered while there is no connecting end; they have to be
    // kept, not lost.
    QCoreApplication::processEvents();

    End dialled = makeEnd(*candidate, a.clock());
    // Attaching does not deliver inside makeEnd either; the waiting packets come with the next
    // events.
    EXPECT_TRUE(dialled.dispatcher->packets.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(dialled.dispatcher->packets, early);
}

TEST(LoopbackNetwork, theConnectingEndDropsAfterItsLifetime)
{
    Node a;
    Node b;
    // Read before the dial, so the measured lifetime can come out too long but not too short for
    // the lower bound.
    const qint64 made = a.clock().elapsed();
    auto dialled = a.dial(b.peerKey(), Interval(), Interval(1000ms, 2000ms));
    ASSERT_TRUE(dialled);
    End& accepting = b.accepted.front();

    ASSERT_TRUE(waitUntil([&] { return dialled->dispatcher->disconnects > 0; }));
    const qint64 lifetime = dialled->dispatcher->disconnectedAt - made;
    EXPECT_GE(lifetime, 1000);
    EXPECT_LT(lifetime, 2000 + 2000) << "drawn below 2000 ms, with room for a busy machine";
    QCoreApplication::processEvents();
    EXPECT_EQ(accepting.dispatcher->disconnects, 0) << "the accepting end never drops by itself";

    // Destroying the connection is what tells the partner; the lifetime running out did not.
    dialled->connection.reset();
    ASSERT_TRUE(waitUntil([&] { return accepting.dispatcher->disconnects == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialled->dispatcher->disconnects, 1);
    EXPECT_EQ(accepting.dispatcher->disconnects, 1);
}

TEST(LoopbackNetwork, aDropBlocksThePairInBothDirectionsForTheReconnectDelay)
{
    Node a;
    Node b;
    Node c;
    // A drop that only the accepting end sees sets no block.
    {
        // Of the three intervals the last is the reconnect delay; equal bounds fix it at exactly 5
        // seconds.
        auto dialled = a.dial(c.peerKey(), Interval(), Interval(), Interval(5000ms, 5000ms));
        ASSERT_TRUE(dialled);
        c.accepted.front().connection.reset();
        ASSERT_TRUE(waitUntil([&] { return dialled->dispatcher->disconnects == 1; }));
    }
    // That was the connecting end learning it: now a and c are blocked.
    EXPECT_FALSE(a.dial(c.peerKey()));

    // Uses b and c, a pair without a block, since a and c have just been blocked.
    auto dialled = b.dial(c.peerKey(), Interval(), Interval(), Interval(5000ms, 5000ms));
    ASSERT_TRUE(dialled);
    // Taken before either drop of this pair, which makes it a lower bound for the start of the
    // block.
    const auto beforeDrop = std::chrono::steady_clock::now();
    dialled->connection.reset();
    ASSERT_TRUE(waitUntil([&] { return c.accepted.back().dispatcher->disconnects == 1; }));
    EXPECT_TRUE(b.dial(c.peerKey())) << "a drop seen only by the accepting end blocks nothing";
    EXPECT_TRUE(c.dial(b.peerKey()));

    // A lifetime of 20 ms makes the connecting end see the drop itself, and that is what sets the
    // block.
    auto again = b.dial(c.peerKey(), Interval(), Interval(20ms, 20ms), Interval(5000ms, 5000ms));
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitUntil([&] { return again->dispatcher->disconnects == 1; }));
    // Taken after the drop was seen, so the block began between the two times.
    const auto afterDrop = std::chrono::steady_clock::now();
    // This dial has a reconnect delay of zero and is still refused: the block belongs to the pair,
    // not to the connector that tries.
    EXPECT_FALSE(b.dial(c.peerKey()));
    EXPECT_FALSE(c.dial(b.peerKey()));

    auto& database = Loopback::Database::instance();
    const auto state = std::make_shared<Loopback::State>();
    const std::size_t accepted = c.accepted.size();
    // Passing the time in checks the 5 seconds without waiting for them. The block ends between
    // beforeDrop + 5000 ms and afterDrop + 5000 ms, so 4999 ms after the first is still inside it
    // and 5000 ms after the second is past it.
    EXPECT_FALSE(database.connect(b.peerKey(), c.peerKey(), state, beforeDrop + 4999ms));
    EXPECT_FALSE(database.connect(c.peerKey(), b.peerKey(), state, beforeDrop + 4999ms));
    EXPECT_TRUE(database.connect(b.peerKey(), c.peerKey(), state, afterDrop + 5000ms));
    EXPECT_TRUE(database.connect(c.peerKey(), b.peerKey(), state, afterDrop + 5000ms));
    // The two allowed attempts go in opposite directions, so just one of them reaches c.
    EXPECT_EQ(c.accepted.size(), accepted + 1) << "the listener accepted the allowed attempt";
}

TEST(LoopbackNetwork, aRefusedPacketDropsTheConnectionOnce)
{
    Node a;
    Node b;
    auto dialled = a.dial(b.peerKey());
    ASSERT_TRUE(dialled);
    End& accepting = b.accepted.front();
    TestSupport::LogCapture capture;
    dialled->connection->send("refuse");
    // Queued behind the refused packet, to show that it does not cause a second notice of the
    // loss.
    dialled->connection->send("after");
    QCoreApplication::processEvents();
    EXPECT_TRUE(capture.contains(Severity::Notice, "Couldn't dispatch: \"refused\""))
        << capture.messages().join("; ").toStdString();
    EXPECT_EQ(accepting.dispatcher->disconnects, 1);
    // The dialling end going away is another reason to report the loss, and it must not be
    // reported again.
    dialled->connection.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(accepting.dispatcher->disconnects, 1) << "the dispatcher learns of the loss once";
}

TEST(LoopbackNetwork, anEndWhosePartnerIsNeverMadeIsDropped)
{
    Node a;
    Node b;
    {
        Loopback::Connector connector(a, Interval(), Interval(), Interval());
        auto candidate = connector.connectTo(QUrl(), b.peerKey(), nullptr);
        ASSERT_TRUE(candidate);
        // Given up without making its connection.
        delete candidate.release();
    }
    // The accepting end was made during connectTo, before the candidate was given up.
    ASSERT_EQ(b.accepted.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return b.accepted.front().dispatcher->disconnects == 1; }));
}

// Nodes on two threads exchange packets both ways and are destroyed at the
// same time while packets are still on their way.
TEST(LoopbackNetwork, nodesOnTwoThreadsExchangeAndEndTogether)
{
    constexpr int rounds = 10;
    constexpr int packets = 100;
    for (int round = 0; round < rounds; ++round) {
        // Each thread writes its key before raising the counter, and side 0 reads the other key
        // after seeing 2, so the atomic counter orders the plain accesses.
        PeerKey keys[2];
        std::atomic<int> known{0};
        std::atomic<int> done{0};
        std::atomic<int> received[2] = {{0}, {0}};
        auto run = [&](int index) {
            // Every packet is an event posted to this thread by the other.
            reservePostedEvents(4 * packets + 64);
            Node node(Interval(0ms, 2ms));
            keys[index] = node.peerKey();
            ++known;
            // Dialling earlier could find no listener for the other key and yield no end.
            while (known < 2)
                QThread::yieldCurrentThread();
            std::optional<End> dialled;
            // Side 1 uses the end it accepts, so the pair shares one connection.
            if (index == 0)
                dialled = node.dial(keys[1], Interval(0ms, 3ms));
            End* end = dialled ? &*dialled : nullptr;
            // The condition also sets the pointer: side 0 has it from its dial, side 1 takes the
            // first accepted end once there is one. On a timeout the received count stays 0 and
            // the test fails below.
            if (!waitUntil([&] { return end || (!node.accepted.empty() && (end = &node.accepted.front())); }))
                return;
            for (int i = 0; i < packets; ++i)
                end->connection->send(QByteArray::number(i));
            // Just the number is checked, since the latency lets packets overtake one another.
            waitUntil([&] { return end->dispatcher->packets.size() == packets; });
            // Stored before the other side can see done, and the late packets follow that, so they
            // cannot change the count.
            received[index] = end->dispatcher->packets.size();
            ++done;
            // Keeps serving events until both sides have their packets; leaving at once could
            // destroy a node the other still waits on.
            waitUntil([&] { return done == 2; });
            // More packets on their way while both nodes go.
            for (int i = 0; i < packets; ++i)
                end->connection->send("late");
        };
        QThread* one = QThread::create(run, 0);
        QThread* two = QThread::create(run, 1);
        one->start();
        two->start();
        ASSERT_TRUE(one->wait(60000));
        ASSERT_TRUE(two->wait(60000));
        delete one;
        delete two;
        EXPECT_EQ(received[0], packets);
        EXPECT_EQ(received[1], packets);
    }
}

} // namespace

} // namespace LoopbackNetworkTestLocal
