// The TCP transport on 127.0.0.1, against plain TCP sockets in the same run:
//   RpcStream      calls whose answers carry N payload bytes, 32 in flight,
//                  between two devices over a listener and a connector
//                  (handshake, framing, encryption, sessions)
//   PlainTcpCopy   the same number of bytes in chunks of N through a plain
//                  Qt socket pair
//   Handshakes     a dial, the transport handshake and its success on both
//                  ends, then the connection is dropped
//   PlainConnects  a plain TCP connect and accept, then the connection is
//                  dropped
//   SealsAndOpensOfACall
//                  the crypto alone that a call of RpcStream must do: its
//                  request packet and its N-byte answer packet each sealed
//                  and opened once with raw XChaCha20-Poly1305, so that
//                  PlainTcpCopy / (PlainTcpCopy + this) is the most
//                  RpcStream can reach on one thread
#include "bench/SealsAndOpens.h"
#include "bench/TcpAnchors.h"
#include "tests/Wemba/Networking/Support/EventLoop.h"
#include "tests/Wemba/Networking/Support/TcpDevice.h"
#include "tests/Wemba/Networking/Support/TestProcedures.h"

#include "Wemba/Application/Application.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

using namespace TestProcedures;

const QHostAddress loopback(QHostAddress::LocalHost);
constexpr int window = 32;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_TcpTransportBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    // Memory as the daemon's process keeps it.
    Application::keepFreedMemory();
    Cryptography::init();
}

void sizes(benchmark::internal::Benchmark* bench)
{
    for (const long size : {64L, 4096L, 1L << 20})
        bench->Arg(size)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);
}

void RpcStream(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::TcpPair pair;
    RPC::Session* const connected = pair.session();
    if (!connected) {
        state.SkipWithError("no connection");
        return;
    }
    RPC::Session& session = *connected;
    const QByteArray request = RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", int(state.range(0))}});
    int inFlight = 0;
    qint64 received = 0;
    auto call = [&] {
        auto promise = std::make_unique<RPC::Promise<QByteArray>>();
        ++inFlight;
        QFuture<QByteArray> future = promise->future();
        session.send(Bytes::identifierBytes(), request, std::move(promise));
        return future;
    };
    QList<QFuture<QByteArray>> pending;
    for (auto _ : state) {
        while (pending.size() < window)
            pending.append(call());
        while (!pending.first().isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        received += pending.takeFirst().result().size();
    }
    for (QFuture<QByteArray>& future : pending)
        pumpUntil([&] { return future.isFinished(); });
    state.SetBytesProcessed(received);
    state.SetItemsProcessed(state.iterations());
    drainEvents();
}
BENCHMARK(RpcStream)->Apply(sizes);

void PlainTcpCopy(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::runPlainCopy(state, window);
}
BENCHMARK(PlainTcpCopy)->Apply(sizes);

void SealsAndOpensOfACall(benchmark::State& state)
{
    const int size = int(state.range(0));
    // The session's packets: 00, procedure id, request number, payload; and
    // 01, request number, answer. Request numbers take two varint bytes
    // from 128 to 16383 (one more beyond: no measurable difference).
    const int number = 2;
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", size}});
    const int request = 1 + RPC::Protocol::identifierBytes + number + payload.size();
    const int answer = 1 + number + size;
    SealsAndOpens::run(state, {{request, 1}, {answer, 1}});
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SealsAndOpensOfACall)->Apply(sizes);

void Handshakes(benchmark::State& state)
{
    ensureApplication();
    TcpAnchors::runHandshakes(state);
}
BENCHMARK(Handshakes)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);

void PlainConnects(benchmark::State& state)
{
    ensureApplication();
    QTcpServer server;
    server.listen(loopback, 0);
    for (auto _ : state) {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(loopback, server.serverPort());
        while (!server.hasPendingConnections() || client->state() != QAbstractSocket::ConnectedState)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        delete server.nextPendingConnection();
        client.reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainConnects)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);

} // namespace
