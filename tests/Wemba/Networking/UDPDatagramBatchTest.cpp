#include "Support/FakeHub.h"
#include "Support/LogCapture.h"

#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/UDP/DatagramBatch.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace UDPDatagramBatchTestLocal {

namespace {

using TestSupport::LogCapture;

// A plain UDP socket bound to a loopback address with a port of its own,
// with room for every datagram a test sends it.
struct Endpoint {
    explicit Endpoint(int family, bool dualStack = false, quint32 ipv4Host = INADDR_LOOPBACK) : family(family)
    {
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const int room = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        std::memset(&address, 0, sizeof address);
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(ipv4Host);
            length = sizeof in;
        } else {
            const int v6only = dualStack ? 0 : 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = dualStack ? in6addr_any : in6addr_loopback;
            length = sizeof in6;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Endpoint()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool ok() const { return fd >= 0; }
    quint16 port() const
    {
        return family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    const sockaddr* name() const { return reinterpret_cast<const sockaddr*>(&address); }

    // The next datagram, waiting up to `ms`; null when none came.
    QByteArray receive(int ms = 5000)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, ms) != 1)
            return QByteArray();
        QByteArray bytes(70000, '\0');
        const ssize_t got = ::recv(fd, bytes.data(), size_t(bytes.size()), 0);
        if (got < 0)
            return QByteArray();
        bytes.resize(int(got));
        return bytes;
    }

    int fd = -1;
    int family;
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_storage);
};

// Datagram number `index` of `size` bytes (at least 4): the number, then a
// pattern of it.
QByteArray numbered(int index, int size)
{
    QByteArray bytes(size, '\0');
    qToBigEndian<quint32>(quint32(index), reinterpret_cast<uchar*>(bytes.data()));
    for (int i = 4; i < size; ++i)
        bytes[i] = char(index * 31 + i);
    return bytes;
}

sockaddr_in ipv4(quint16 port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

sockaddr_in6 mapped(quint16 port)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    in6.sin6_addr.s6_addr[12] = 127;
    in6.sin6_addr.s6_addr[15] = 1;
    return in6;
}

sockaddr_in6 ipv6(quint16 port)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    return in6;
}

// Keeps the connecting objects the listener accepts.
class KeepingHub : public FakeHub {
public:
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        kept.push_back(std::move(candidate));
    }

    std::vector<std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>> kept;
};

// The listener of one device on 127.0.0.1, and a plain socket of a peer on
// the given address.
struct Device {
    explicit Device(quint32 peerHost = INADDR_LOOPBACK)
        : names(hub, trusted, nullptr, new NetworkMonitor),
          listener(std::make_unique<UDP::Listener>(QHostAddress::LocalHost, 0, false, true, names, hub, nullptr)),
          peer(AF_INET, false, peerHost)
    {
    }

    KeepingHub hub;
    Set<PublicKey> trusted;
    NameClient names;
    std::unique_ptr<UDP::Listener> listener;
    Endpoint peer;
};

} // namespace

// Whether the sending socket refuses segmented writes (it does when told to
// send without checksums).
class UDPDatagramBatchRuns : public ::testing::TestWithParam<bool> {};

