/*
 * Runs calls in both directions over one packet connection. An outgoing call waits in _pending
 * under its varint tag until a response or error frame with that tag resolves it. An incoming
 * request goes through the protocol map, and its future is watched until a result or failure can
 * be framed and sent back. Malformed packets leave dispatch as exceptions, while a request that
 * fails in its handler is answered with an error frame. The order of steps in the destructor
 * matters, since failure handlers may call back into the session.
 */
#include "Wemba/Networking/RPC/Session.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/Relay/Client.h"

namespace RPC {

namespace {

// These values are the first byte of each packet, so both ends must agree on them.
enum Kind : char {
    RequestFrame = 0x00,
    ResponseFrame = 0x01,
    ErrorFrame = 0x02,
};

// Each byte carries 7 bits: nine hold only 63, so a 64-bit number can need ten.
constexpr int maximumTagBytes = 10;

// Writes the lowest 7 bits first and sets the high bit on each byte but the last. For 300 the loop
// appends 0xAC and leaves 2, which gives AC 02; zero skips the loop and gives the single byte 00.
QByteArray writeTag(quint64 number)
{
    QByteArray tag;
    while (number >= 0x80) {
        tag.append(static_cast<char>((number & 0x7f) | 0x80));
        number >>= 7;
    }
    tag.append(static_cast<char>(number));
    return tag;
}

// The length of the complete varint at the start of bytes, or 0.
int tagLength(const char* bytes, int size)
{
    // For AC 02 the first byte has its high bit set and the second does not, so the length is 2.
    // Bytes that run out before such an end give 0, as does an eleventh byte; callers take 0 as
    // unreadable, since a complete tag has at least one byte.
    for (int i = 0; i < size; ++i) {
        if (i == maximumTagBytes) {
            LOG_ERROR("Encoded integer exceeds 64 bits maximum.");
            return 0;
        }
        if (!(static_cast<unsigned char>(bytes[i]) & 0x80))
            return i + 1;
    }
    return 0;
}

} // namespace

Session::Owner::~Owner() = default;

Session::Session(Packet::Connecting& candidate, const Protocol::Map& map, Hub& hub, Owner& owner,
                 QObject* parent)
    : Connection(parent)
    , _map(map)
    , _hub(hub)
    , _owner(owner)
    , _connection(candidate.makeConnection(*this, this))
    , _identifier(candidate.session())
    , _watchers(new Watcher::Set<QByteArray, QByteArray>(this))
    , _created(std::chrono::steady_clock::now())
    , _router(std::make_unique<Relay::Client>(hub))
{
    connect(_connection.get(), &Packet::Connection::sentBytes, this, &Connection::sentBytes);
    connect(_connection.get(), &Packet::Connection::receivedBytes, this, &Connection::receivedBytes);
    connect(_connection.get(), &Packet::Connection::receivedBytes, this, &Session::received);
    _connection->poll();
}

Session::~Session()
{
    // Set before any handler runs: from here send refuses new calls, and the failure callback of a
    // watched request returns without touching the connection.
    _destroyed = true;
    for (const QByteArray& tag : _incoming)
        emit logResponse(peerKey(), Direction::Incoming, _identifier + tag, false);
    // Failing a call runs its handler, which may call again through this
    // session: such a call is refused at once (see send), and the walk goes
    // over a map of its own, never over the one a handler changes.
    while (!_pending.empty()) {
        std::map<QByteArray, std::unique_ptr<PromiseBase>> failing;
        failing.swap(_pending);
        for (auto& entry : failing) {
            entry.second->fail(RuntimeException(QStringLiteral("Connection was terminated"), {}, HERE));
            emit logResponse(peerKey(), Direction::Outgoing, _identifier + entry.first, false);
        }
    }
    // Deleted by hand while the members still exist, because its callbacks reach _incoming and
    // _connection through the captured this.
    delete _watchers;
}

const PeerKey& Session::peerKey() const
{
    return _connection->peerKey();
}

Packet::State Session::state() const
{
    return Packet::State::Connected;
}

QUrl Session::peerAddress() const
{
    return _connection->peerAddress();
}

bool Session::indirect() const
{
    return _connection->indirect();
}

void Session::send(const QByteArray& procedureId, const QByteArray& payload, std::unique_ptr<PromiseBase> promise)
{
    const QByteArray& protocol = procedureId;
    if (_destroyed) {
        promise->fail(RuntimeException(QStringLiteral("Connection was terminated"), {}, HERE));
        return;
    }
    if (INVARIANT_FAILED(protocol.size() != Protocol::identifierBytes)) {
        promise->fail(RuntimeException(QStringLiteral("Invalid protocol identifier"), {}, HERE));
        return;
    }
    // The counter has 32 bits, so a tag made here takes one to five bytes, and the numbering
    // starts again at 0 after 4294967295.
    const QByteArray tag = writeTag(_nextRequest++);
    // A frame that began while no call waited is no answer to this one.
    if (_pending.empty())
        _undispatchedBytes = 0;
    // Registered before the frame is sent, so that the answer finds its call.
    _pending.emplace(tag, std::move(promise));
    QByteArray frame;
    frame.reserve(1 + procedureId.size() + tag.size() + payload.size());
    frame.append(char(RequestFrame)).append(procedureId).append(tag).append(payload);
    _connection->send(frame);
    emit logRequest(peerKey(), Direction::Outgoing, _identifier + tag, procedureId);
}

void Session::dispatch(const QByteArray& packet)
{
    // The shortest frame is a kind byte and a tag of one byte.
    if (packet.size() < 2)
        throw RuntimeException(QStringLiteral("Undersized message: got %1 bytes").arg(packet.size()), {}, HERE);
    _undispatchedBytes = 0;
    const char kind = packet.at(0);
    const char* rest = packet.constData() + 1;
    const int restSize = packet.size() - 1;
    if (kind == RequestFrame) {
        // At least one tag byte must follow the identifier, hence <= and not <.
        if (restSize <= Protocol::identifierBytes)
            throw RuntimeException(QStringLiteral("Incomplete request"), {}, HERE);
        const QByteArray procedureId(rest, Protocol::identifierBytes);
        const int length = tagLength(rest + Protocol::identifierBytes, restSize - Protocol::identifierBytes);
        if (length == 0)
            throw RuntimeException(QStringLiteral("Could not read RPC identifier"), {}, HERE);
        const QByteArray tag(rest + Protocol::identifierBytes, length);
        // Counted from the start of the packet, kind byte included: with a 16-byte identifier and
        // the tag AC 02 the payload starts at 1 + 16 + 2 = 19. It may be empty.
        const int payloadStart = 1 + Protocol::identifierBytes + length;
        emit logRequest(peerKey(), Direction::Incoming, _identifier + tag, procedureId);
        processRequest(procedureId, tag, packet.mid(payloadStart));
    } else if (kind == ResponseFrame || kind == ErrorFrame) {
        const int length = tagLength(rest, restSize);
        if (length == 0)
            throw RuntimeException(QStringLiteral("Could not read RPC identifier"), {}, HERE);
        const QByteArray tag(rest, length);
        const bool success = kind == ResponseFrame;
        // The direction is that of the call, not of the frame: an arriving answer belongs to an
        // outgoing call.
        emit logResponse(peerKey(), Direction::Outgoing, _identifier + tag, success);
        processResponse(tag, packet.mid(1 + length), success);
    } else {
        throw RuntimeException(QStringLiteral("Unknown type of message"), {}, HERE);
    }
}

void Session::received(quint64 bytes)
{
    // Only the latest portion is reported, not the sum. If 40000 and then 30000 bytes arrive while
    // a call waits, the first stays below 65536 and is not reported; the second brings the sum to
    // 70000 and reports 30000.
    _undispatchedBytes += bytes;
    // A frame this large still arriving while calls wait carries an
    // answer's data; keepalives never add up to it.
    if (!_pending.empty() && _undispatchedBytes >= answerFrameBytes)
        _hub.answerBytesFrom(peerKey(), bytes);
}

void Session::disconnected()
{
    // Calls still waiting are not failed here but in the destructor.
    _owner.disconnected(*this);
}

void Session::processRequest(const QByteArray& procedureId, const QByteArray& tag, const QByteArray& payload)
{
    // Checked before the tag is entered, so a refused request takes no slot and must not be passed
    // to finishIncoming.
    if (_incoming.size() >= static_cast<size_t>(maximumIncomingRequests)) {
        sendError(tag, QStringLiteral("Too many requests in progress"));
        return;
    }
    QFuture<QByteArray> future;
    // What an undecodable request makes the decoder and this session log
    // counts against the caller's share.
    const RemoteLogScope scope(peerKey().toTag());
    try {
        future = _map.dispatch(procedureId, *this, payload);
    } catch (const Exception& e) {
        // Answered instead of thrown on, so that an unknown procedure fails this one call and does
        // not reach the caller of dispatch as a broken packet.
        LOG_NOTICE("Request failed: {e.message()}", e.message());
        sendError(tag, e.message());
        return;
    }
    // Entered before the future is watched, because a synchronous handler returns one that is
    // already finished and the callbacks expect to find the tag.
    _incoming.insert(tag);
    _watchers->watch(
        tag, future,
        [this, tag](const QByteArray& result) {
            finishIncoming(tag);
            QByteArray frame;
            frame.reserve(1 + tag.size() + result.size());
            frame.append(char(ResponseFrame)).append(tag).append(result);
            _connection->send(frame);
            emit logResponse(peerKey(), Direction::Incoming, _identifier + tag, true);
        },
        [this, tag](const Exception& e) {
            if (_destroyed)
                return;
            finishIncoming(tag);
            sendError(tag, e.message());
        });
}

void Session::finishIncoming(const QByteArray& tag)
{
    // The peer chooses the tags and may repeat one while it is in progress. Erasing through the
    // iterator removes a single entry; erasing by value would remove them all and let the count
    // fall below the requests really running.
    auto it = _incoming.find(tag);
    if (it != _incoming.end())
        _incoming.erase(it);
}

void Session::sendError(const QByteArray& tag, const QString& message)
{
    // The text needs no length field, since it runs to the end of the packet.
    const QByteArray text = message.toUtf8();
    QByteArray frame;
    frame.reserve(1 + tag.size() + text.size());
    frame.append(char(ErrorFrame)).append(tag).append(text);
    _connection->send(frame);
    emit logResponse(peerKey(), Direction::Incoming, _identifier + tag, false);
}

void Session::processResponse(const QByteArray& tag, const QByteArray& payload, bool success)
{
    auto it = _pending.find(tag);
    if (it == _pending.end())
        throw RuntimeException(
            "Unknown RPC identifier "
                + QString::fromLatin1(tag.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
            {}, HERE);
    // Taken out of the map before it is resolved, because its handler may send another call and so
    // change _pending. A second answer with the same tag then finds nothing and throws.
    std::unique_ptr<PromiseBase> promise = std::move(it->second);
    _pending.erase(it);
    if (success) {
        promise->succeed(payload);
    } else {
        // The message ends at the first NUL, if there is one; otherwise indexOf gives -1 and the
        // whole payload is used.
        const int end = payload.indexOf('\0');
        promise->fail(RuntimeException(QString::fromUtf8(end < 0 ? payload : payload.left(end)), {}, HERE));
    }
}

} // namespace RPC
