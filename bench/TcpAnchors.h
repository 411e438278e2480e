#pragma once

// The TCP anchors that transport benchmarks run next to their own figures:
// plain sockets copying the same bytes, and handshakes over the TCP
// transport between two hub doubles.
#include "tests/Wemba/Networking/Support/EventLoop.h"
#include "tests/Support/FakeHub.h"
#include "tests/Wemba/Networking/Support/TcpDevice.h"

#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace TcpAnchors {

// Chunks of state.range(0) bytes through a plain loopback socket pair, with
// the given number of chunks in flight.
inline void runPlainCopy(benchmark::State& state, int window)
{
    const QHostAddress loopback(QHostAddress::LocalHost);
    QTcpServer server;
    server.listen(loopback, 0);
    QTcpSocket client;
    client.connectToHost(loopback, server.serverPort());
    client.waitForConnected(30000);
    pumpUntil([&] { return server.hasPendingConnections(); });
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    accepted->setParent(nullptr);
    const QByteArray chunk(int(state.range(0)), 'r');
    qint64 received = 0;
    qint64 sent = 0;
    QObject::connect(accepted.get(), &QIODevice::readyRead, [&] { received += accepted->readAll().size(); });
    for (auto _ : state) {
        while (sent - received < qint64(window) * chunk.size()) {
            client.write(chunk);
            sent += chunk.size();
        }
        const qint64 target = received + chunk.size();
        while (received < target)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    pumpUntil([&] { return received >= sent; });
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}

// Counts succeeded candidates on its side and drops them at once.
class CountingHub : public FakeHub {
public:
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        Packet::Connecting* raw = candidate.release();
        QObject::connect(raw, &Packet::Connecting::succeeded, [this](Packet::Connecting& done) {
            ++succeeded;
            done.deleteLater();
        });
        QObject::connect(raw, &Packet::Connecting::failed, [this](Packet::Connecting& done) {
            ++failed;
            done.deleteLater();
        });
    }
    int succeeded = 0;
    int failed = 0;
};

// One whole handshake over TCP on 127.0.0.1 per iteration.
inline void runHandshakes(benchmark::State& state)
{
    CountingHub a;
    CountingHub b;
    Set<PublicKey> trusted;
    NameClient nameClient(a, trusted, nullptr, new NetworkMonitor);
    TCP::Listener listener(QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, nameClient, b);
    TCP::Connector connector(a.privateKey(), nameClient);
    const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port()));
    for (auto _ : state) {
        const int before = a.succeeded;
        a.addConnecting(connector.connectTo(url, b.peerKey(), nullptr));
        while (a.succeeded == before && a.failed == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (a.failed != 0)
        state.SkipWithError("a handshake failed");
    state.SetItemsProcessed(state.iterations());
    drainEvents();
}

// Two devices whose hubs dial each other over TCP on 127.0.0.1, a calling b.
struct TcpPair {
    TcpPair()
        : listener(QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, b.nameClient, b.hub),
          connector(a.hub.privateKey(), a.nameClient)
    {
        a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port())),
                                                b.hub.peerKey(), nullptr));
    }
    // a's session with b once it stands; null when it does not come.
    RPC::Session* session()
    {
        pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr; });
        return a.hub.session(b.hub.peerKey());
    }

    TcpDevice a;
    TcpDevice b;
    TCP::Listener listener;
    TCP::Connector connector;
};

} // namespace TcpAnchors
