// Routed connections on 127.0.0.1: device A calls device B through router R
// (A-R and R-B are TCP sessions; A-B is the end-to-end routed connection),
// against the same calls over direct TCP between two devices and against a
// plain socket relay of the same bytes, all in the same run:
//   Routed        one call at a time whose answer carries N bytes, A -> R -> B
//   DirectTcp     the same calls over a direct TCP session
//   PlainRelay    a 4-byte request and an N-byte answer through a plain
//                 socket relay (client -> relay -> server and back)
//   HandOver      the router's step between a poll's answer and the next
//                 delivery, for an N-byte packet: RecordHandOver decodes the
//                 PollResponse and encodes the DeliverRequest, DirectHandOver
//                 builds the same bytes with Relay::Server::deliveryFor, and
//                 CopyHandOver is the anchor, one copy of the response's bytes
//   SealsAndOpensOfARoutedCall
//                 the crypto alone that a Routed call must do: ten packets
//                 each sealed and opened once with raw XChaCha20-Poly1305 (the
//                 request and the answer end to end; on the hops the poll
//                 answer and the delivery carrying each of them, and two
//                 delivery answers and two polls)
//   SealsAndOpensOfADirectCall
//                 the same for a DirectTcp call: its request and its answer,
//                 so that DirectTcp / (DirectTcp - this + the routed call's)
//                 is the most Routed can reach on one thread
// One packet in flight per direction bounds the routed throughput by
// N / (RTT A-R + RTT R-B) plus the router's poll that follows each delivery.
#include "bench/SealsAndOpens.h"
#include "tests/Wemba/Networking/Support/EventLoop.h"
#include "tests/Wemba/Networking/Support/HubDevice.h"
#include "tests/Wemba/Networking/Support/TestProcedures.h"

#include "Wemba/Application/Application.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/Connector.h"
#include "Wemba/Networking/Relay/DeliverRequest.h"
#include "Wemba/Networking/Relay/DeliverResponse.h"
#include "Wemba/Networking/Relay/PollRequest.h"
#include "Wemba/Networking/Relay/PollResponse.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QtEndian>

#include <cstring>
#include <memory>
#include <optional>

namespace {

using namespace TestProcedures;

const QHostAddress loopback(QHostAddress::LocalHost);

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_RelayBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    // Memory as the daemon's process keeps it.
    Application::keepFreedMemory();
    Cryptography::init();
}

void sizes(benchmark::internal::Benchmark* bench)
{
    for (const long size : {64L, 64L * 1024, 1L << 20})
        bench->Arg(size)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);
}

// A device with a TCP listener, the tcp and routed connectors, the routed
// service, and Bytes answering with the number of bytes asked for.
struct Device {
    explicit Device(QThreadPool& pool) : device(pool)
    {
        LocalHub& hub = *device.hub;
        Relay::Client::install(device.map);
        device.map.addSync<Bytes>([](RPC::Connection&, const QJsonObject& request) {
            return QByteArray(request.value("size").toInt(), 'b');
        });
        auto listener = std::unique_ptr<TCP::Listener, DelayedDestructor<Packet::Listener>>(
            new TCP::Listener(loopback, {}, false, 0, false, hub.nameClient(), hub));
        port = listener->port();
        hub.listeners().emplace_back(std::move(listener));
        auto tcp = std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient());
        hub.connectMultiplexer().addConnector("tcp", std::move(tcp));
        hub.connectMultiplexer().addConnector("routed", std::make_unique<Relay::Connector>(hub));
    }
    LocalHub& hub() { return *device.hub; }
    PeerKey peer() const { return device.peer(); }
    bool dial(const QUrl& url, const PeerKey& peer)
    {
        auto candidate = hub().connectTo(url, peer, nullptr);
        if (!candidate)
            return false;
        hub().addConnecting(std::move(candidate));
        return pumpUntil([&] { return hub().isConnectedTo(peer); });
    }
    QUrl url() const { return QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port)); }

    HubDevices::Device device;
    quint16 port = 0;
};

void calls(benchmark::State& state, LocalHub& from, const PeerKey& to)
{
    const QJsonObject request{{"size", int(state.range(0))}};
    qint64 received = 0;
    for (auto _ : state) {
        QFuture<QByteArray> call = from.send<Bytes>(to, request);
        while (!call.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        received += call.result().size();
    }
    state.SetBytesProcessed(received);
    state.SetItemsProcessed(state.iterations());
}

void Routed(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    {
        Device a(pool);
        Device r(pool);
        Device b(pool);
        Relay::Server router(r.hub());
        router.expose(r.device.map);
        if (!a.dial(r.url(), r.peer()) || !b.dial(r.url(), r.peer())
            || !a.dial(Relay::routedUrl(r.peer(), b.peer()), b.peer())) {
            state.SkipWithError("no routed connection");
            return;
        }
        calls(state, a.hub(), b.peer());
    }
    drainEvents();
}
BENCHMARK(Routed)->Apply(sizes);

void DirectTcp(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    {
        Device a(pool);
        Device b(pool);
        if (!a.dial(b.url(), b.peer())) {
            state.SkipWithError("no connection");
            return;
        }
        calls(state, a.hub(), b.peer());
    }
    drainEvents();
}
BENCHMARK(DirectTcp)->Apply(sizes);

// Accepts one connection and answers each 4-byte big-endian size with that
// many bytes.
struct PlainServer {
    PlainServer()
    {
        server.listen(loopback, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QIODevice::readyRead, [this] {
                buffer += socket->readAll();
                while (buffer.size() >= 4) {
                    const quint32 size = qFromBigEndian<quint32>(buffer.constData());
                    buffer.remove(0, 4);
                    socket->write(QByteArray(int(size), 'b'));
                }
            });
        });
    }
    QTcpServer server;
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
};

