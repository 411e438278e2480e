#include "Wemba/Networking/UDP/Listener.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/UDP/Receiver.h"
#include "Wemba/Networking/UDP/Socket.h"

#include <utp.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace UDP {

namespace {

Listener* listenerOf(utp_callback_arguments* args)
{
    return static_cast<Listener*>(utp_context_get_userdata(args->context));
}

Socket* socketOf(utp_callback_arguments* args)
{
    return args->socket ? static_cast<Socket*>(utp_get_userdata(args->socket)) : nullptr;
}

// Marks the listener as being inside a callback, so that nothing closes a
// handle or runs the time-outs under libutp's feet.
class InCallback {
public:
    explicit InCallback(utp_callback_arguments* args) : _listener(listenerOf(args))
    {
        if (_listener)
            _listener->enterCallback();
    }
    ~InCallback()
    {
        if (_listener)
            _listener->leaveCallback();
    }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

private:
    Listener* _listener;
};

uint64 onSendTo(utp_callback_arguments* args)
{
    Listener* listener = listenerOf(args);
    if (!listener || !args->address)
        return 0;
    listener->sendTo(args->buf, args->len, args->address, args->address_len);
    return 0;
}

uint64 onFirewall(utp_callback_arguments* args)
{
    InCallback guard(args);
    Listener* listener = listenerOf(args);
    if (!listener)
        return 0;
    return listener->refuses(args->address ? QHostAddress(args->address) : QHostAddress()) ? 1 : 0;
}

uint64 onAccept(utp_callback_arguments* args)
{
    InCallback guard(args);
    if (Listener* listener = listenerOf(args))
        listener->accept(args->socket);
    return 0;
}

uint64 onStateChange(utp_callback_arguments* args)
{
    InCallback guard(args);
    if (args->state == UTP_STATE_DESTROYING) {
        if (Listener* listener = listenerOf(args))
            listener->destroying(args->socket);
    }
    if (Socket* socket = socketOf(args))
        socket->reportState(args->state);
    return 0;
}

uint64 onRead(utp_callback_arguments* args)
{
    InCallback guard(args);
    if (Listener* listener = listenerOf(args))
        listener->heard(args->socket);
    if (Socket* socket = socketOf(args))
        socket->reportRead(args->buf, args->len);
    // The handle is alive for the whole callback, whatever became of its
    // socket meanwhile.
    utp_read_drained(args->socket);
    return 0;
}

uint64 onError(utp_callback_arguments* args)
{
    InCallback guard(args);
    if (Socket* socket = socketOf(args))
        socket->reportError(args->error_code);
    return 0;
}

// The socket address of (host, port); all zero for a host of another family.
socklen_t toSockaddr(const QHostAddress& host, quint16 port, sockaddr_storage& storage)
{
    std::memset(&storage, 0, sizeof storage);
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        return sizeof(sockaddr_in6);
    }
    const QString protocol = QString::number(int(host.protocol()));
    LOG_ERROR("Unknown protocol?", protocol);
    // libutp reads an address of no known family as IPv6.
    return sizeof(sockaddr_in6);
}

} // namespace

Listener::Listener(const QHostAddress& address, quint16 port, bool forcePort, bool listening,
                   const NameClient& names, Packet::Hub& hub, QObject* parent)
    : Packet::Listener(parent)
    , _socket(new QUdpSocket(this))
    , _context(utp_init(2))
    , _timer(new QTimer(this))
    , _hub(hub)
    , _listening(listening)
    , _names(names)
{
    QObject::connect(_socket, &QUdpSocket::readyRead, this, &Listener::readyRead);
    QObject::connect(_timer, &QTimer::timeout, this, &Listener::checkTimeouts);
    _timer->start(timeoutInterval);
    if (!_socket->bind(address, port, QUdpSocket::DontShareAddress)) {
        if (forcePort) {
            utp_destroy(_context);
            _context = nullptr;
            throw ConfigurationException(QStringLiteral("Could not bind to port ") + QString::number(port), {}, HERE);
        }
        _socket->bind(address, 0, QUdpSocket::DontShareAddress);
    }
    // A burst of a fast sender must not overflow the system's default buffer:
    // libutp retransmits a lost packet only after a second.
    _socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, socketBufferBytes);
    _socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, socketBufferBytes);
    utp_context_set_userdata(_context, this);
    utp_set_callback(_context, UTP_SENDTO, &onSendTo);
    utp_set_callback(_context, UTP_ON_ERROR, &onError);
    utp_set_callback(_context, UTP_ON_STATE_CHANGE, &onStateChange);
    utp_set_callback(_context, UTP_ON_READ, &onRead);
    utp_set_callback(_context, UTP_ON_FIREWALL, &onFirewall);
    utp_set_callback(_context, UTP_ON_ACCEPT, &onAccept);
}

