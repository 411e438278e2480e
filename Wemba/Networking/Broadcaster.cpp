/*
 * Exchanges peer certificates with the local network over one UDP socket. Outgoing,
 * certificateUpdated, the periodic timer and reply all end in sendPeerCertificate, which writes
 * the datagram to each broadcast address and restarts the periodic timer. Incoming,
 * readBroadcastDatagram hands each complete datagram to receive, which filters, decodes and stores
 * it and says whether an answer is due. The interval of _timer also holds the announcement
 * backoff, while _lastReply and _replyTimer space out the answers.
 */
#include "Wemba/Networking/Broadcaster.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QMetaEnum>
#include <QNetworkInterface>
#include <QUdpSocket>

const QByteArray& Broadcaster::announcePrefix()
{
    // The sixteen hex digits give the eight bytes that receive cuts off by prefixSize, so the
    // length of either prefix and that constant must change together.
    static const QByteArray prefix = QByteArray::fromHex("da20a95b88517eae");
    return prefix;
}

const QByteArray& Broadcaster::replyPrefix()
{
    static const QByteArray prefix = QByteArray::fromHex("460686bdb8abb27a");
    return prefix;
}

Broadcaster::Broadcaster(CertificateDatabase& database, const PeerKey& ownKey, BroadcastAddresses addresses,
                         Writer writer)
    : CertificateListener(database)
    , _socket(new QUdpSocket(this))
    , _ownKey(ownKey)
    , _addresses(addresses ? std::move(addresses) : BroadcastAddresses(&Broadcaster::hostBroadcastAddresses))
    , _writer(std::move(writer))
    , _checks(perSourceRate, totalRate, maxSources)
{
    // Calling an empty std::function throws, so a missing writer is replaced here, before anything
    // can send. The lambda holds this, whose child the socket is.
    if (!_writer) {
        _writer = [this](const QByteArray& datagram, const QHostAddress& address, quint16 toPort) {
            return _socket->writeDatagram(datagram, address, toPort);
        };
    }
    _timer.setSingleShot(false);
    // Zero is the start of the backoff: the first own certificate restarts the timer with it, so
    // the next announcement follows on the next turn of the event loop and sets the first real
    // interval.
    _timer.setInterval(0);
    connect(_socket, &QUdpSocket::readyRead, this, &Broadcaster::readBroadcastDatagram, Qt::UniqueConnection);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &Broadcaster::socketError);
    connect(&_timer, &QTimer::timeout, this, &Broadcaster::sendBroadcastDatagram);
    _replyTimer.setSingleShot(true);
    connect(&_replyTimer, &QTimer::timeout, this, &Broadcaster::reply);
    if (!_socket->bind(QHostAddress::Any, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
        LOG_NOTICE("Could not bind udp broadcast port.");
}

PeerCertificate Broadcaster::cert() const { return _database.getCertificate(_ownKey); }

QList<QHostAddress> Broadcaster::hostBroadcastAddresses()
{
    QList<QHostAddress> addresses;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        // Qt derives a broadcast address from the netmask even for interfaces
        // that cannot broadcast, the loopback one among them.
        if (!networkInterface.flags().testFlag(QNetworkInterface::CanBroadcast))
            continue;
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries()) {
            if (!entry.broadcast().isNull())
                addresses.append(entry.broadcast());
        }
    }
    return addresses;
}

void Broadcaster::certificateUpdated(const PeerCertificate& certificate)
{
    // Updates for other peers' keys arrive here too and are passed over. A key that cannot be
    // decoded gives an empty optional instead of an exception.
    const auto key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    if (key && *key == _ownKey)
        sendPeerCertificate(announcePrefix(), certificate, -1);
}

void Broadcaster::sendBroadcastDatagram()
{
    // Computed from the interval that has just run out: 0 gives 200, then 1000, 5000 and 25000,
    // and 125000 is cut to 60000, where it stays.
    const qint64 next = qBound<qint64>(minimumIntervalMs, qint64(_timer.interval()) * 5, maximumIntervalMs);
    sendPeerCertificate(announcePrefix(), cert(), next);
}

