// The receive budget of stream connections: its accounts on their own (the
// share, whole grants in the order asked, what goes back), and stream
// connections over loopback TCP, many at once, each receiving large frames:
// what they hold together stays within the budget, and every frame arrives.
#include "Support/EventLoop.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/Initiator.h"
#include "Wemba/Networking/Stream/ReceiveBudget.h"
#include "Wemba/Networking/Stream/Receiver.h"
#include "Wemba/Networking/TCP/Socket.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace StreamReceiveBudgetTestLocal {

namespace {

using Stream::ReceiveBudget;

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// An account with a context object that counts the grants it was told of.
struct Holder {
    explicit Holder(ReceiveBudget& budget) : account(budget, &context, [this] { ++told; }) {}
    QObject context;
    ReceiveBudget::Account account;
    int told = 0;
};

TEST(StreamReceiveBudget, WithinTheShareNothingIsAskedAndBeyondItTheExcessIsGrantedWhole)
{
    ReceiveBudget budget(10 * MiB, 1 * MiB);
    Holder a(budget);
    struct Case {
        qint64 claim;
        qint64 limit;
        qint64 granted;
    };
    // In this order, on one account.
    const std::vector<Case> cases = {
        {0, 1 * MiB, 0},
        {1 * MiB, 1 * MiB, 0},
        {3 * MiB, 3 * MiB, 2 * MiB},
        {2 * MiB, 2 * MiB, 1 * MiB},
        {11 * MiB, 11 * MiB, 10 * MiB},
        {512 * KiB, 1 * MiB, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.account.claim(c.claim), c.limit) << c.claim;
        EXPECT_EQ(a.account.limit(), c.limit) << c.claim;
        EXPECT_EQ(budget.granted(), c.granted) << c.claim;
        EXPECT_FALSE(a.account.isWaiting()) << c.claim;
    }
    EXPECT_EQ(budget.peakGranted(), 10 * MiB);
    drainEvents();
    EXPECT_EQ(a.told, 0) << "grants given at once are not told";
}

TEST(StreamReceiveBudget, AClaimThatDoesNotFitWaitsWithNothingPartialAndIsToldWhenGranted)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    Holder a(budget);
    Holder b(budget);
    EXPECT_EQ(a.account.claim(4 * MiB), 4 * MiB);
    EXPECT_EQ(b.account.claim(3 * MiB), 1 * MiB) << "2 MiB asked, 1 MiB free: nothing of it";
    EXPECT_TRUE(b.account.isWaiting());
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(budget.waiting(), 1);

    a.account.claim(2 * MiB);
    EXPECT_FALSE(b.account.isWaiting()) << "a's 2 MiB back leave 3 MiB free";
    EXPECT_EQ(b.account.limit(), 3 * MiB);
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(b.told, 0) << "told from the event loop";
    drainEvents();
    EXPECT_EQ(b.told, 1);
    EXPECT_EQ(a.told, 0);
}

TEST(StreamReceiveBudget, GrantsGoInTheOrderAskedSoALargeClaimIsNotPassedBySmallOnes)
{
    ReceiveBudget budget(8 * MiB, 1 * MiB);
    Holder holding(budget);
    Holder large(budget);
    Holder small(budget);
    holding.account.claim(7 * MiB);
    EXPECT_EQ(large.account.claim(7 * MiB), 1 * MiB);
    EXPECT_EQ(small.account.claim(2 * MiB), 1 * MiB) << "1 MiB would fit, but the large claim came first";
    EXPECT_TRUE(small.account.isWaiting());
    EXPECT_EQ(budget.granted(), 6 * MiB);

    holding.account.claim(0);
    EXPECT_FALSE(large.account.isWaiting());
    EXPECT_FALSE(small.account.isWaiting());
    EXPECT_EQ(budget.granted(), 7 * MiB);
    drainEvents();
    EXPECT_EQ(large.told, 1);
    EXPECT_EQ(small.told, 1);
}