// Runs of equal sizes to one destination broken by other sizes and by the
// other destination, a datagram the system refuses (too large) in between:
// every other datagram arrives whole, at its destination, in the order added,
// and a full batch leaves as soon as it is full. Runs go as segmented writes
// unless the socket refuses them; then every datagram goes on its own.
TEST_P(UDPDatagramBatchRuns, EveryDatagramArrivesWholeAndInOrderAndFullBatchesLeaveAtOnce)
{
    const bool refused = GetParam();
    Endpoint sender(AF_INET);
    Endpoint first(AF_INET);
    Endpoint second(AF_INET);
    ASSERT_TRUE(sender.ok() && first.ok() && second.ok());
    if (refused) {
        const int noChecksum = 1;
        ASSERT_EQ(::setsockopt(sender.fd, SOL_SOCKET, SO_NO_CHECK, &noChecksum, sizeof noChecksum), 0);
    }
    struct Run {
        int count;
        int size;
        bool toSecond;
    };
    const Run runs[] = {{40, 1402, false}, {1, 300, false},   {5, 1402, false}, {7, 1402, true},
                        {3, 20, false},    {1, 70000, false}, {55, 1402, false}, {1, 1403, false},
                        {20, 1000, false}, {2, 1402, true},   {1, 4, false},     {30, 1402, false}};
    UDP::DatagramBatch batch;
    batch.setSocket(sender.fd, AF_INET);
    std::vector<QByteArray> expectedFirst;
    std::vector<QByteArray> expectedSecond;
    int added = 0;
    for (const Run& run : runs) {
        for (int i = 0; i < run.count; ++i) {
            const QByteArray bytes = numbered(added++, run.size);
            const sockaddr_in to = ipv4(run.toSecond ? second.port() : first.port());
            batch.add(bytes.constData(), size_t(bytes.size()), reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (run.size <= 65507)
                (run.toSecond ? expectedSecond : expectedFirst).push_back(bytes);
        }
    }
    EXPECT_EQ(batch.pending(), added % UDP::DatagramBatch::capacity);
    if (!refused) {
        EXPECT_EQ(batch.sendCalls(), quint64(added / UDP::DatagramBatch::capacity + 2))
            << "one call per full batch, two more around the refused datagram";
    }
    batch.flush();
    EXPECT_EQ(batch.pending(), 0);
    EXPECT_EQ(batch.datagramsSent(), quint64(added - 1));
    EXPECT_EQ(batch.segmenting(), !refused);

    for (const auto& [endpoint, expected] :
         {std::make_pair(&first, &expectedFirst), std::make_pair(&second, &expectedSecond)}) {
        for (const QByteArray& bytes : *expected) {
            const QByteArray got = endpoint->receive();
            ASSERT_EQ(got.size(), bytes.size()) << "datagram " << qFromBigEndian<quint32>(bytes.constData());
            ASSERT_TRUE(got == bytes) << "datagram " << qFromBigEndian<quint32>(bytes.constData());
        }
        EXPECT_TRUE(endpoint->receive(50).isNull()) << "nothing more";
    }
}

INSTANTIATE_TEST_SUITE_P(Segmenting, UDPDatagramBatchRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Refused") : std::string("Taken");
                         });

