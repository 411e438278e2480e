#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketConnector.h"
#include "Wemba/Networking/Stream/Socket.h"

#include <QHostAddress>

class NameClient;

namespace TCP {

// Dials "tcp" and "tls" URLs. A host that parses as an IP address is dialled
// in plain TCP whatever the scheme; a host name is dialled with TLS exactly
// when the scheme is "tls". A URL's path may name the public host behind
// which its address is reachable: such a URL is dialled only when that is
// the URL's own host or this device's public host too.
class Connector : public Packet::Connector {
public:
    using SocketPtr = std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>;

    // Both must outlive the connector.
    Connector(const PrivateKey& own, const NameClient& nameClient);
    ~Connector() override;

    // A new TCP::Initiator, or none when the URL is not to be dialled (see
    // above) or names no host or port.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                         const PeerKey& peer,
                                                                                         QObject* parent) override;
    // An initiator over a connected descriptor: its request goes out at once.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(qintptr descriptor,
                                                                                         const PeerKey& peer,
                                                                                         QObject* parent);
    // A receiver over a connected descriptor.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> receiveFrom(qintptr descriptor,
                                                                                           QObject* parent);

protected:
    // The sockets of dialled attempts: a TCP::Socket to the host name (with
    // TLS when tls) or to the address.
    virtual SocketPtr dialHost(const QString& host, bool tls, quint16 port);
    virtual SocketPtr dialAddress(const QHostAddress& address, quint16 port);

private:
    const PrivateKey& _own;
    const NameClient& _nameClient;
};

} // namespace TCP
