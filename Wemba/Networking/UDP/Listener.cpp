#include "Wemba/Networking/UDP/Listener.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/UDP/Receiver.h"
#include "Wemba/Networking/UDP/Socket.h"

#include <utp.h>

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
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

// Connection ids and first sequence numbers come from libsodium: libutp's own
// rand(), never seeded, would draw the same ones in every new process, and a
// restarted daemon would take packets meant for a connection of its former
// life.
uint64 onRandom(utp_callback_arguments*)
{
    return EntropyPool::randomNumber();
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

uint64 onReadBufferSize(utp_callback_arguments* args)
{
    Socket* socket = socketOf(args);
    return socket ? uint64(socket->heldBytes()) : 0;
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

// The sender as libutp is given it: an IPv4-mapped address as IPv4, an IPv6
// one without flow or scope.
socklen_t asUtpSender(const sockaddr_storage& from, sockaddr_storage& to)
{
    std::memset(&to, 0, sizeof to);
    if (from.ss_family == AF_INET) {
        std::memcpy(&to, &from, sizeof(sockaddr_in));
        return sizeof(sockaddr_in);
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    if (from.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        auto& in = reinterpret_cast<sockaddr_in&>(to);
        in.sin_family = AF_INET;
        in.sin_port = in6.sin6_port;
        std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
        return sizeof(sockaddr_in);
    }
    auto& out6 = reinterpret_cast<sockaddr_in6&>(to);
    out6.sin6_family = AF_INET6;
    if (from.ss_family == AF_INET6) {
        out6.sin6_port = in6.sin6_port;
        out6.sin6_addr = in6.sin6_addr;
    }
    return sizeof(sockaddr_in6);
}

// Whether two senders as libutp is given them have the same host.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr
               == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr))
           == 0;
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
    const int descriptor = int(_socket->socketDescriptor());
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (descriptor >= 0 && ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        _outgoing.setSocket(descriptor, local.ss_family);
    if (descriptor >= 0) {
        // The socket is read here, in batches, never through Qt: trains of
        // one sender's datagrams that the system hands over in one piece
        // (UDP_GRO) are cut apart by the segment size it reports.
        const int coalesce = 1;
        ::setsockopt(descriptor, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce);
        _notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        QObject::connect(_notifier, &QSocketNotifier::activated, this, &Listener::readyRead);
        // Datagrams that a full send buffer held back leave once it has room.
        _writable = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
        _writable->setEnabled(false);
        QObject::connect(_writable, &QSocketNotifier::activated, this, &Listener::flushDatagrams);
    }
    _lastTraffic = std::chrono::steady_clock::now() - std::chrono::milliseconds(busyPeriod);
    utp_context_set_userdata(_context, this);
    utp_set_callback(_context, UTP_SENDTO, &onSendTo);
    utp_set_callback(_context, UTP_ON_ERROR, &onError);
    utp_set_callback(_context, UTP_ON_STATE_CHANGE, &onStateChange);
    utp_set_callback(_context, UTP_ON_READ, &onRead);
    utp_set_callback(_context, UTP_GET_READ_BUFFER_SIZE, &onReadBufferSize);
    utp_set_callback(_context, UTP_ON_FIREWALL, &onFirewall);
    utp_set_callback(_context, UTP_ON_ACCEPT, &onAccept);
    utp_set_callback(_context, UTP_GET_RANDOM, &onRandom);
}

Listener::~Listener()
{
    // The context frees its sockets; those still alive hear of it through
    // DESTROYING and never touch their handles again.
    utp_context_set_userdata(_context, nullptr);
    utp_destroy(_context);
    _closing.clear();
    // What the turn queued still leaves, before the socket goes.
    _outgoing.flush();
    delete _notifier;
    delete _writable;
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
    if (host.protocol() != QAbstractSocket::IPv4Protocol && host.protocol() != QAbstractSocket::IPv6Protocol)
        return;
    sockaddr_storage storage;
    const socklen_t length = toSockaddr(host, port, storage);
    sendTo(reinterpret_cast<const unsigned char*>(datagram.constData()), size_t(datagram.size()),
           reinterpret_cast<const sockaddr*>(&storage), length);
}

void Listener::sendTo(const unsigned char* data, size_t size, const sockaddr* address, unsigned int length)
{
    // The first datagram of a turn arranges for the batch to leave when the
    // turn ends, unless a read holds it until it is done; a full batch
    // leaves at once.
    if (!_flushQueued && _holding == 0) {
        _flushQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            _flushQueued = false;
            flushDatagrams();
        }, Qt::QueuedConnection);
    }
    ++_datagramsQueued;
    _outgoing.add(data, size, address, socklen_t(length));
}