Listener::~Listener()
{
    // The context frees its sockets; those still alive hear of it through
    // DESTROYING and never touch their handles again.
    utp_context_set_userdata(_context, nullptr);
    utp_destroy(_context);
    _closing.clear();
}

QSet<QUrl> Listener::addresses() const
{
    QSet<QUrl> result;
    if (!_listening)
        return result;
    const QUrl own = _names.currentAddress();
    const QSet<QHostAddress> local = Addresses::local();
    for (const QHostAddress& address : local) {
        QUrl url;
        url.setScheme(QStringLiteral("udp"));
        url.setHost(address.toString());
        url.setPort(port());
        if (own.scheme() == QLatin1String("udp"))
            url.setPath(QLatin1Char('/') + own.host() + QLatin1Char('/') + QString::number(own.port()));
        result.insert(url);
    }
    return result;
}

quint16 Listener::port() const
{
    return _socket->localPort();
}

void Listener::sendLowLevel(const QByteArray& datagram, const QHostAddress& host, quint16 port)
{
    _socket->writeDatagram(datagram, host, port);
}

void Listener::sendTo(const unsigned char* data, size_t size, const sockaddr* address, unsigned int length)
{
    const int known = int(std::min<size_t>(length, sizeof(sockaddr_storage)));
    if (_lastDestination.size() != known || std::memcmp(_lastDestination.constData(), address, size_t(known)) != 0) {
        _lastDestination = QByteArray(reinterpret_cast<const char*>(address), known);
        _lastDestinationHost = QHostAddress(address);
        _lastDestinationPort = 0;
        if (address->sa_family == AF_INET)
            _lastDestinationPort = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        else if (address->sa_family == AF_INET6)
            _lastDestinationPort = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    _socket->writeDatagram(reinterpret_cast<const char*>(data), qint64(size), _lastDestinationHost,
                           _lastDestinationPort);
}

UTPSocket* Listener::connect(const QHostAddress& address, quint16 port, Socket& socket)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol)
        return nullptr;
    sockaddr_storage storage;
    const socklen_t length = toSockaddr(address, port, storage);
    UTPSocket* handle = utp_create_socket(_context);
    ++_sockets;
    socket.adopt(handle);
    utp_connect(handle, reinterpret_cast<const sockaddr*>(&storage), length);
    return handle;
}

bool Listener::process(const QByteArray& datagram, const QHostAddress& host, quint16 port)
{
    return process(datagram.constData(), datagram.size(), host, port);
}

bool Listener::process(const char* datagram, int size, const QHostAddress& host, quint16 port)
{
    // Whatever a datagram makes libutp or this listener log counts against
    // its sender's share.
    if (host != _lastSender || _lastSenderText.isNull()) {
        _lastSender = host;
        _lastSenderText = host.toString();
    }
    const RemoteLogScope scope(_lastSenderText);
    sockaddr_storage storage;
    const socklen_t length = toSockaddr(host, port, storage);
    if (utp_process_udp(_context, reinterpret_cast<const byte*>(datagram), size_t(size),
                        reinterpret_cast<const sockaddr*>(&storage), length)
        != 0)
        return true;
    LOG_WARNING("Couldn't process UDP?");
    return false;
}

void Listener::readyRead()
{
    // Pending datagrams left make the socket report again on the next turn,
    // after timers, other sockets and signals had theirs.
    // The buffer holds the largest datagram there is: no size to ask first,
    // and no asking whether one waits (each question is a system call) - a
    // read of an empty socket fails, which ends the batch.
    if (_readBuffer.isEmpty())
        _readBuffer.resize(65536);
    for (int i = 0; i < readBatch; ++i) {
        QHostAddress host;
        quint16 port = 0;
        const qint64 read = _socket->readDatagram(_readBuffer.data(), _readBuffer.size(), &host, &port);
        if (read < 0)
            break;
        _datagramsRead.fetch_add(1, std::memory_order_relaxed);
        process(_readBuffer.constData(), int(read), host, port);
    }
    utp_issue_deferred_acks(_context);
}

