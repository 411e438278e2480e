#include "Wemba/Networking/Stream/Connection.h"

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Stream/AuthenticatedDecoder.h"
#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"
#include "Wemba/Networking/Stream/LegacyDecoder.h"
#include "Wemba/Networking/Stream/LegacyEncoder.h"

#include <QFutureInterface>
#include <QPointer>

#include <limits>

namespace Stream {

namespace {

// Squeezed in this order: the key, then the first nonce.
AuthenticatedEncryption squeezeEncryption(Sponge& sponge, AuthenticatedEncryption::Cipher cipher)
{
    const int keySize = AuthenticatedEncryption::keySizeFor(cipher);
    ByteArray key(static_cast<unsigned>(keySize));
    sponge.squeeze(key.uchar(), unsigned(keySize));
    return AuthenticatedEncryption(std::move(key), cipher);
}

// Straight into secure memory.
SymmetricKey squeezeLegacyKey(Sponge& sponge)
{
    SecureByteArray key(SymmetricKey::keyBytes);
    {
        SecureByteArray::WriteAccess access(key);
        sponge.squeeze(key.data(), SymmetricKey::keyBytes);
    }
    return SymmetricKey(key);
}

} // namespace

std::unique_ptr<Encoder> Connection::encoderFor(Sponge sponge, std::optional<AuthenticatedEncryption::Cipher> cipher)
{
    if (cipher) {
        AuthenticatedEncryption encryption = squeezeEncryption(sponge, *cipher);
        QByteArray nonce = sponge.squeeze(unsigned(encryption.nonceSize()));
        return std::make_unique<AuthenticatedEncoder>(std::move(encryption), std::move(nonce));
    }
    SymmetricKey key = squeezeLegacyKey(sponge);
    const quint64 counter = sponge.squeezeInt<unsigned long long>();
    return std::make_unique<LegacyEncoder>(std::move(key), counter);
}

std::unique_ptr<Decoder> Connection::decoderFor(Sponge sponge, Buffer buffer,
                                                std::optional<AuthenticatedEncryption::Cipher> cipher)
{
    if (cipher) {
        AuthenticatedEncryption encryption = squeezeEncryption(sponge, *cipher);
        QByteArray nonce = sponge.squeeze(unsigned(encryption.nonceSize()));
        return std::make_unique<AuthenticatedDecoder>(std::move(buffer), std::move(encryption), std::move(nonce));
    }
    SymmetricKey key = squeezeLegacyKey(sponge);
    const quint64 counter = sponge.squeezeInt<unsigned long long>();
    return std::make_unique<LegacyDecoder>(std::move(buffer), std::move(key), counter);
}

Connection::Connection(Packet::Dispatcher& dispatcher, std::unique_ptr<Socket, DelayedDestructor<Socket>> socket,
                       Sponge encoderSponge, Sponge decoderSponge, const PeerKey& peer, Buffer buffer,
                       std::optional<AuthenticatedEncryption::Cipher> cipher, QObject* parent)
    : Connection(dispatcher, std::move(socket), encoderFor(std::move(encoderSponge), cipher),
                 decoderFor(std::move(decoderSponge), std::move(buffer), cipher), peer, parent)
{
}

Connection::Connection(Packet::Dispatcher& dispatcher, std::unique_ptr<Socket, DelayedDestructor<Socket>> socket,
                       std::unique_ptr<Encoder> encoder, std::unique_ptr<Decoder> decoder, const PeerKey& peer,
                       QObject* parent)
    : Packet::Connection(peer, parent)
    , _dispatcher(dispatcher)
    , _socket(std::move(socket))
    , _encoder(std::move(encoder))
    , _decoder(std::move(decoder))
    , _watchers(new Watcher::Bag<Connection>(this))
    , _budget(ReceiveBudget::global(), this, [this] { reconcileBudget(); }, peer)
    , _heldLimit(_budget.budget().base())
    , _storageLimit(_heldLimit)
    , _leaseTimer(_socket->makeTimer(this))
{
    connect(_leaseTimer, &Timer::timeout, this, &Connection::checkLease);
    _budget.setMember(_budget.budget().isMember(peer));
    _decoder->limitStorage(int(_heldLimit));
    _socket->reattach(*this, this);
    _socket->setTimeout(keepaliveInterval);
    connect(_socket.get(), &Socket::sentBytes, this, &Packet::Connection::sentBytes);
    connect(_socket.get(), &Socket::receivedBytes, this, &Packet::Connection::receivedBytes);
    // Bytes that waited for the connection with the transport come now; the
    // share decides again once the handed-over ones are decoded.
    _socket->resumeReading();
}

Connection::~Connection()
{
    // Decryptions still running finish into nothing.
    delete _watchers;
    _frames.clear();
    // The dispatcher may be gone already: the socket reports to nobody now,
    // and is deleted later.
    _socket->detach();
    _socket->disconnect();
}

QUrl Connection::peerAddress() const
{
    return _socket->peerAddress();
}

void Connection::send(const QByteArray& packet)
{
    QByteArray frame;
    try {
        frame = _encoder->encode(packet);
    } catch (const Exception& e) {
        LOG_NOTICE("Got error while trying to encode a packet: {e.message()}", e.message());
        _socket->disconnect();
        return;
    }
    _socket->send(frame);
}

void Connection::sendKeepalive()
{
    send(QByteArray());
}

void Connection::poll()
{
    receivedData(QByteArray());
}

void Connection::receivedData(const QByteArray& bytes)
{
    if (_failed || _decodeStopped)
        return;
    if (!bytes.isEmpty()) {
        _received += bytes.size();
        _decoder->feed(bytes);
    }
    decodeFrames();
}

qint64 Connection::heldBytes() const
{
    return _queuedBytes + _decoder->buffered();
}

int Connection::receiveLimit()
{
    // After a failure the bytes are dropped as they come.
    if (_failed || _decodeStopped)
        return std::numeric_limits<int>::max();
    return int(qBound<qint64>(0, _heldLimit - heldBytes(), std::numeric_limits<int>::max()));
}

qint64 Connection::committedBytes() const
{
    // A frame still arriving counts whole: its bytes are granted before they
    // are read. Without one, the read-ahead is asked for, so that the next
    // frame's length is read while the frames before it wait for dispatch.
    const qint64 arriving = qMax<qint64>(_decoder->buffered(), _decoder->awaitedBytes());
    return _queuedBytes + qMax<qint64>(arriving, readAhead);
}

void Connection::reconcileBudget()
{
    if (_failed)
        return;
    const qint64 committed = committedBytes();
    const ReceiveBudget& budget = _budget.budget();
    if (_parked) {
        // A frame that gave its room back reads on within the base, and asks
        // again once it has filled it: its sender is sending.
        if (committed > _heldLimit && heldBytes() < _heldLimit) {
            if (_socket->isReadingPaused())
                _socket->resumeReading();
            return;
        }
        _parked = false;
    }
    if (committed > budget.base())
        _beyondBase = true;
    // Within the base or a free share the budget is not asked: no lock.
    if (_pooled || committed > _heldLimit) {
        // Asking for more: the peer may have become a member, or stopped.
        if (committed > _heldLimit)
            _budget.setMember(budget.isMember(peerKey()));
        _heldLimit = _budget.claim(committed);
        const qint64 allowance = _budget.holdsFreeShare() ? budget.share() : budget.base();
        // Pool bytes held or waited for.
        _pooled = _heldLimit > allowance || committed > _heldLimit;
        // Storage for frames up to a share is kept only within a free share.
        if (allowance != _storageLimit) {
            _storageLimit = allowance;
            _decoder->limitStorage(int(allowance));
            _socket->setReadAhead(_budget.holdsFreeShare() ? freeShareSocketReadAhead : budget.base());
        }
        if (_heldLimit > budget.base() && !_leaseTimer->isActive())
            _leaseTimer->start(leaseCheckInterval);
        if (committed > _heldLimit && !_toldWaiting) {
            _toldWaiting = true;
            const QString peer = peerKey().toTag();
            const QString address = peerAddress().toString();
            const QString kind = _budget.isMember() ? QStringLiteral("a member") : QStringLiteral("a stranger");
            const LogValue::Number needed{committed};
            const LogValue::Number held{_heldLimit};
            LOG_NOTICE("Receiving from {peer} at {address} ({kind}) waits for the receive budget: its frames need "
                       "{needed} bytes, it may hold {held}",
                       peer, address, kind, needed, held);
        }
    }
    if (_socket->isReadingPaused() && receiveLimit() > 0)
        _socket->resumeReading();
}

char* Connection::receiveSpace(int n)
{
    if (_failed || _decodeStopped)
        return nullptr;
    return _decoder->space(n);
}

void Connection::checkLease()
{
    const ReceiveBudget& budget = _budget.budget();
    if (_failed || _heldLimit <= budget.base())
        return;
    _budget.setMember(budget.isMember(peerKey()));
    const bool arriving = _decoder->awaitedBytes() > _decoder->buffered();
    if (_budget.stalls(_received, leaseCheckInterval, arriving)) {
        const QString peer = peerKey().toTag();
        const QString address = peerAddress().toString();
        const LogValue::Number frameBytes{_decoder->awaitedBytes()};
        const std::chrono::seconds stalled(budget.lease().stallMs / 1000);
        LOG_WARNING("Closing the connection to {peer} at {address}: no byte of its frame of {frameBytes} bytes "
                    "came for {stalled} while it held room of the receive budget",
                    peer, address, frameBytes, stalled);
        stopReading();
        return;
    }
    if (_budget.yields(_received, heldBytes(), leaseCheckInterval, arriving)) {
        if (!_toldYield) {
            _toldYield = true;
            const QString peer = peerKey().toTag();
            const QString address = peerAddress().toString();
            const QString kind = _budget.isMember() ? QStringLiteral("a member") : QStringLiteral("a stranger");
            const LogValue::Number frameBytes{_decoder->awaitedBytes()};
            const LogValue::Number floorRate{budget.lease().floorRate};
            const std::chrono::seconds yieldTime(budget.lease().yieldMs / 1000);
            const LogValue::Number base{budget.base()};
            LOG_NOTICE("Receiving from {peer} at {address} ({kind}) gives back its room of the receive budget: its "
                       "frame of {frameBytes} bytes came slower than {floorRate} bytes a second for {yieldTime} "
                       "while others waited; it asks again once the frame fills {base} bytes",
                       peer, address, kind, frameBytes, floorRate, yieldTime, base);
        }
        park();
        return;
    }
    const ReceiveBudget::Account::Floor floor = _budget.checkFloor(_received, leaseCheckInterval, arriving);
    if (floor == ReceiveBudget::Account::Floor::Excused && !_toldQuiet) {
        _toldQuiet = true;
        const QString peer = peerKey().toTag();
        const QString address = peerAddress().toString();
        const QString kind = _budget.isMember() ? QStringLiteral("a member") : QStringLiteral("a stranger");
        const LogValue::Number frameBytes{_decoder->awaitedBytes()};
        const LogValue::Number floorRate{budget.lease().floorRate};
        const std::chrono::seconds window(budget.lease().floorWindowMs / 1000);
        LOG_NOTICE("Receiving from {peer} at {address} ({kind}) keeps its room of the receive budget: its frame of "
                   "{frameBytes} bytes came slower than {floorRate} bytes a second for {window} while others waited, "
                   "but no slower while its bytes came: its link was quiet for a while",
                   peer, address, kind, frameBytes, floorRate, window);
    }
    if (floor == ReceiveBudget::Account::Floor::Quiet && heldBytes() < budget.base()) {
        // Its link quiet again, a frame within the base loses nothing by
        // giving its room back.
        if (!_toldYield) {
            _toldYield = true;
            const QString peer = peerKey().toTag();
            const QString address = peerAddress().toString();
            const QString kind = _budget.isMember() ? QStringLiteral("a member") : QStringLiteral("a stranger");
            const LogValue::Number frameBytes{_decoder->awaitedBytes()};
            const LogValue::Number floorRate{budget.lease().floorRate};
            const std::chrono::seconds window(budget.lease().floorWindowMs / 1000);
            const LogValue::Number base{budget.base()};
            LOG_NOTICE("Receiving from {peer} at {address} ({kind}) gives back its room of the receive budget: its "
                       "frame of {frameBytes} bytes came slower than {floorRate} bytes a second for {window} twice "
                       "in a row while others waited, its link quiet; it asks again once the frame fills {base} "
                       "bytes",
                       peer, address, kind, frameBytes, floorRate, window, base);
        }
        park();
        return;
    }
    if (floor == ReceiveBudget::Account::Floor::Quiet || floor == ReceiveBudget::Account::Floor::Trickles) {
        const QString peer = peerKey().toTag();
        const QString address = peerAddress().toString();
        const LogValue::Number frameBytes{_decoder->awaitedBytes()};
        const LogValue::Number floorRate{budget.lease().floorRate};
        const std::chrono::seconds window(budget.lease().floorWindowMs / 1000);
        // Connecting again at once to trickle anew, a member finds itself
        // behind the members. One whose link was only quiet is not.
        const bool probation = floor == ReceiveBudget::Account::Floor::Trickles && _budget.isMember();
        if (floor == ReceiveBudget::Account::Floor::Quiet) {
            LOG_WARNING("Closing the connection to {peer} at {address}: its frame of {frameBytes} bytes came slower "
                        "than {floorRate} bytes a second for {window} while it held room of the receive budget and "
                        "others waited, its link quiet in two windows in a row",
                        peer, address, frameBytes, floorRate, window);
        } else if (probation) {
            const std::chrono::seconds probationTime(budget.lease().probationMs / 1000);
            LOG_WARNING("Closing the connection to {peer} at {address}: its frame of {frameBytes} bytes came slower "
                        "than {floorRate} bytes a second for {window} while it held room of the receive budget and "
                        "others waited, slower even while its bytes came; it counts as a stranger for "
                        "{probationTime}",
                        peer, address, frameBytes, floorRate, window, probationTime);
        } else {
            LOG_WARNING("Closing the connection to {peer} at {address}: its frame of {frameBytes} bytes came slower "
                        "than {floorRate} bytes a second for {window} while it held room of the receive budget and "
                        "others waited, slower even while its bytes came",
                        peer, address, frameBytes, floorRate, window);
        }
        if (probation)
            _budget.budget().putOnProbation(peerKey());
        stopReading();
        return;
    }
    if (!_pooled) {
        // A free share unused for a whole interval goes back, with the
        // storage kept for frames up to it, for others to take.
        if (!_beyondBase && committedBytes() <= budget.base()) {
            _heldLimit = _budget.giveBack();
            _storageLimit = _heldLimit;
            _decoder->limitStorage(int(_heldLimit));
            _socket->setReadAhead(_heldLimit);
            return;
        }
        _beyondBase = false;
        _leaseTimer->start(leaseCheckInterval);
        return;
    }
    _beyondBase = true;
    if (_budget.keepsLease(_received, leaseCheckInterval, arriving)) {
        _leaseTimer->start(leaseCheckInterval);
        return;
    }
    const QString peer = peerKey().toTag();
    const QString address = peerAddress().toString();
    const LogValue::Number frameBytes{_decoder->awaitedBytes()};
    const LogValue::Number rate{budget.lease().rate};
    LOG_WARNING("Closing the connection to {peer} at {address}: its frame of {frameBytes} bytes arrives "
                "slower than {rate} bytes a second while others wait for the receive budget",
                peer, address, frameBytes, rate);
    stopReading();
}

void Connection::park()
{
    _pooled = false;
    _beyondBase = false;
    _heldLimit = _budget.giveBack();
    _storageLimit = _heldLimit;
    _decoder->limitStorage(int(_heldLimit));
    _socket->setReadAhead(_heldLimit);
    _parked = true;
}

void Connection::receivedInPlace(int n)
{
    _received += n;
    _decoder->received(n);
    if (_failed || _decodeStopped)
        return;
    decodeFrames();
}

void Connection::decodeFrames()
{
    for (;;) {
        std::optional<QFuture<QByteArray>> frame;
        try {
            frame = _decoder->decode();
        } catch (const Exception& e) {
            // A length field above the maximum: the decoder would throw the
            // same on every later call. The frames before it still count, so
            // the failure takes its place in the queue behind them.
            _decodeStopped = true;
            QFutureInterface<QByteArray> failure;
            failure.reportStarted();
            failure.reportException(e);
            failure.reportFinished();
            _frames.push_back(failure.future());
            _frameBytes.push_back(0);
            deliverFinished();
            return;
        }
        if (!frame) {
            reconcileBudget();
            return;
        }
        _frames.push_back(*frame);
        _frameBytes.push_back(_decoder->frameBytes());
        _queuedBytes += _decoder->frameBytes();
        if (frame->isFinished()) {
            // Opened inline: no watcher, one queued delivery for all such
            // frames of this read, each in its place in the stream.
            postDelivery();
            continue;
        }
        _watchers->watch(
            *frame, [this](const QByteArray&) { deliverFinished(); }, [this] { deliverFinished(); });
    }
}

void Connection::postDelivery()
{
    if (_deliveryPosted)
        return;
    _deliveryPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _deliveryPosted = false;
            deliverFinished();
        },
        Qt::QueuedConnection);
}