TEST(StreamReceiveBudget, AWaitingClaimLoweredWithinWhatItHoldsLeavesTheQueueAndLetsOthersOn)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    Holder holding(budget);
    Holder blocked(budget);
    Holder behind(budget);
    holding.account.claim(4 * MiB);
    blocked.account.claim(5 * MiB);
    behind.account.claim(2 * MiB);
    EXPECT_EQ(budget.waiting(), 2);
    // The frames it held were handed on: it no longer wants pool bytes.
    EXPECT_EQ(blocked.account.claim(1 * MiB), 1 * MiB);
    EXPECT_FALSE(blocked.account.isWaiting());
    EXPECT_FALSE(behind.account.isWaiting()) << "1 MiB free was held back only by the claim in front";
    EXPECT_EQ(behind.account.limit(), 2 * MiB);
    drainEvents();
    EXPECT_EQ(blocked.told, 0);
    EXPECT_EQ(behind.told, 1);
}

TEST(StreamReceiveBudget, AnAccountThatGoesGivesBackItsGrantAndIsNeverTold)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    auto holding = std::make_unique<Holder>(budget);
    auto waiting = std::make_unique<Holder>(budget);
    Holder next(budget);
    holding->account.claim(5 * MiB);
    waiting->account.claim(3 * MiB);
    next.account.claim(4 * MiB);
    EXPECT_EQ(budget.waiting(), 2);
    holding.reset();
    EXPECT_FALSE(waiting->account.isWaiting());
    EXPECT_TRUE(next.account.isWaiting()) << "2 MiB free, 3 MiB asked";
    waiting.reset();
    EXPECT_FALSE(next.account.isWaiting());
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(budget.waiting(), 0);
    drainEvents();
    EXPECT_EQ(next.told, 1);
}

TEST(StreamReceiveBudget, TheGrantIsToldOnTheContextsThread)
{
    ReceiveBudget budget(2 * MiB, 1 * MiB);
    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    std::atomic<QThread*> toldOn{nullptr};
    ReceiveBudget::Account account(budget, &context, [&] { toldOn = QThread::currentThread(); });
    Holder holding(budget);
    holding.account.claim(3 * MiB);
    account.claim(2 * MiB);
    EXPECT_TRUE(account.isWaiting());
    holding.account.claim(0);
    EXPECT_TRUE(pumpUntil([&] { return toldOn.load() != nullptr; }));
    EXPECT_EQ(toldOn.load(), &thread);
    thread.quit();
    thread.wait();
}

using SocketPtr = std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>;
using ConnectionPtr = std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>;

// Keeps the accepted descriptors for the test.
class DescriptorServer : public QTcpServer {
public:
    std::vector<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.push_back(descriptor); }
};

class CountingDispatcher : public Packet::Dispatcher {
public:
    explicit CountingDispatcher(std::function<void(const QByteArray&)> onPacket) : _onPacket(std::move(onPacket)) {}
    void dispatch(const QByteArray& packet) override { _onPacket(packet); }
    void disconnected() override { ++disconnects; }
    int disconnects = 0;

private:
    std::function<void(const QByteArray&)> _onPacket;
};