// Moves bytes between one accepted connection and one it dials.
struct PlainRelay {
    explicit PlainRelay(quint16 target)
    {
        server.listen(loopback, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, target] {
            inbound = server.nextPendingConnection();
            outbound.connectToHost(loopback, target);
            QObject::connect(inbound, &QIODevice::readyRead, [this] { outbound.write(inbound->readAll()); });
            QObject::connect(&outbound, &QIODevice::readyRead, [this] { inbound->write(outbound.readAll()); });
        });
    }
    QTcpServer server;
    QTcpSocket* inbound = nullptr;
    QTcpSocket outbound;
};

void PlainSocketRelay(benchmark::State& state)
{
    ensureApplication();
    PlainServer target;
    PlainRelay relay(target.server.serverPort());
    QTcpSocket client;
    client.connectToHost(loopback, relay.server.serverPort());
    if (!client.waitForConnected(30000)) {
        state.SkipWithError("no connection");
        return;
    }
    qint64 received = 0;
    QObject::connect(&client, &QIODevice::readyRead, [&] { received += client.readAll().size(); });
    QByteArray request(4, '\0');
    qToBigEndian<quint32>(quint32(state.range(0)), request.data());
    for (auto _ : state) {
        const qint64 until = received + state.range(0);
        client.write(request);
        while (received < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    state.SetBytesProcessed(received);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainSocketRelay)->Apply(sizes);

// The sizes of a call's session packets: 00, procedure id, request number,
// payload; and 01, request number, answer. Request numbers take two varint
// bytes from 128 to 16383 (one more beyond: no measurable difference).
constexpr int requestNumberBytes = 2;

int requestPacket(const QByteArray& payload)
{
    return 1 + RPC::Protocol::identifierBytes + requestNumberBytes + payload.size();
}

int answerPacket(const QByteArray& answer)
{
    return 1 + requestNumberBytes + answer.size();
}

QByteArray bytesRequest(benchmark::State& state)
{
    return RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", int(state.range(0))}});
}

void reportCalls(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}

void SealsAndOpensOfARoutedCall(benchmark::State& state)
{
    // A routed packet: nonce, sealed session packet, tag.
    auto sealed = [](int packet) {
        return QByteArray(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + packet
                              + crypto_aead_xchacha20poly1305_ietf_ABYTES,
                          's');
    };
    const QByteArray identifier(16, 'i');
    auto pollAnswer = [&](const QByteArray& packet) {
        return answerPacket(
            RPC::Payload<PollResponse>::encode(PollResponse(Relay::DeliverResult::Success, packet)));
    };
    auto delivery = [&](const QByteArray& packet) {
        return requestPacket(RPC::Payload<DeliverRequest>::encode(DeliverRequest(identifier, packet)));
    };
    const int request = requestPacket(bytesRequest(state));
    const int answer = answerPacket(QByteArray(int(state.range(0)), 'b'));
    const int delivered = answerPacket(
        RPC::Payload<DeliverResponse>::encode(DeliverResponse(Relay::DeliverResult::Success)));
    const int poll = requestPacket(RPC::Payload<PollRequest>::encode(PollRequest(identifier)));
    SealsAndOpens::run(state, {{request, 1},
                               {pollAnswer(sealed(request)), 1},
                               {delivery(sealed(request)), 1},
                               {answer, 1},
                               {pollAnswer(sealed(answer)), 1},
                               {delivery(sealed(answer)), 1},
                               {delivered, 2},
                               {poll, 2}});
    reportCalls(state);
}
BENCHMARK(SealsAndOpensOfARoutedCall)->Apply(sizes);

void SealsAndOpensOfADirectCall(benchmark::State& state)
{
    SealsAndOpens::run(state, {{requestPacket(bytesRequest(state)), 1},
                               {answerPacket(QByteArray(int(state.range(0)), 'b')), 1}});
    reportCalls(state);
}
BENCHMARK(SealsAndOpensOfADirectCall)->Apply(sizes);

// One poll answer carrying an N-byte sealed packet, made outside the timed
// loops; each loop hands the same bytes on.
QByteArray pollAnswer(benchmark::State& state)
{
    const QByteArray packet(int(state.range(0)), 'p');
    return RPC::Payload<PollResponse>::encode(PollResponse(Relay::DeliverResult::Success, packet));
}

const QByteArray handOverIdentifier(16, 'i');

// Hands the same poll answer on with step (answer -> request) every iteration.
template <typename Step>
void handOver(benchmark::State& state, Step step)
{
    ensureApplication();
    const QByteArray answer = pollAnswer(state);
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray request = step(answer);
        benchmark::DoNotOptimize(request.constData());
        bytes += request.size();
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}

void RecordHandOver(benchmark::State& state)
{
    handOver(state, [](const QByteArray& answer) {
        const PollResponse response = RPC::Payload<PollResponse>::decode(answer);
        return RPC::Payload<DeliverRequest>::encode(DeliverRequest(handOverIdentifier, response.payload()));
    });
}
BENCHMARK(RecordHandOver)->Apply(sizes);

void DirectHandOver(benchmark::State& state)
{
    handOver(state, [](const QByteArray& answer) { return *Relay::Server::deliveryFor(handOverIdentifier, answer); });
}
BENCHMARK(DirectHandOver)->Apply(sizes);

void CopyHandOver(benchmark::State& state)
{
    handOver(state, [](const QByteArray& answer) {
        QByteArray request(answer.size(), Qt::Uninitialized);
        std::memcpy(request.data(), answer.constData(), size_t(answer.size()));
        return request;
    });
}
BENCHMARK(CopyHandOver)->Apply(sizes);

} // namespace
