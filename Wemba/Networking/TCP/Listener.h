#pragma once

#include "Wemba/Networking/PacketListener.h"
#include "Wemba/Networking/Stream/Timer.h"

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>

class AcceptBackoff;
class NameClient;

namespace Packet {
class Hub;
}

namespace TCP {

// Accepts TCP connections and hands each to the hub as a TCP::Receiver.
// In TLS mode it still accepts plain TCP: the mode only makes it publish a
// "tls" URL under its host name, for a deployment that ends TLS in front of
// it. Lives on the hub's thread.
//
// A stranger cannot hold it: at most maximumPendingPerAddress handshakes
// from one address and maximumPending in all wait at once (more are closed
// as soon as they are accepted), each has the receiver's deadline, and an
// accept error (out of descriptors) pauses accepting for a while instead of
// ending it.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    class Server : public QTcpServer {
    public:
        Server(Packet::Hub& hub, Listener& listener);

    protected:
        void incomingConnection(qintptr descriptor) override;

    private:
        Listener& _listener;
    };

    static constexpr int maximumPendingPerAddress = 64;
    static constexpr int maximumPending = 1024;

    // Throws ConfigurationException "Secure connection cannot be formed
    // without a hostname" for tls without a host name, and "Could not bind to
    // port <port>" when the port is busy and either forcePort is set or the
    // port was 0; a busy port without forcePort is replaced by one the system
    // chooses. The name client must outlive the listener. timers makes the
    // timers of the accepted sockets and their handshake deadlines.
    Listener(const QHostAddress& address, const QString& hostname, bool tls, quint16 port, bool forcePort,
             const NameClient& nameClient, Packet::Hub& hub, QObject* parent = nullptr,
             Stream::Timer::Factory timers = Stream::Timer::systemFactory());
    ~Listener() override;

    // The bound port.
    quint16 port() const;
    // With a host name: "tls://host:port" in TLS mode, else
    // "tcp://host:port". Without one: "tcp://A:port" for every local address
    // A, with the path "/" + the device's public host once the name client
    // knows it.
    QSet<QUrl> addresses() const override;

    // Accepted sockets whose handshake is still pending.
    int pending() const { return _pendingTotal; }
    const AcceptBackoff& backoff() const { return *_backoff; }

private:
    void accept(qintptr descriptor);
    void handshakeEnded(const QHostAddress& from);

    Packet::Hub& _hub;
    Stream::Timer::Factory _timers;
    Server _server;
    AcceptBackoff* _backoff;
    QHash<QHostAddress, int> _pendingFrom;
    int _pendingTotal = 0;
    bool _tls;
    QString _hostname;
    const NameClient& _nameClient;
};

} // namespace TCP
