/*
 * Keeps one device connected by dialling the addresses in its certificate, one attempt at a time.
 * A successful candidate passes through setConnection, which weighs it against the current
 * session, and adopt, which installs it and tells the hub. Failures, timeouts and lost sessions
 * lead back to connect(), which may be called repeatedly because it returns when a direct session
 * or an attempt exists. The mutex guards the session and attempt pointers; the address blocks and
 * attempt times are used without it.
 */
#include "Wemba/Networking/KnownPeer.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/ConnectMultiplexer.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RouterService.h"

#include <QHostAddress>
#include <QMutexLocker>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

const QString routedScheme = QStringLiteral("routed");

bool isRouted(const QUrl& address) { return address.scheme() == routedScheme; }

// Whole milliseconds from now to then, rounded up.
qint64 millisecondsUntil(KnownPeer::TimePoint then, KnownPeer::TimePoint now)
{
    // Division truncates toward zero, so only positive remainders need the extra one: 1.2 ms gives
    // 2, -1.2 ms gives -1. A block with a fraction of a millisecond left therefore still reads as
    // blocked.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(then - now).count();
    const qint64 whole = nanoseconds / 1000000;
    return whole * 1000000 < nanoseconds ? whole + 1 : whole;
}

KnownPeer::Timing completed(KnownPeer::Timing timing)
{
    // Calling an empty std::function throws, so missing members get defaults before first use;
    // supplied ones are kept.
    if (!timing.now)
        timing.now = [] { return std::chrono::steady_clock::now(); };
    if (!timing.random)
        timing.random = [](unsigned n) { return EntropyPool::randomNumber(n); };
    return timing;
}

// The limiters count on the keeper's clock.
RateLimiter::Clock limiterClock(const std::function<KnownPeer::TimePoint()>& now)
{
    // Read once, so the returned clock counts milliseconds from this moment.
    const KnownPeer::TimePoint epoch = now();
    return [now, epoch] { return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(now() - epoch).count()); };
}

} // namespace

qint64 KnownPeer::AddressBlock::backOff(TimePoint now, const std::function<quint32(unsigned)>& random,
                                        qint64 maximum)
{
    // Triples the last delay and adds a random part: 10000 with a draw of 250 gives 30250, then
    // the bounds apply. After a reset the product is 0, so growth starts again from the low end.
    // The inner max keeps the upper bound from falling below the lower, which std::clamp does not
    // allow.
    const qint64 next = 3 * _delay + qint64(random(1000));
    _delay = std::clamp(next, minimumDelayMs, std::max(minimumDelayMs, maximum));
    _until = now + std::chrono::milliseconds(_delay);
    return _delay;
}

void KnownPeer::AddressBlock::reset()
{
    _delay = 0;
    _until.reset();
}

qint64 KnownPeer::AddressBlock::blockedUntil(TimePoint now) const
{
    // Zero when no block was set, and zero or negative once it has run out; callers test for a
    // value above 0.
    return _until ? millisecondsUntil(*_until, now) : 0;
}

// limiterClock calls _timing.now() at once, so _timing must be completed before either limiter is
// initialised.
KnownPeer::KnownPeer(const PeerKey& peer, RPC::Hub& hub, const Packet::Lease::Scoreboard& scoreboard,
                     const RPC::Protocol::Map& map, CertificateDatabase& certificates,
                     const ConnectMultiplexer& multiplexer, QObject* parent, Timing timing)
    : RPC::Connection(parent), _peerKey(peer), _hub(hub), _scoreboard(scoreboard), _protocolMap(map),
      _certificates(certificates), _multiplexer(multiplexer), _timing(completed(std::move(timing))),
      _incomingLimiter(limiterEvents, std::chrono::milliseconds(limiterWindowMs), limiterClock(_timing.now)),
      _reconnectLimiter(limiterEvents, std::chrono::milliseconds(limiterWindowMs), limiterClock(_timing.now))
{
    _retryTimer.setSingleShot(true);
    _connectTimer.setSingleShot(true);
    _connectTimer.setInterval(connectTimeoutMs);
    _oldSessionTimer.setSingleShot(true);
    _oldSessionTimer.setInterval(oldSessionMs);
    QObject::connect(&_retryTimer, &QTimer::timeout, this, [this] { connect(); });
    QObject::connect(&_connectTimer, &QTimer::timeout, this, [this] { connectTimeout(); });
    QObject::connect(&_oldSessionTimer, &QTimer::timeout, this, &KnownPeer::dropOldSession);
    QObject::connect(&_certificates, &CertificateDatabase::certificateUpdated, this,
                     [this](const PeerCertificate& certificate) { certificateUpdated(certificate); });
    // Comes last because connect() may start timers or adopt a session before it returns.
    if (_scoreboard.wanted(_peerKey))
        connect();
}

