#pragma once

#include "Wemba/Networking/PacketListener.h"

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

class NameClient;

namespace Packet {
class Hub;
}

namespace TCP {

// Accepts TCP connections and hands each to the hub as a TCP::Receiver.
// In TLS mode it still accepts plain TCP: the mode only makes it publish a
// "tls" URL under its host name, for a deployment that ends TLS in front of
// it. Lives on the hub's thread.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    class Server : public QTcpServer {
    public:
        Server(Packet::Hub& hub, Listener& listener);

    protected:
        void incomingConnection(qintptr descriptor) override;

    private:
        Packet::Hub& _hub;
        Listener& _listener;
    };

    // Throws ConfigurationException "Secure connection cannot be formed
    // without a hostname" for tls without a host name, and "Could not bind to
    // port <port>" when the port is busy and either forcePort is set or the
    // port was 0; a busy port without forcePort is replaced by one the system
    // chooses. The name client must outlive the listener.
    Listener(const QHostAddress& address, const QString& hostname, bool tls, quint16 port, bool forcePort,
             const NameClient& nameClient, Packet::Hub& hub, QObject* parent = nullptr);
    ~Listener() override;

    // The bound port.
    quint16 port() const;
    // With a host name: "tls://host:port" in TLS mode, else
    // "tcp://host:port". Without one: "tcp://A:port" for every local address
    // A, with the path "/" + the device's public host once the name client
    // knows it.
    QSet<QUrl> addresses() const override;

private:
    Server _server;
    bool _tls;
    QString _hostname;
    const NameClient& _nameClient;
};

} // namespace TCP