void Listener::flushDatagrams()
{
    _outgoing.flush();
    if (_writable)
        _writable->setEnabled(_outgoing.blocked());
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
    socket.noteLocalAddress();
    return handle;
}

bool Listener::process(const QByteArray& datagram, const QHostAddress& host, quint16 port)
{
    return process(datagram.constData(), datagram.size(), host, port);
}

bool Listener::process(const char* datagram, int size, const QHostAddress& host, quint16 port)
{
    sockaddr_storage storage;
    const socklen_t length = toSockaddr(host, port, storage);
    return process(datagram, size, storage, length);
}

bool Listener::process(const char* datagram, int size, const sockaddr_storage& sender, socklen_t length)
{
    // Whatever a datagram makes libutp or this listener log counts against
    // its sender's share.
    if (!_lastSenderKnown || !sameHost(sender, _lastSender)) {
        _lastSender = sender;
        _lastSenderKnown = true;
        _lastSenderText = sender.ss_family == AF_INET || sender.ss_family == AF_INET6
                              ? QHostAddress(reinterpret_cast<const sockaddr*>(&sender)).toString()
                              : QString();
    }
    const RemoteLogScope scope(_lastSenderText);
    if (utp_process_udp(_context, reinterpret_cast<const byte*>(datagram), size_t(size),
                        reinterpret_cast<const sockaddr*>(&sender), length)
        != 0)
        return true;
    LOG_WARNING("Couldn't process UDP?");
    return false;
}

int Listener::readBatchNow()
{
    int budget = readBatch;
    // First what an earlier turn read and had no room for.
    while (budget > 0 && !_carried.empty()) {
        Carried& read = _carried.front();
        const size_t used = handOver(read.bytes.constData(), size_t(read.bytes.size()), read, budget);
        if (used < size_t(read.bytes.size()))
            read.bytes.remove(0, int(used));
        else
            _carried.pop_front();
    }
    if (budget > 0)
        readSocket(budget);
    if (!_carried.empty() && !_readQueued) {
        // The socket may have nothing more to report: the rest comes on the
        // next turn all the same.
        _readQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            _readQueued = false;
            readyRead();
        }, Qt::QueuedConnection);
    }
    return readBatch - budget;
}