// Streams over loopback TCP from senders to one receiving side, which counts
// what its connections have read and not yet dispatched, all together.
class StreamsToOneReceiver : public ::testing::Test {
protected:
    static constexpr qint64 frameOverhead = 20;

    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }

    void TearDown() override
    {
        links.clear();
        drainEvents();
        overriding.reset();
    }

    // Connections made from now on use a budget of their own.
    ReceiveBudget& useBudget(qint64 pool, qint64 share)
    {
        ownBudget = std::make_unique<ReceiveBudget>(pool, share);
        overriding = std::make_unique<ReceiveBudget::Override>(*ownBudget);
        return *ownBudget;
    }

    struct Link {
        std::unique_ptr<Stream::Initiator> initiator;
        std::unique_ptr<Stream::Receiver> receiver;
        std::unique_ptr<CountingDispatcher> senderDispatcher;
        std::unique_ptr<CountingDispatcher> receiverDispatcher;
        ConnectionPtr sender;
        ConnectionPtr receiving;
        std::vector<QByteArray> packets;
    };

    // A handshaken link whose receiving end counts into held.
    bool addLink()
    {
        auto link = std::make_unique<Link>();
        const std::size_t accepted = server.descriptors.size();
        link->initiator = std::make_unique<Stream::Initiator>(
            SocketPtr(new TCP::Socket(QHostAddress::LocalHost, server.serverPort())), senderKey,
            PeerKey(receiverKey.publicKey()), false, nullptr);
        if (!pumpUntil([&] { return server.descriptors.size() > accepted; }))
            return false;
        link->receiver = std::make_unique<Stream::Receiver>(SocketPtr(new TCP::Socket(server.descriptors.back())),
                                                            receiverKey, nullptr);
        if (!pumpUntil([&] {
                return link->initiator->status() == Packet::Connecting::Succeeded
                       && link->receiver->status() == Packet::Connecting::Succeeded;
            }))
            return false;
        Link* raw = link.get();
        link->senderDispatcher = std::make_unique<CountingDispatcher>([](const QByteArray&) {});
        link->receiverDispatcher = std::make_unique<CountingDispatcher>([this, raw](const QByteArray& packet) {
            held -= packet.size() + frameOverhead;
            raw->packets.push_back(packet);
        });
        link->sender = link->initiator->makeConnection(*link->senderDispatcher, nullptr);
        link->receiving = link->receiver->makeConnection(*link->receiverDispatcher, nullptr);
        QObject::connect(link->receiving.get(), &Packet::Connection::receivedBytes, [this](quint64 bytes) {
            held += qint64(bytes);
            peakHeld = std::max(peakHeld, held);
        });
        link->sender->poll();
        link->receiving->poll();
        links.push_back(std::move(link));
        return true;
    }

    // Every link's sender sends these packets, all links at once.
    void sendOnEveryLink(const std::vector<QByteArray>& packets)
    {
        for (const auto& link : links)
            for (const QByteArray& packet : packets)
                link->sender->send(packet);
    }

    bool everyLinkReceived(std::size_t count, int timeoutMs)
    {
        return pumpUntil(
            [&] {
                return std::all_of(links.begin(), links.end(),
                                   [&](const auto& link) { return link->packets.size() >= count; });
            },
            timeoutMs);
    }

    // Outlive the links.
    std::unique_ptr<ReceiveBudget> ownBudget;
    std::unique_ptr<ReceiveBudget::Override> overriding;
    DescriptorServer server;
    PrivateKey senderKey = PrivateKey::random();
    PrivateKey receiverKey = PrivateKey::random();
    std::vector<std::unique_ptr<Link>> links;
    // Keepalives are read and never dispatched: a few bytes at most.
    qint64 held = 0;
    qint64 peakHeld = 0;
};

// Many peers each sending a frame far beyond the share at the same time: the
// receiving side holds no more than the budget lets it, where before it read
// every frame whole at once.
TEST_F(StreamsToOneReceiver, ManyLargeFramesAtOnceAreHeldWithinTheProcesssBudget)
{
    constexpr int links_ = 16;
    constexpr int packetBytes = 5 * 1024 * 1024;
    for (int i = 0; i < links_; ++i)
        ASSERT_TRUE(addLink()) << i;
    QByteArray packet(packetBytes, 'p');
    sendOnEveryLink({packet});
    packet.clear();
    ASSERT_TRUE(everyLinkReceived(1, 120000));
    const ReceiveBudget& budget = ReceiveBudget::global();
    EXPECT_LE(peakHeld, budget.pool() + links_ * budget.share())
        << "all frames whole at once would be " << links_ * (packetBytes + frameOverhead);
    for (const auto& link : links)
        EXPECT_EQ(link->packets.front().size(), packetBytes);
}

