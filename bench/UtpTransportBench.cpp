// The udp transport on 127.0.0.1: packets through an established uTP stream
// connection (framing, encryption, uTP, the UDP socket and back), in MB/s and
// frames per second, against the same bytes copied through a plain TCP
// socket pair in the same process and event loop; and complete uTP
// handshakes per second (connect, transport handshake on both ends).
// SealsAndOpensOfThePackets is the crypto alone that UtpPackets must do per
// iteration: each packet sealed and opened once with raw XChaCha20-Poly1305,
// so that TcpCopy / (TcpCopy + this) is the most UtpPackets can reach on one
// thread.
#include "bench/SealsAndOpens.h"
#include "tests/Support/FakeHub.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>

namespace {

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;
using ConnectionPtr = std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_UtpTransportBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Keeps the accepted candidates until they succeed or fail.
class KeepingHub : public FakeHub {
public:
    void addConnecting(CandidatePtr candidate) override
    {
        Packet::Connecting* raw = candidate.get();
        QObject::connect(raw, &Packet::Connecting::succeeded, this, [this](Packet::Connecting& c) { last = &c; });
        QObject::connect(raw, &Packet::Connecting::failed, this,
                         [this](Packet::Connecting& c) { candidates.erase(&c); });
        candidates.emplace(raw, std::move(candidate));
    }

    std::map<Packet::Connecting*, CandidatePtr> candidates;
    Packet::Connecting* last = nullptr;
};

struct Device {
    Device()
        : names(hub, trusted, nullptr, new NetworkMonitor),
          listener(QHostAddress::LocalHost, 0, false, true, names, hub, nullptr),
          connector(listener, hub, names, false)
    {
    }
    ~Device() { hub.candidates.clear(); }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(listener.port())); }

    KeepingHub hub;
    Set<PublicKey> trusted;
    NameClient names;
    UDP::Listener listener;
    UDP::Connector connector;
};

class CountingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray& packet) override
    {
        ++packets;
        bytes += packet.size();
    }
    void disconnected() override { lost = true; }

    qint64 packets = 0;
    qint64 bytes = 0;
    bool lost = false;
};

// Connects a client to the server; returns the client's candidate once both
// ends succeeded, or null.
CandidatePtr handshake(Device& client, Device& server)
{
    server.hub.last = nullptr;
    CandidatePtr candidate = client.connector.connectTo(server.url(), server.hub.peerKey(), true, nullptr);
    bool done = false;
    QObject::connect(candidate.get(), &Packet::Connecting::succeeded, [&](Packet::Connecting&) { done = true; });
    for (int i = 0; i < 100000 && !(done && server.hub.last); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done && server.hub.last ? std::move(candidate) : nullptr;
}

void drain()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Argument: packet size. Each iteration sends 8 MiB worth of packets.
void UtpPackets(benchmark::State& state)
{
    ensureApplication();
    const int size = int(state.range(0));
    const int count = std::max(1, (8 << 20) / size);
    const QByteArray packet(size, '\x5a');
    {
        Device server;
        Device client;
        CandidatePtr candidate = handshake(client, server);
        if (!candidate) {
            state.SkipWithError("handshake failed");
            return;
        }
        CountingDispatcher clientSide;
        CountingDispatcher serverSide;
        ConnectionPtr sending = candidate->makeConnection(clientSide, nullptr);
        ConnectionPtr receiving = server.hub.last->makeConnection(serverSide, nullptr);
        for (auto _ : state) {
            const qint64 target = serverSide.packets + count;
            for (int i = 0; i < count; ++i)
                sending->send(packet);
            while (serverSide.packets < target && !serverSide.lost)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        if (serverSide.lost)
            state.SkipWithError("connection lost");
        state.SetBytesProcessed(state.iterations() * qint64(count) * size);
        state.SetItemsProcessed(state.iterations() * qint64(count));
        sending.reset();
        receiving.reset();
        candidate.reset();
        drain();
    }
    drain();
}
BENCHMARK(UtpPackets)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The anchor: the same bytes written in the same pieces through a loopback
// TCP connection and read out, with no framing or encryption.
void TcpCopy(benchmark::State& state)
{
    ensureApplication();
    const int size = int(state.range(0));
    const int count = std::max(1, (8 << 20) / size);
    const QByteArray packet(size, '\x5a');
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    while (!server.hasPendingConnections())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTcpSocket* accepted = server.nextPendingConnection();
    qint64 received = 0;
    QByteArray buffer(1 << 20, '\0');
    for (auto _ : state) {
        const qint64 target = received + qint64(count) * size;
        for (int i = 0; i < count; ++i)
            client.write(packet);
        while (received < target) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            qint64 read;
            while ((read = accepted->read(buffer.data(), buffer.size())) > 0)
                received += read;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(count) * size);
    state.SetItemsProcessed(state.iterations() * qint64(count));
}
BENCHMARK(TcpCopy)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void SealsAndOpensOfThePackets(benchmark::State& state)
{
    const int size = int(state.range(0));
    const int count = std::max(1, (8 << 20) / size);
    SealsAndOpens::run(state, {{size, count}});
    state.SetBytesProcessed(state.iterations() * qint64(count) * size);
    state.SetItemsProcessed(state.iterations() * qint64(count));
}
BENCHMARK(SealsAndOpensOfThePackets)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void UtpHandshakes(benchmark::State& state)
{
    ensureApplication();
    {
        Device server;
        Device client;
        for (auto _ : state) {
            CandidatePtr candidate = handshake(client, server);
            if (!candidate) {
                state.SkipWithError("handshake failed");
                break;
            }
            server.hub.candidates.clear();
            candidate.reset();
            drain();
        }
        state.SetItemsProcessed(state.iterations());
    }
    drain();
}
BENCHMARK(UtpHandshakes)->UseRealTime();

} // namespace