KnownPeer::~KnownPeer()
{
    QMutexLocker lock(&_mutex);
    _connecting.reset();
    _session.reset();
    _oldSession.reset();
}

RPC::Connection* KnownPeer::resolve()
{
    QMutexLocker lock(&_mutex);
    return _session.get();
}

void KnownPeer::send(const QByteArray& procedureId, const QByteArray& payload,
                     std::unique_ptr<RPC::PromiseBase> promise)
{
    if (RPC::Session* session = static_cast<RPC::Session*>(resolve())) {
        session->send(procedureId, payload, std::move(promise));
        return;
    }
    // Nothing is queued: the promise fails even if this connect() succeeds at once, and the dial
    // only helps later sends. connect() does not ask the scoreboard, so a send also dials a device
    // that nobody leases.
    connect();
    promise->fail(RuntimeException(QStringLiteral("Not connected"), {}, HERE));
}

Packet::State KnownPeer::state() const
{
    {
        QMutexLocker lock(&_mutex);
        if (_session)
            return Packet::State::Connected;
    }
    // Without a session the answer depends on demand alone, so Connecting also covers the wait
    // between attempts.
    return _scoreboard.wanted(_peerKey) ? Packet::State::Connecting : Packet::State::Disconnected;
}

QUrl KnownPeer::peerAddress() const
{
    QMutexLocker lock(&_mutex);
    return _session ? _session->peerAddress() : QUrl();
}

bool KnownPeer::attemptPending() const
{
    QMutexLocker lock(&_mutex);
    return _connecting != nullptr;
}

bool KnownPeer::keepsOldSession() const
{
    QMutexLocker lock(&_mutex);
    return _oldSession != nullptr;
}

bool KnownPeer::idle() const
{
    {
        QMutexLocker lock(&_mutex);
        // A replaced session still in its grace period also counts as activity.
        if (_session || _oldSession || _connecting)
            return false;
    }
    return !_scoreboard.wanted(_peerKey);
}

// Lower ranks are dialled first. With a literal IPv4 host tcp gives 0, tls 2, udp 4 and any other
// scheme 6; a host name or an IPv6 address adds one. Routed addresses return early with 8, behind
// everything else.
int KnownPeer::rank(const QUrl& address)
{
    const QString scheme = address.scheme();
    if (scheme == routedScheme)
        return 8;
    int rank = 6;
    if (scheme == QLatin1String("tcp"))
        rank = 0;
    else if (scheme == QLatin1String("tls"))
        rank = 2;
    else if (scheme == QLatin1String("udp"))
        rank = 4;
    const QString host = address.host();
    QHostAddress ip;
    if (host.isEmpty() || !ip.setAddress(host) || ip.protocol() != QAbstractSocket::IPv4Protocol)
        ++rank;
    return rank;
}