int Listener::readSocket(int& budget)
{
    // A slot holds the largest datagram, or train of datagrams, there is.
    constexpr size_t slot = 65536;
    // Room for the segment size and whatever else the socket reports.
    constexpr size_t controlBytes = 256;
    if (!_batchBuffer) {
        // Untouched pages cost nothing: only what datagrams fill is used.
        _batchBuffer.reset(new char[size_t(readBatch) * slot]);
        _batchControls.resize(size_t(readBatch) * controlBytes);
        _batchSenders.resize(size_t(readBatch));
        _batchPieces.resize(size_t(readBatch));
        _batchMessages.resize(size_t(readBatch));
    }
    const int count = std::min(budget, readBatch);
    for (size_t i = 0; i < size_t(count); ++i) {
        _batchPieces[i] = {_batchBuffer.get() + i * slot, slot};
        mmsghdr& message = _batchMessages[i];
        std::memset(&message, 0, sizeof message);
        message.msg_hdr.msg_name = &_batchSenders[i];
        message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        message.msg_hdr.msg_iov = &_batchPieces[i];
        message.msg_hdr.msg_iovlen = 1;
        message.msg_hdr.msg_control = _batchControls.data() + i * controlBytes;
        message.msg_hdr.msg_controllen = controlBytes;
    }
    const int descriptor = int(_socket->socketDescriptor());
    int received;
    do {
        ++_readCalls;
        received = ::recvmmsg(descriptor, _batchMessages.data(), unsigned(count), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    for (size_t i = 0; i < size_t(std::max(received, 0)); ++i) {
        msghdr& header = _batchMessages[i].msg_hdr;
        size_t segment = 0;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
            if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(control), sizeof size);
                segment = size_t(std::max(size, 0));
            }
        }
        Carried read;
        read.length = asUtpSender(_batchSenders[i], read.sender);
        read.segment = segment;
        const char* bytes = _batchBuffer.get() + i * slot;
        const size_t total = _batchMessages[i].msg_len;
        const size_t used = handOver(bytes, total, read, budget);
        if (used < total) {
            read.bytes = QByteArray(bytes + used, int(total - used));
            _carried.push_back(std::move(read));
        }
    }
    return std::max(received, 0);
}

size_t Listener::handOver(const char* bytes, size_t total, const Carried& from, int& budget)
{
    if (from.segment == 0 || from.segment >= total) {
        if (budget <= 0)
            return 0;
        --budget;
        _datagramsRead.fetch_add(1, std::memory_order_relaxed);
        process(bytes, int(total), from.sender, from.length);
        return total;
    }
    // A train: datagrams of the segment size, the last one possibly shorter.
    size_t offset = 0;
    for (; offset < total && budget > 0; offset += from.segment) {
        --budget;
        _datagramsRead.fetch_add(1, std::memory_order_relaxed);
        process(bytes + offset, int(std::min(from.segment, total - offset)), from.sender, from.length);
    }
    return std::min(offset, total);
}

void Listener::readyRead()
{
    // One batch per turn, read with one system call into slots that hold the
    // largest datagram or train there is; datagrams left make the socket
    // report again on the next turn, after timers, other sockets and signals
    // had theirs. What the batch makes libutp send leaves when it is done.
    ++_holding;
    readBatchNow();
    utp_issue_deferred_acks(_context);
    if (--_holding == 0)
        flushDatagrams();
    // Datagrams came: the pump keeps the busy pace.
    restartTimer();
}

void Listener::issueDeferredAcks()
{
    // Inside libutp's callbacks, or during a read, the read issues them.
    if (_callbackDepth > 0 || _holding > 0)
        return;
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
    restartTimer();
}

void Listener::restartTimer()
{
    const auto now = std::chrono::steady_clock::now();
    const quint64 traffic = _datagramsQueued + datagramsRead();
    if (traffic != _trafficSeen) {
        _trafficSeen = traffic;
        _lastTraffic = now;
    }
    const int interval =
        now - _lastTraffic < std::chrono::milliseconds(busyPeriod) ? busyTimeoutInterval : timeoutInterval;
    // The timer repeats: running at this interval, it fires within it
    // anyway, and restarting it for every write would only cost.
    if (_timer->isActive() && _timer->interval() == interval)
        return;
    _timer->start(interval);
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
    socket->noteLocalAddress();
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> receiver(
        new Receiver(std::move(owned), key, this));
    // The set-up ends with the handshake, whichever way.
    QObject::connect(receiver.get(), &Packet::Connecting::succeeded, this, [this, id] { release(id); });
    QObject::connect(receiver.get(), &Packet::Connecting::failed, this, [this, id] { release(id); });
    socket->send(QByteArray());
    _hub.addConnecting(std::move(receiver));
}

} // namespace UDP