void Broadcaster::sendPeerCertificate(const QByteArray& prefix, const PeerCertificate& certificate, qint64 interval)
{
    const QByteArray datagram = prefix + ModelToBix::convert(certificate, false);
    // Leaves before the timer is touched, so a periodic timer that is already running keeps its
    // interval.
    if (INVARIANT_FAILED(datagram.size() > (int) maxDatagramSize))
        return;
    for (const QHostAddress& address : _addresses()) {
        const qint64 written = _writer(datagram, address, port);
        // A failed or short write is only logged: the remaining addresses still get the datagram,
        // and the timer restarts below regardless.
        if (written != datagram.size())
            LOG_NOTICE("Could not write broadcast datagram", written, datagram.size());
    }
    // With -1 the wait begins anew at the same length, so an answer sent 3000 ms into a 5000 ms
    // interval puts the next announcement 5000 ms after that answer.
    _timer.start(interval != -1 ? int(interval) : _timer.interval());
}

bool Broadcaster::receive(CertificateDatabase& database, SourceRateLimiter& limiter, const QByteArray& datagram,
                          const QHostAddress& sender)
{
    if (datagram.size() < prefixSize)
        return false;
    const QByteArray prefix = datagram.left(prefixSize);
    // Remembered because replies are stored like announcements but must return false; otherwise
    // two devices would go on answering each other.
    const bool announcement = prefix == announcePrefix();
    if (!announcement && prefix != replyPrefix())
        return false;
    const int size = datagram.size() - prefixSize;
    if (size > CertificateDatabase::MaxCertificateBytes) {
        LOG_VERBOSE("Ignoring a broadcast certificate of {size} bytes", size);
        return false;
    }
    const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), datagram.mid(prefixSize), false);
    // The static_cast below is valid only for this type, so a record of another type must end
    // here.
    if (record.constData()->typeId() != PeerCertificate::Type)
        return false;
    const PeerCertificate certificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
    const std::optional<PeerKey> key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    if (!key)
        return false;
    // Nothing new costs no signature check; the held certificate was checked
    // when it was stored.
    if (!database.fresherThanKnown(certificate))
        return announcement && database.getCertificate(*key) == certificate;
    // Comes after the freshness test, so repeated announcements of a known certificate do not use
    // up the sender's allowance.
    if (!limiter.admit(sender)) {
        LOG_VERBOSE("Ignoring a broadcast certificate beyond the rate limit");
        return false;
    }
    // addCertificate stands first so that it also runs for a reply; with the operands swapped,
    // certificates from replies would never be stored.
    return database.addCertificate(certificate, false) && announcement;
}

void Broadcaster::readBroadcastDatagram()
{
    bool replyDue = false;
    // Datagrams left make the socket report again on the next turn.
    for (int i = 0; i < readBatch && _socket->hasPendingDatagrams(); ++i) {
        const qint64 size = _socket->pendingDatagramSize();
        // The bounds turn a size of -1, which Qt gives when no datagram is waiting, into an empty
        // buffer instead of a negative length.
        QByteArray buffer(int(qBound<qint64>(0, size, maxDatagramSize)), Qt::Uninitialized);
        QHostAddress sender;
        const qint64 read = _socket->readDatagram(buffer.data(), buffer.size(), &sender);
        // Ends only the reading: an answer earned by an earlier datagram of this batch is still
        // sent below.
        if (read < 0)
            break;
        _datagramsRead.fetch_add(1, std::memory_order_relaxed);
        // A read that differs from the announced size is counted but not decoded, as its
        // certificate may be incomplete.
        if (read != size)
            continue;
        const RemoteLogScope scope(sender.toString());
        if (receive(_database, _checks, buffer, sender))
            replyDue = true;
    }
    // A running reply timer already stands for an answer to come, which serves this batch as well.
    if (!replyDue || _replyTimer.isActive())
        return;
    // Before the first answer the clock is invalid and counts as 200 ms, so that answer goes out
    // at once. Later, 150 ms after an answer, the next one waits the remaining 50 ms.
    const qint64 since = _lastReply.isValid() ? _lastReply.elapsed() : qint64(minimumIntervalMs);
    if (since >= minimumIntervalMs)
        reply();
    else
        _replyTimer.start(int(minimumIntervalMs - since));
}

void Broadcaster::reply()
{
    // Restarted on both paths, direct and delayed, so the spacing is measured from the latest
    // answer.
    _lastReply.start();
    sendPeerCertificate(replyPrefix(), cert(), -1);
}

void Broadcaster::socketError(QAbstractSocket::SocketError error)
{
    // For a value without a key valueToKey returns null, which fromLatin1 turns into a null
    // string.
    const QString socketError = QString::fromLatin1(QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
    LOG_NOTICE("Socket error: {socketError}", socketError);
}
