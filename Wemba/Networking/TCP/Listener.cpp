/*
 * Accepts TCP connections, bounds how many handshakes wait at once, and publishes the URLs under
 * which the port can be dialled. A descriptor passes from the server through the accept backoff to
 * accept, which counts it, wraps it in a socket and a receiver and gives that to the hub; the
 * receiver's succeeded or failed signal takes the count back. The total and the per-address counts
 * must move together, since both decide whether the next connection is admitted.
 */
#include "Wemba/Networking/TCP/Listener.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/TCP/Receiver.h"
#include "Wemba/Networking/TCP/Socket.h"
#include "Wemba/Util/AcceptBackoff.h"

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace TCP {

namespace {

// The remote address of an accepted descriptor; a mapped IPv4 address as
// IPv4, so that one device counts as one address on either listener.
QHostAddress peerOf(qintptr descriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // Descriptors whose peer cannot be read all get the null address and so share one per-address
    // count.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
    QHostAddress address(reinterpret_cast<const sockaddr*>(&storage));
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // The flag is also set for an address that is already IPv4, hence the protocol test.
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        address = QHostAddress(v4);
    return address;
}

} // namespace

Listener::Server::Server(Packet::Hub&, Listener& listener) : _listener(listener) {}

void Listener::Server::incomingConnection(qintptr descriptor)
{
    if (_listener._backoff->accepted(descriptor))
        _listener.accept(descriptor);
}

void Listener::accept(qintptr descriptor)
{
    const QHostAddress from = peerOf(descriptor);
    // Tested before counting: the 64th pending handshake from an address is admitted, the 65th
    // closed. value() adds no entry for an address that is turned away.
    if (_pendingTotal >= maximumPending || _pendingFrom.value(from) >= maximumPendingPerAddress) {
        const QString address = from.toString();
        LOG_VERBOSE("Too many pending handshakes, closing a connection from {address}", address);
        ::close(int(descriptor));
        return;
    }
    // Counted before the handover, so that an outcome signalled during addConnecting already finds
    // its count.
    ++_pendingTotal;
    ++_pendingFrom[from];
    std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket(new Socket(descriptor, nullptr, _timers));
    auto* receiver = new Receiver(std::move(socket), _hub.privateKey(), this);
    // A candidate ends exactly once, with one of the two.
    auto counted = std::make_shared<bool>(true);
    // Both connections hold their own copy of this lambda but share the flag, so that a second
    // signal cannot lower the counts twice.
    auto ended = [this, from, counted] {
        if (!*counted)
            return;
        *counted = false;
        handshakeEnded(from);
    };
    connect(receiver, &Packet::Connecting::succeeded, this, ended);
    connect(receiver, &Packet::Connecting::failed, this, ended);
    _hub.addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(receiver));
}

void Listener::handshakeEnded(const QHostAddress& from)
{
    --_pendingTotal;
    // An entry is dropped when its count reaches zero, so that the hash holds only addresses with
    // pending handshakes and does not grow with every address ever seen.
    const auto it = _pendingFrom.find(from);
    if (it != _pendingFrom.end() && --it.value() <= 0)
        _pendingFrom.erase(it);
}

// Members are initialised in the order of their declaration: _server must stay declared before
// _backoff, which is built on it.
Listener::Listener(const QHostAddress& address, const QString& hostname, bool tls, quint16 port, bool forcePort,
                   const NameClient& nameClient, Packet::Hub& hub, QObject* parent, Stream::Timer::Factory timers)
    : Packet::Listener(parent)
    , _hub(hub)
    , _timers(std::move(timers))
    , _server(hub, *this)
    , _backoff(new AcceptBackoff(_server, QStringLiteral("TCP listener")))
    , _tls(tls)
    , _hostname(hostname)
    , _nameClient(nameClient)
{
    if (tls && hostname.isEmpty())
        throw ConfigurationException(QStringLiteral("Secure connection cannot be formed without a hostname"), {},
                                     HERE);
    if (_server.listen(address, port))
        return;
    // The retry on a system-chosen port runs only if a specific port was asked for and is not
    // forced. The message names the requested port, even when the retry failed too.
    if (port == 0 || forcePort || !_server.listen(address, 0))
        throw ConfigurationException(QStringLiteral("Could not bind to port ") + QString::number(port),
                                     {{"error", _server.errorString()}}, HERE);
}

Listener::~Listener() = default;

quint16 Listener::port() const
{
    return _server.serverPort();
}

QSet<QUrl> Listener::addresses() const
{
    QSet<QUrl> urls;
    if (!_hostname.isEmpty()) {
        QUrl url;
        url.setScheme(_tls ? QStringLiteral("tls") : QStringLiteral("tcp"));
        url.setHost(_hostname);
        url.setPort(port());
        urls.insert(url);
        return urls;
    }
    const QUrl current = _nameClient.currentAddress();
    for (const QHostAddress& address : Addresses::local()) {
        QUrl url;
        // Plain tcp fits every URL here, since the constructor refuses TLS without a host name.
        url.setScheme(QStringLiteral("tcp"));
        url.setHost(address.toString());
        url.setPort(port());
        // Connector::connectTo compares this path with its own public host and skips the URL when
        // they differ. Without a path the URL is dialled from anywhere.
        if (!current.isEmpty())
            url.setPath(QLatin1Char('/') + current.host(QUrl::FullyEncoded), QUrl::TolerantMode);
        urls.insert(url);
    }
    return urls;
}

} // namespace TCP