// Starts at most one pending attempt. Addresses refused on the spot are passed over within the
// same call; if none can be dialled, the retry timer calls again.
void KnownPeer::connect()
{
    bool routedSession = false;
    {
        QMutexLocker lock(&_mutex);
        if (_session) {
            // A direct session ends the search. A routed one does not: the call goes on to look
            // for a direct way.
            if (!isRouted(_session->peerAddress()))
                return;
            routedSession = true;
        }
        if (_connecting)
            return;
    }

    const TimePoint now = _timing.now();
    const PeerCertificate certificate = _certificates.getCertificate(_peerKey);
    if (certificate.encodedPeerKey().isEmpty()) {
        LOG_NOTICE("No PeerCertificate for {peerKey()}", peerKey());
        // The key is registered as wanted and retried with growing delay; a certificate that
        // arrives sooner triggers connect() through certificateUpdated.
        _certificates.addWantedKey(_peerKey);
        _retryTimer.start(int(_peerBlock.backOff(now, _timing.random)));
        return;
    }
    // A certificate is at hand, so the next time one is lacking the delay starts low again.
    _peerBlock.reset();

    const QSet<QUrl> addresses = certificate.addresses();
    if (addresses.isEmpty()) {
        LOG_NOTICE("Can't find any addresses for {peerKey()}", peerKey());
        // No retry is started here, as repeating the call with the same certificate would find
        // nothing new; an updated certificate leads back here.
        return;
    }
    // Only addresses gone from the certificate lose their block. The others keep their delay, so a
    // renewed certificate does not cut a back-off short.
    for (auto it = _addressBlocks.begin(); it != _addressBlocks.end();) {
        if (addresses.contains(it.key()))
            ++it;
        else
            it = _addressBlocks.erase(it);
    }
    // All insertions happen before the choices are built: each choice points at a value inside the
    // hash, and a later insertion could move it.
    for (const QUrl& address : addresses) {
        if (!_addressBlocks.contains(address))
            _addressBlocks.insert(address, AddressBlock());
    }

    // Ordered once by rank, then by the time since the last attempt (never
    // tried first), ties in the set's order: the call walks the order, and
    // only the addresses it tries and sees refused change on the way.
    struct Choice {
        const QUrl* address;
        int rank;
        qint64 offset;
        AddressBlock* block;
    };
    std::vector<Choice> choices;
    choices.reserve(size_t(addresses.size()));
    for (const QUrl& address : addresses) {
        if (routedSession && isRouted(address))
            continue;
        const auto last = _lastAttempt.constFind(address);
        // Offsets of past attempts are negative: one made 5 s ago gives -5000 and sorts before one
        // made 2 s ago at -2000. The minimum value puts untried addresses first within their rank.
        const qint64 offset = last == _lastAttempt.constEnd() ? std::numeric_limits<qint64>::min()
                                                              : millisecondsUntil(*last, now);
        choices.push_back({&address, rank(address), offset, &_addressBlocks[address]});
    }
    std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.offset < b.offset;
    });

    for (const Choice& choice : choices) {
        // Rank only orders the walk; a blocked address is skipped, which is how a worse-ranked one
        // gets its turn.
        if (choice.block->blockedUntil(now) > 0)
            continue;
        const QUrl address = *choice.address;
        // Recorded before dialling, so that a refused attempt counts as well.
        _lastAttempt.insert(address, _timing.now());
        auto attempt = _multiplexer.connectTo(address, _peerKey, this);
        if (!attempt) {
            // Blocked now; the next address is tried in this call.
            choice.block->backOff(now, _timing.random, maximumAddressDelay());
            continue;
        }
        // Taken before the move empties attempt. The status is handled outside the lock because
        // the handlers lock the mutex themselves.
        Packet::Connecting* candidate = attempt.get();
        {
            QMutexLocker lock(&_mutex);
            _connecting = std::move(attempt);
        }
        switch (candidate->status()) {
        case Packet::Connecting::Succeeded:
            setConnection(*candidate);
            break;
        case Packet::Connecting::Failed:
            // Blocked first, so that the next round cannot pick it again at
            // once.
            attemptFailed(*candidate, address);
            // The failed attempt is already cleared, so this amounts to calling connect() again
            // for the next address that is not blocked.
            connectTimeout();
            break;
        default:
            // Signals are connected only for a candidate still under way; one already finished was
            // handled directly above.
            QObject::connect(candidate, &Packet::Connecting::succeeded, this,
                             [this](Packet::Connecting& done) { setConnection(done); });
            QObject::connect(candidate, &Packet::Connecting::failed, this,
                             [this, address](Packet::Connecting& done) { attemptFailed(done, address); });
            _connectTimer.start();
            break;
        }
        return;
    }

    // Reached when every choice was blocked or refused, or when there was none. With blocks of
    // 4000 and 9000 ms left the retry comes after 4000.
    qint64 firstUnblock = std::numeric_limits<qint64>::max();
    for (const Choice& choice : choices)
        firstUnblock = std::min(firstUnblock, choice.block->blockedUntil(now));
    // The choices are empty only when a routed session exists and the certificate lists nothing
    // but routed addresses. firstUnblock then still holds the largest qint64, which must not reach
    // the int conversion.
    _retryTimer.start(int(choices.empty() ? noDirectAddressRetryMs : firstUnblock));
}

