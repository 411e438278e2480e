// The HTTP tunnel on 127.0.0.1, against the TCP transport and plain TCP
// sockets in the same run.
// The accepting side alone, with a client written by hand (its own handshake
// and seals, HTTP/1.1 requests on one kept-alive socket):
//   TunnelOpenings   an opening POST: image, handshake, session, 201 answer
//   TcpHandshakes    a TCP dial and the transport handshake on both ends
//   TunnelRpc        one EchoJson call through a session: the request's own
//                    POST is held and answered with the response
//   TcpRpc           the same call over a TCP session, one at a time
// Both sides, Web::Connector to Web::Listener through Qt's HTTP client:
//   TunnelRpcStream  calls whose answers carry N bytes, 4 in flight
//   PlainTcpCopy     the same bytes in chunks of N through a plain Qt socket
//                    pair, with the same window
#include "bench/TcpAnchors.h"
#include "tests/Wemba/Networking/Support/EventLoop.h"
#include "tests/Wemba/Networking/Support/TcpDevice.h"
#include "tests/Wemba/Networking/Support/TestProcedures.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/Web/Connector.h"
#include "Wemba/Networking/Web/Decoder.h"
#include "Wemba/Networking/Web/Encoder.h"
#include "Wemba/Networking/Web/Listener.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

using namespace TestProcedures;

const QHostAddress loopback(QHostAddress::LocalHost);

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_WebTunnelBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Sequential POSTs on one kept-alive HTTP/1.1 connection.
class HttpClient {
public:
    explicit HttpClient(quint16 port)
    {
        _socket.connectToHost(loopback, port);
        _socket.waitForConnected(30000);
    }

    // The answer's status, headers and body; status 0 when the connection
    // failed.
    struct Answer {
        int status = 0;
        QByteArray head;
        QByteArray body;
    };