// Each destination is written in the sending socket's family; one that
// family cannot reach is dropped and the datagram after it still goes.
TEST(UDPDatagramBatch, DestinationsTakeTheSocketsFamily)
{
    Endpoint receiver4(AF_INET);
    Endpoint receiver6(AF_INET6);
    Endpoint sender4(AF_INET);
    Endpoint sender6(AF_INET6, true);
    ASSERT_TRUE(receiver4.ok() && sender4.ok());
    if (!receiver6.ok() || !sender6.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::strcpy(local.sun_path, "/tmp/nowhere");

    struct Case {
        const char* name;
        Endpoint* sender;
        sockaddr_storage to;
        socklen_t length;
        Endpoint* arrivesAt;
    };
    const auto store = [](const auto& address) {
        sockaddr_storage storage{};
        std::memcpy(&storage, &address, sizeof address);
        return storage;
    };
    const sockaddr_in to4 = ipv4(receiver4.port());
    const sockaddr_in6 toMapped = mapped(receiver4.port());
    const sockaddr_in6 to6 = ipv6(receiver6.port());
    const Case cases[] = {
        {"IPv4 through IPv4", &sender4, store(to4), sizeof to4, &receiver4},
        {"IPv4 through IPv6", &sender6, store(to4), sizeof to4, &receiver4},
        {"IPv4-mapped through IPv4", &sender4, store(toMapped), sizeof toMapped, &receiver4},
        {"IPv4-mapped through IPv6", &sender6, store(toMapped), sizeof toMapped, &receiver4},
        {"IPv6 through IPv6", &sender6, store(to6), sizeof to6, &receiver6},
        {"IPv6 through IPv4", &sender4, store(to6), sizeof to6, nullptr},
        {"IPv4 cut short", &sender4, store(to4), sizeof to4 - 4, nullptr},
        {"local socket", &sender4, store(local), sizeof local, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UDP::DatagramBatch batch;
        batch.setSocket(c.sender->fd, c.sender->family);
        const QByteArray probe = numbered(index++, 100);
        const QByteArray after = numbered(index++, 50);
        batch.add(probe.constData(), size_t(probe.size()), reinterpret_cast<const sockaddr*>(&c.to), c.length);
        const sockaddr_in back = ipv4(receiver4.port());
        const sockaddr_in6 backMapped = mapped(receiver4.port());
        if (c.sender->family == AF_INET)
            batch.add(after.constData(), size_t(after.size()), reinterpret_cast<const sockaddr*>(&back), sizeof back);
        else
            batch.add(after.constData(), size_t(after.size()), reinterpret_cast<const sockaddr*>(&backMapped),
                      sizeof backMapped);
        batch.flush();
        if (c.arrivesAt) {
            EXPECT_TRUE(c.arrivesAt->receive() == probe);
        }
        EXPECT_TRUE(receiver4.receive() == after) << "the next datagram still goes";
        EXPECT_TRUE(receiver4.receive(20).isNull());
        EXPECT_TRUE(receiver6.receive(20).isNull());
    }
}

// libutp's datagrams and low-level ones of one turn share one queue: full
// batches leave at once, the rest when the turn ends, all in order.
TEST(UDPDatagramBatch, AListenerSendsATurnsDatagramsTogetherInOrder)
{
    Device device;
    UDP::Listener* listener = device.listener.get();
    Endpoint& peer = device.peer;
    ASSERT_TRUE(peer.ok());
    const sockaddr_in to = ipv4(peer.port());
    const int total = 2 * UDP::DatagramBatch::capacity + 7;
    const quint64 callsBefore = listener->sendCalls();
    std::vector<QByteArray> sent;
    for (int i = 0; i < total; ++i) {
        sent.push_back(numbered(i, i % 3 == 0 ? 1402 : 20 + i));
        if (i % 2)
            listener->sendLowLevel(sent.back(), QHostAddress::LocalHost, peer.port());
        else
            listener->sendTo(reinterpret_cast<const unsigned char*>(sent.back().constData()),
                             size_t(sent.back().size()), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    EXPECT_EQ(listener->queuedDatagrams(), 7);
    EXPECT_EQ(listener->sendCalls() - callsBefore, 2u);
    QCoreApplication::processEvents();
    EXPECT_EQ(listener->queuedDatagrams(), 0) << "the turn's end sent the rest";
    EXPECT_EQ(listener->sendCalls() - callsBefore, 3u);
    for (const QByteArray& bytes : sent)
        ASSERT_TRUE(peer.receive() == bytes) << "datagram " << qFromBigEndian<quint32>(bytes.constData());
    EXPECT_TRUE(peer.receive(50).isNull());
}

TEST(UDPDatagramBatch, DatagramsQueuedWhenTheListenerGoesStillLeave)
{
    Device device;
    UDP::Listener* listener = device.listener.get();
    Endpoint& peer = device.peer;
    ASSERT_TRUE(peer.ok());
    std::vector<QByteArray> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(numbered(i, 200));
        listener->sendLowLevel(sent.back(), QHostAddress::LocalHost, peer.port());
    }
    device.listener.reset();
    for (const QByteArray& bytes : sent)
        EXPECT_TRUE(peer.receive() == bytes);
}

// A turn's batch of datagrams takes one read.
TEST(UDPDatagramBatch, AListenerReadsATurnsBatchWithOneSystemCall)
{
    LogCapture log;
    // A source of its own: the warnings count against its share of log
    // lines, not against that of 127.0.0.1, which other tests log for.
    Device device(INADDR_LOOPBACK + 2600);
    UDP::Listener* listener = device.listener.get();
    ASSERT_TRUE(device.peer.ok());
    const sockaddr_in to = ipv4(listener->port());
    // Loopback queues each datagram at the receiver before sendto returns.
    for (int i = 0; i < UDP::Listener::readBatch; ++i) {
        const QByteArray bytes = numbered(i, 60);
        ASSERT_EQ(::sendto(device.peer.fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  60);
    }
    const quint64 before = listener->readCalls();
    listener->readyRead();
    EXPECT_EQ(listener->datagramsRead(), quint64(UDP::Listener::readBatch));
    EXPECT_EQ(listener->readCalls() - before, 1u);
}

// A turn hands at most readBatch datagrams to libutp, trains counted by their
// datagrams: what a read brings beyond that waits for the next turn, in order,
// even when the socket has nothing more to report.
TEST(UDPDatagramBatch, ATrainBeyondTheTurnsBudgetWaitsForTheNextTurn)
{
    LogCapture log;
    Device device(INADDR_LOOPBACK + 2602);
    UDP::Listener* listener = device.listener.get();
    ASSERT_TRUE(device.peer.ok());
    const sockaddr_in to = ipv4(listener->port());
    const int singles = 10;
    for (int i = 0; i < singles; ++i) {
        const QByteArray bytes = numbered(i, 30 + i);
        ASSERT_EQ(::sendto(device.peer.fd, bytes.constData(), size_t(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  bytes.size());
    }
    UDP::DatagramBatch train;
    train.setSocket(device.peer.fd, AF_INET);
    for (int i = 0; i < UDP::DatagramBatch::capacity; ++i) {
        const QByteArray bytes = numbered(singles + i, 24);
        train.add(bytes.constData(), size_t(bytes.size()), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    train.flush();
    ASSERT_EQ(train.datagramsSent(), quint64(UDP::DatagramBatch::capacity));
    const quint64 total = quint64(singles + UDP::DatagramBatch::capacity);
    listener->readyRead();
    EXPECT_EQ(listener->datagramsRead(), quint64(UDP::Listener::readBatch)) << "one batch in this turn";
    for (int turn = 0; turn < 100 && listener->datagramsRead() < total; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(listener->datagramsRead(), total) << "the rest on the next turns";
}

// A segmented write of three uTP SYNs (three connection attempts) reaches the
// listener as one train where the system coalesces: each SYN is handed to
// libutp on its own, and each is accepted.
TEST(UDPDatagramBatch, AListenerCutsATrainOfDatagramsApart)
{
    Device device(INADDR_LOOPBACK + 2601);
    UDP::Listener* listener = device.listener.get();
    ASSERT_TRUE(device.peer.ok());
    const int syns = 3;
    ASSERT_LT(syns, UDP::Listener::setupsPerSource);
    QByteArray train;
    for (int i = 0; i < syns; ++i) {
        // Version 1, type SYN, connection id, a window; sequence number 1.
        QByteArray syn(20, '\0');
        auto* bytes = reinterpret_cast<uchar*>(syn.data());
        bytes[0] = uchar((4 << 4) | 1);
        qToBigEndian<quint16>(quint16(0x4000 + i), bytes + 2);
        qToBigEndian<quint32>(1u << 20, bytes + 12);
        qToBigEndian<quint16>(1, bytes + 16);
        train += syn;
    }
    UDP::DatagramBatch batch;
    batch.setSocket(device.peer.fd, AF_INET);
    const sockaddr_in to = ipv4(listener->port());
    for (int i = 0; i < syns; ++i)
        batch.add(train.constData() + 20 * i, 20, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    batch.flush();
    ASSERT_EQ(batch.datagramsSent(), quint64(syns));
    for (int turn = 0; turn < 100 && listener->datagramsRead() < quint64(syns); ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(listener->datagramsRead(), quint64(syns));
    EXPECT_EQ(device.hub.kept.size(), size_t(syns)) << "every SYN was accepted";
    device.hub.kept.clear();
}

} // namespace UDPDatagramBatchTestLocal