// A small budget, and every connection holding part of a frame that needs the
// pool: each gets its turn, every frame arrives whole and in order, and what
// is held stays within the pool and the shares.
TEST_F(StreamsToOneReceiver, EveryConnectionWithAPartialFrameGetsItsTurnWithinASmallBudget)
{
    constexpr int links_ = 8;
    constexpr qint64 share = 256 * KiB;
    const ReceiveBudget& budget = useBudget(3 * MiB, share);
    for (int i = 0; i < links_; ++i)
        ASSERT_TRUE(addLink()) << i;
    std::vector<QByteArray> packets;
    for (int i = 0; i < 3; ++i)
        packets.push_back(QByteArray(int(2 * MiB) + i, char('a' + i)));
    // Small ones between the large ones: a share's worth goes through too.
    packets.push_back(QByteArray(int(64 * KiB), 's'));
    packets.push_back(QByteArray(int(2 * MiB), 'z'));
    sendOnEveryLink(packets);
    ASSERT_TRUE(everyLinkReceived(packets.size(), 120000));
    EXPECT_LE(peakHeld, budget.pool() + links_ * share);
    EXPECT_LE(budget.peakGranted(), budget.pool());
    EXPECT_GT(budget.peakGranted(), 0) << "the frames needed the pool";
    for (const auto& link : links)
        EXPECT_EQ(link->packets, packets);
    drainEvents();
    EXPECT_EQ(budget.granted(), 0) << "everything handed on, nothing held";
    EXPECT_EQ(budget.waiting(), 0);
}

// A peer that sends at once after the handshake, while its stream waits for
// the hub to make the connection: what the stream takes meanwhile stays
// within a connection's share, and the connection then receives it all.
TEST_F(StreamsToOneReceiver, BytesAfterTheHandshakeWaitWithinTheShareUntilTheConnectionIsMade)
{
    constexpr qint64 share = 256 * KiB;
    useBudget(4 * MiB, share);
    const std::size_t accepted = server.descriptors.size();
    Stream::Initiator initiator(SocketPtr(new TCP::Socket(QHostAddress::LocalHost, server.serverPort())), senderKey,
                                PeerKey(receiverKey.publicKey()), false, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return server.descriptors.size() > accepted; }));
    Stream::Receiver receiver(SocketPtr(new TCP::Socket(server.descriptors.back())), receiverKey, nullptr);
    qint64 taken = 0;
    QObject::connect(receiver.socket(), &Stream::Socket::receivedBytes, [&](quint64 bytes) { taken += qint64(bytes); });
    ASSERT_TRUE(pumpUntil([&] {
        return initiator.status() == Packet::Connecting::Succeeded
               && receiver.status() == Packet::Connecting::Succeeded;
    }));
    CountingDispatcher senderDispatcher([](const QByteArray&) {});
    ConnectionPtr sender = initiator.makeConnection(senderDispatcher, nullptr);
    sender->poll();
    const std::vector<QByteArray> packets = {QByteArray(int(3 * MiB), 'w'), QByteArray(100, 'x')};
    for (const QByteArray& packet : packets)
        sender->send(packet);
    // Long enough for loopback to carry every byte, had the stream read them.
    pumpUntil([] { return false; }, 1500);
    EXPECT_LE(taken, share + Stream::Connecting::maximumHandshakeBytes);

    std::vector<QByteArray> received;
    CountingDispatcher receiverDispatcher([&](const QByteArray& packet) { received.push_back(packet); });
    ConnectionPtr receiving = receiver.makeConnection(receiverDispatcher, nullptr);
    receiving->poll();
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= packets.size(); }, 60000));
    EXPECT_EQ(received, packets);
    receiving.reset();
    sender.reset();
    drainEvents();
}

} // namespace

} // namespace StreamReceiveBudgetTestLocal