    Answer post(const QByteArray& path, const QByteArray& body)
    {
        _socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        Answer answer;
        int end = -1;
        qint64 length = -1;
        while (true) {
            _input += _socket.readAll();
            if (end < 0 && (end = _input.indexOf("\r\n\r\n")) >= 0) {
                answer.head = _input.left(end);
                const int at = answer.head.toLower().indexOf("content-length:");
                length = at < 0 ? 0 : answer.head.mid(at + 15, answer.head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
            if (end >= 0 && _input.size() >= end + 4 + length)
                break;
            if (_socket.state() != QAbstractSocket::ConnectedState)
                return answer;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        answer.status = _input.mid(9, 3).toInt();
        answer.body = _input.mid(end + 4, int(length));
        _input.remove(0, end + 4 + int(length));
        return answer;
    }

    QByteArray header(const Answer& answer, const QByteArray& name) const
    {
        for (const QByteArray& line : answer.head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }

private:
    QTcpSocket _socket;
    QByteArray _input;
};

class DroppingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray&) override {}
    void disconnected() override {}
};

// Makes each session's connection and drops it at once.
class DroppingHub : public FakeHub {
public:
    void addConnected(Packet::Connecting& candidate) override
    {
        candidate.makeConnection(dispatcher, nullptr);
        ++opened;
    }
    DroppingDispatcher dispatcher;
    int opened = 0;
};

void runTunnelOpenings(benchmark::State& state)
{
    DroppingHub hub;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub);
    HttpClient client(listener.port());
    const PrivateKey own = PrivateKey::random();
    for (auto _ : state) {
        const Handshake::Initiator initiator(own, hub.peerKey(), PrivateKey::random());
        if (client.post("/", Steganography::obfuscate(initiator.encodeRequest())).status != 201) {
            state.SkipWithError("an opening failed");
            break;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.SetItemsProcessed(state.iterations());
    drainEvents();
}
void TunnelOpenings(benchmark::State& state)
{
    ensureApplication();
    runTunnelOpenings(state);
    // The listener's HTTP connections go later; gone before the next run.
    drainEvents();
}
BENCHMARK(TunnelOpenings)->UseRealTime();

void TcpHandshakes(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::runHandshakes(state);
}
BENCHMARK(TcpHandshakes)->UseRealTime();

QByteArray echoRequest()
{
    return RPC::Payload<QJsonObject>::encode(QJsonObject{{"question", 42}});
}

void runTunnelRpc(benchmark::State& state)
{
    TcpDevice device;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, device.hub);
    HttpClient client(listener.port());
    const PrivateKey own = PrivateKey::random();
    const Handshake::Initiator initiator(own, device.hub.peerKey(), PrivateKey::random());
    const HttpClient::Answer opened = client.post("/", Steganography::obfuscate(initiator.encodeRequest()));
    if (opened.status != 201) {
        state.SkipWithError("no session");
        return;
    }
    QByteArray response = Steganography::deobfuscate(opened.body);
    const Handshake::Result result = initiator.decodeResponse(response);
    const auto cipher = result.cipher.value_or(AuthenticatedEncryption::Cipher(0));
    const Web::Encoder encoder(result.sendSponge, cipher);
    const Web::Decoder decoder(result.receiveSponge, cipher);
    const QByteArray path = QUrl::fromEncoded(client.header(opened, "location")).path().toUtf8();
    const QByteArray frame =
        QByteArray(1, '\0') + EchoJson::identifierBytes() + QByteArray(1, '\0') + echoRequest();
    for (auto _ : state) {
        const HttpClient::Answer answer = client.post(path, encoder.encode(frame));
        if (answer.status != 200 || decoder.decode(answer.body).size() < 2) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    drainEvents();
}
void TunnelRpc(benchmark::State& state)
{
    ensureApplication();
    runTunnelRpc(state);
    // The listener's HTTP connections go later; gone before the next run.
    drainEvents();
}
BENCHMARK(TunnelRpc)->UseRealTime();

void TcpRpc(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::TcpPair pair;
    RPC::Session* const connected = pair.session();
    if (!connected) {
        state.SkipWithError("no connection");
        return;
    }
    RPC::Session& session = *connected;
    const QByteArray request = echoRequest();
    for (auto _ : state) {
        auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
        QFuture<QJsonObject> future = promise->future();
        session.send(EchoJson::identifierBytes(), request, std::move(promise));
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    state.SetItemsProcessed(state.iterations());
    drainEvents();
}
BENCHMARK(TcpRpc)->UseRealTime();

// Qt's HTTP client opens at most six connections to a host, and a session
// holds at most six requests: a few calls in flight.
constexpr int window = 4;

void sizes(benchmark::internal::Benchmark* bench)
{
    for (const long size : {64L, 4096L, 1L << 20})
        bench->Arg(size)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);
}

void runTunnelRpcStream(benchmark::State& state)
{
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    TcpDevice a;
    TcpDevice b;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, b.hub);
    Web::Connector connector(a.hub.privateKey(), manager);
    a.hub.addConnecting(connector.connectTo(listener.prefix(), b.hub.peerKey(), nullptr));
    if (!pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr; })) {
        state.SkipWithError("no connection");
        return;
    }
    RPC::Session& session = *a.hub.session(b.hub.peerKey());
    const QByteArray request = RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", int(state.range(0))}});
    qint64 received = 0;
    QList<QFuture<QByteArray>> pending;
    for (auto _ : state) {
        while (pending.size() < window) {
            auto promise = std::make_unique<RPC::Promise<QByteArray>>();
            pending.append(promise->future());
            session.send(Bytes::identifierBytes(), request, std::move(promise));
        }
        while (!pending.first().isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        received += pending.takeFirst().result().size();
    }
    for (QFuture<QByteArray>& future : pending)
        pumpUntil([&] { return future.isFinished(); });
    state.SetBytesProcessed(received);
    state.SetItemsProcessed(state.iterations());
    a.hub.disconnect(b.hub.peerKey());
    drainEvents();
}
void TunnelRpcStream(benchmark::State& state)
{
    ensureApplication();
    runTunnelRpcStream(state);
    // The listener's HTTP connections go later; gone before the next run.
    drainEvents();
}
BENCHMARK(TunnelRpcStream)->Apply(sizes);

void PlainTcpCopy(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::runPlainCopy(state, window);
}
BENCHMARK(PlainTcpCopy)->Apply(sizes);

} // namespace