void Connection::deliverFinished()
{
    QPointer<Connection> self(this);
    while (!_failed && !_frames.empty() && _frames.front().isFinished()) {
        const QFuture<QByteArray> frame = _frames.front();
        _frames.pop_front();
        _queuedBytes -= _frameBytes.front();
        _frameBytes.pop_front();
        if (frame.isCanceled() || frame.resultCount() == 0) {
            readFailed(*Watcher::Callbacks::failureOf(frame));
            return;
        }
        const QByteArray packet = frame.result();
        if (packet.isEmpty())
            continue;
        try {
            _dispatcher.dispatch(packet);
        } catch (const Exception& e) {
            if (!self)
                return;
            readFailed(e);
            return;
        }
        if (!self)
            return;
    }
    reconcileBudget();
}

void Connection::readFailed(const Exception& e)
{
    LOG_WARNING("Got error while trying to read from socket: {e.message()}", e.message());
    stopReading();
}

void Connection::stopReading()
{
    _failed = true;
    _frames.clear();
    _frameBytes.clear();
    _queuedBytes = 0;
    _pooled = false;
    _leaseTimer->stop();
    _heldLimit = _budget.giveBack();
    _socket->disconnect();
}

void Connection::disconnected()
{
    _dispatcher.disconnected();
}

} // namespace Stream