void Listener::checkTimeouts()
{
    if (_callbackDepth > 0) {
        // libutp is not made to run its time-outs from inside itself: they
        // may free the socket it is working on.
        if (!_checkQueued) {
            _checkQueued = true;
            QMetaObject::invokeMethod(this, [this] {
                _checkQueued = false;
                checkTimeouts();
            }, Qt::QueuedConnection);
        }
        return;
    }
    utp_check_timeouts(_context);
    _timer->start(timeoutInterval);
}

void Listener::close(UTPSocket* handle)
{
    if (!handle)
        return;
    if (_callbackDepth == 0) {
        utp_close(handle);
        return;
    }
    if (_closing.empty())
        QMetaObject::invokeMethod(this, [this] { closePending(); }, Qt::QueuedConnection);
    _closing.push_back(handle);
}

void Listener::closePending()
{
    std::vector<UTPSocket*> handles;
    handles.swap(_closing);
    for (UTPSocket* handle : handles)
        utp_close(handle);
}

void Listener::destroying(UTPSocket* handle)
{
    --_sockets;
    const auto setup = _setupOfHandle.constFind(handle);
    if (setup != _setupOfHandle.constEnd())
        release(setup.value());
    _closing.erase(std::remove(_closing.begin(), _closing.end(), handle), _closing.end());
}

bool Listener::refuses(const QHostAddress& source)
{
    if (!_listening)
        return true;
    if (_setupsBySource.value(source) >= setupsPerSource)
        return true;
    if (int(_setups.size()) < setupsInAll)
        return false;
    // The source holding the most set-ups gives way first, so that a flood
    // from many sources wears itself down before a source with one.
    int most = 0;
    for (const auto& setup : _setups)
        if (!setup.second.heard)
            most = std::max(most, _setupsBySource.value(setup.second.source));
    for (auto it = _setups.begin(); it != _setups.end(); ++it) {
        if (it->second.heard || _setupsBySource.value(it->second.source) < most)
            continue;
        UTPSocket* handle = it->second.handle;
        release(it->first);
        // Inside libutp's callback the handle is closed once it returned.
        if (auto* socket = static_cast<Socket*>(utp_get_userdata(handle)))
            socket->disconnect();
        else
            close(handle);
        return false;
    }
    return true;
}

void Listener::heard(UTPSocket* handle)
{
    const auto setup = _setupOfHandle.constFind(handle);
    if (setup == _setupOfHandle.constEnd())
        return;
    const auto it = _setups.find(setup.value());
    if (it != _setups.end())
        it->second.heard = true;
}

void Listener::release(quint64 id)
{
    const auto it = _setups.find(id);
    if (it == _setups.end())
        return;
    _setupOfHandle.remove(it->second.handle);
    const auto count = _setupsBySource.find(it->second.source);
    if (count != _setupsBySource.end() && --count.value() <= 0)
        _setupsBySource.erase(count);
    _setups.erase(it);
}

void Listener::accept(UTPSocket* handle)
{
    ++_sockets;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    const QHostAddress source = utp_getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0
                                    ? QHostAddress(reinterpret_cast<const sockaddr*>(&peer))
                                    : QHostAddress();
    const quint64 id = _nextSetup++;
    _setups.emplace(id, Setup{handle, source, false});
    _setupOfHandle.insert(handle, id);
    ++_setupsBySource[source];

    const PrivateKey& key = _hub.privateKey();
    std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> owned(new Socket(*this));
    auto* socket = static_cast<Socket*>(owned.get());
    socket->adopt(handle);
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> receiver(
        new Receiver(std::move(owned), key, this));
    // The set-up ends with the handshake, whichever way.
    QObject::connect(receiver.get(), &Packet::Connecting::succeeded, this, [this, id] { release(id); });
    QObject::connect(receiver.get(), &Packet::Connecting::failed, this, [this, id] { release(id); });
    socket->send(QByteArray());
    _hub.addConnecting(std::move(receiver));
}

} // namespace UDP