void KnownPeer::attemptFailed(Packet::Connecting& candidate, const QUrl& address)
{
    // The connect timer is left running: after a failure reported by signal, its timeout is what
    // moves on to the next address.
    _addressBlocks[address].backOff(_timing.now(), _timing.random, maximumAddressDelay());
    QMutexLocker lock(&_mutex);
    // A late failure of a candidate already replaced must not drop its successor, though its
    // address is still backed off.
    if (_connecting.get() == &candidate)
        _connecting.reset();
}

qint64 KnownPeer::maximumAddressDelay() const
{
    return _certificates.peerImplements(_peerKey, Relay::RouterService::name(), Relay::RouterService::identifiers())
               ? routerMaximumDelayMs
               : AddressBlock::maximumDelayMs;
}

void KnownPeer::connectTimeout()
{
    {
        QMutexLocker lock(&_mutex);
        // This sets no block on the address; its recent attempt time merely places it behind
        // others of equal rank.
        _connecting.reset();
    }
    connect();
}

void KnownPeer::certificateUpdated(const PeerCertificate& certificate)
{
    // The signal reports every updated certificate, so other devices are filtered out here; a key
    // that does not parse yields no value and is ignored.
    const std::optional<PeerKey> key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    if (key && *key == _peerKey && _scoreboard.wanted(_peerKey))
        connect();
}

void KnownPeer::resetRetryTimeouts()
{
    for (AddressBlock& block : _addressBlocks)
        block.reset();
    // True only for a wanted device without a session. Otherwise the cleared blocks simply wait
    // for the next connect().
    if (state() == Packet::State::Connecting)
        connect();
}

void KnownPeer::routerConnected(const PeerKey& router)
{
    if (router == _peerKey)
        return;
    // Attempts made while the router was away failed and backed the routed
    // addresses off, up to minutes; the device may now be back behind it.
    bool freed = false;
    for (auto it = _addressBlocks.begin(); it != _addressBlocks.end(); ++it) {
        if (!isRouted(it.key()))
            continue;
        const auto ends = Relay::parseRoutedUrl(it.key());
        // A routed URL that does not parse keeps its block, as do those leading through other
        // routers.
        if (ends && ends->first == router) {
            it.value().reset();
            freed = true;
        }
    }
    if (freed && state() == Packet::State::Connecting)
        connect();
}

// Decides whether a candidate's session replaces the current one. Each early return destroys the
// new session, which the local pointer owns, and leaves the current one in place.
void KnownPeer::setConnection(Packet::Connecting& candidate)
{
    bool dropAttempt;
    bool dialled;
    bool currentDialled;
    {
        QMutexLocker lock(&_mutex);
        // Tells this object's own attempt from a candidate that came from elsewhere. For the
        // latter, a comparison of -1 leaves the pending attempt running beside the new session.
        dialled = _connecting.get() == &candidate;
        dropAttempt = _connecting && candidate.compare(*_connecting) != -1;
        currentDialled = _sessionDialled;
    }
    std::unique_ptr<RPC::Session, DelayedDestructor<RPC::Session>> session(
        new RPC::Session(candidate, _protocolMap, _hub, *this, this));
    const RPC::Session* connection = session.get();
    if (INVARIANT_FAILED(connection->peerKey() != _peerKey))
        return;

    const QUrl address = session->peerAddress();
    RPC::Session* current = static_cast<RPC::Session*>(resolve());
    if (current) {
        const QUrl currentAddress = current->peerAddress();
        const bool young =
            current->created() > _timing.now() - std::chrono::milliseconds(doubleConnectionWindowMs);
        if (young && isRouted(address) && isRouted(currentAddress) && dialled != currentDialled) {
            // Both ends dialled each other at once, through one router or
            // two: each end holds both sessions, and both keep the one with
            // the lower identifier, which both ends share. The limiter has no
            // say, or the ends could choose differently.
            if (current->identifier() < session->identifier()) {
                // With identifiers 3 and 7, the end that holds 3 drops 7 here, while the end that
                // holds 7 falls through and replaces it with 3.
                LOG_VERBOSE("Detected routed connections crossing, keeping the other one for {_peerKey}", _peerKey);
                // The losing session came from our own attempt; left in place, it would make
                // connect() return as if a dial were pending until the timeout.
                if (dialled)
                    finishAttempt();
                return;
            }
        } else {
            // Counted only when a session already exists, so a first session is not limited. A
            // candidate rejected further down has still used a tick.
            if (!_incomingLimiter.addTick()) {
                LOG_VERBOSE("Too many incoming connections for {peerKey()}", peerKey());
                return;
            }
            if (address != currentAddress) {
                // A direct session does not give way to a routed one. Other changes of address are
                // accepted, above all from routed to direct.
                if (!isRouted(currentAddress) && isRouted(address)) {
                    LOG_VERBOSE("Ignoring new routed connection in favor of existing connection.");
                    return;
                }
            } else if (young && current->identifier() < session->identifier()) {
                LOG_VERBOSE("Detected double connection attempt, throwing one away for {_peerKey}", _peerKey);
                return;
            }
        }
    }
    adopt(std::move(session), dropAttempt, dialled);
}

void KnownPeer::finishAttempt()
{
    QMutexLocker lock(&_mutex);
    _connecting.reset();
    _connectTimer.stop();
}

void KnownPeer::adopt(std::unique_ptr<RPC::Session, DelayedDestructor<RPC::Session>> session, bool dropAttempt,
                      bool dialled)
{
    RPC::Session* adopted = session.get();
    {
        QMutexLocker lock(&_mutex);
        if (dropAttempt) {
            _connecting.reset();
            _connectTimer.stop();
        }
        _retryTimer.stop();
        if (_session) {
            // A session with the same identifier stays beside its successor until the timer fires,
            // while one with another identifier is dropped at once. A further replacement destroys
            // the earlier old session and restarts the timer.
            if (_session->identifier() == adopted->identifier()) {
                _oldSession = std::move(_session);
                _oldSessionTimer.start();
            } else {
                _session.reset();
            }
        }
        _session = std::move(session);
        _sessionDialled = dialled;
    }
    // Forwarding the signals lets listeners stay connected to this object while sessions come and
    // go.
    QObject::connect(adopted, &RPC::Connection::logRequest, this, &RPC::Connection::logRequest);
    QObject::connect(adopted, &RPC::Connection::logResponse, this, &RPC::Connection::logResponse);
    QObject::connect(adopted, &RPC::Connection::sentBytes, this, &RPC::Connection::sentBytes);
    QObject::connect(adopted, &RPC::Connection::receivedBytes, this, &RPC::Connection::receivedBytes);
    // Copied before the signal, since a slot might replace the session that adopted points to.
    const QUrl address = adopted->peerAddress();
    // Emitted after unlocking, so that a slot may call methods that take the mutex, such as
    // state().
    emit _hub.connected(_peerKey, address);
    // A routed session serves in the meantime; the search for a direct address continues at once.
    if (isRouted(address))
        connect();
}

void KnownPeer::dropOldSession()
{
    QMutexLocker lock(&_mutex);
    _oldSession.reset();
}

void KnownPeer::disconnected(const RPC::Session& session)
{
    bool current = false;
    {
        QMutexLocker lock(&_mutex);
        // Sessions are told apart by object, not identifier, since the old and the current one may
        // share it. A session that is neither needs no action.
        if (&session == _session.get())
            current = true;
        else if (&session == _oldSession.get())
            _oldSession.reset();
    }
    if (current)
        disconnect();
}

void KnownPeer::disconnect()
{
    bool indirect = false;
    {
        QMutexLocker lock(&_mutex);
        _oldSession.reset();
        _oldSessionTimer.stop();
        // Returning here keeps the hub from being told of a loss when no session was held.
        if (!_session)
            return;
        // Must be read before the reset destroys the session.
        indirect = _session->indirect();
        _session.reset();
    }
    emit _hub.disconnected(_peerKey);
    if (!_scoreboard.wanted(_peerKey))
        return;
    // Redials after frequent losses are delayed, as are those after an indirect session; otherwise
    // dialling starts at once. The limiter is asked first, so each loss of a wanted device counts,
    // and the random part spreads the redials.
    if (!_reconnectLimiter.addTick())
        _retryTimer.start(limitedRedialMs + int(_timing.random(limitedRedialJitterMs)));
    else if (indirect)
        _retryTimer.start(relayedRedialMs + int(_timing.random(relayedRedialJitterMs)));
    else
        connect();
}
