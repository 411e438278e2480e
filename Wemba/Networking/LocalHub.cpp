/*
 * Ties the device's networking together around a map with one keeper per peer key. Calls and
 * connect requests are carried out on the hub's thread, where they find or make a keeper; finished
 * candidates come in through addConnected, which hands them to the keeper of their key. Readers on
 * other threads take shared copies of keepers under the mutex and question them after releasing
 * it. The keepers' signals feed the traffic counters and the request log, and a timer drops
 * keepers that stay idle. The destructor takes the parts down in a fixed order, because several
 * were built on references to the hub.
 */
#include "Wemba/Networking/LocalHub.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace {

// Keepers are shared so that a thread reading one's state keeps it alive
// while the hub drops it; the last holder deletes it on the keeper's thread.
struct KeeperDeleter {
    void operator()(KnownPeer* keeper) const
    {
        // The last share can be released on any thread that asked for a keeper's state. A QObject
        // must not be deleted while its own thread may be delivering events to it, so other
        // threads leave the deletion to the keeper's event loop.
        if (QThread::currentThread() == keeper->thread())
            delete keeper;
        else
            keeper->deleteLater();
    }
};

} // namespace

// Members are initialised in the order of their declaration, and this list relies on it: _peerKey
// is derived from _privateKey, and the name client takes _nameServerKeys and _monitor. An invalid
// key gives an empty PeerKey, so publicKey() is not asked of it before the body throws.
LocalHub::LocalHub(PrivateKey key, RPC::Protocol::Map& map, QObject* parent, NetworkMonitor* monitor)
    : RPC::Hub(parent), _privateKey(std::move(key)),
      _peerKey(_privateKey.isValid() ? PeerKey(_privateKey.publicKey()) : PeerKey()),
      _certificates(new CertificateDatabase(this)), _protocolMap(map),
      _scoreboard(std::make_shared<Packet::Lease::Scoreboard>(*this)),
      _monitor(monitor ? monitor : new SystemNetworkMonitor),
      _nameClient(std::make_unique<NameClient>(*this, _nameServerKeys, nullptr, _monitor)), _upload(*this),
      _download(*this), _answers(*this, nullptr, std::chrono::milliseconds(0)), _reconnectLimiter(1, std::chrono::milliseconds(reconnectIntervalMs))
{
    if (!_privateKey.isValid())
        throw ConfigurationException(QStringLiteral("Invalid private key"), {}, HERE);
    // Must be set before the first keeper is made below, because getKnown passes _timing on to it.
    _timing.now = [] { return std::chrono::steady_clock::now(); };

    QObject::connect(_certificates, &CertificateDatabase::certificateUpdated, this, &LocalHub::certificateUpdated);
    // Under the database's mutex: both take only locks of their own, and the
    // trusted peers' sources call nothing back.
    _certificates->setRetention([trusted = &trustedPeers(), scoreboard = _scoreboard](const PeerKey& key) {
        return scoreboard->wanted(key) || trusted->contains(key);
    });
    QObject::connect(_monitor, &NetworkMonitor::sessionConnected, this, &LocalHub::sessionConnected);
    // Queued: the signal comes from inside the keeper that adopted the session.
    QObject::connect(this, &Packet::Hub::connected, this, [this](const PeerKey& peer, const QUrl&) {
        QMetaObject::invokeMethod(this, [this, peer] { peerConnected(peer); }, Qt::QueuedConnection);
    });

    // The device is connected to itself from the start; its calls to itself
    // are served by its own protocol map.
    {
        // The candidate lives only for this block, so the keeper has to take what it needs from it
        // before addConnected returns.
        Local::Connecting self(_peerKey);
        addConnected(self);
    }
    const PeerKey own = _peerKey;
    const QUrl address = connectedAddress(own);
    // Queued because nobody outside can have connected to the signal while the constructor still
    // runs.
    QMetaObject::invokeMethod(
        this, [this, own, address] { emit connected(own, address); }, Qt::QueuedConnection);

    _evictionTimer.setInterval(evictionSweepMs);
    QObject::connect(&_evictionTimer, &QTimer::timeout, this, &LocalHub::evictIdlePeers);
    _evictionTimer.start();
}

LocalHub::~LocalHub()
{
    // The trusted peers go before the database.
    _certificates->setRetention(nullptr);
    _evictionTimer.stop();
    // Walks a copy, so the map is not being iterated if a disconnect leads back into the hub.
    for (const std::shared_ptr<KnownPeer>& keeper : keepers())
        keeper->disconnect();
    // Left to member destruction, the name client would go after _mutex, which is declared later
    // and therefore destroyed sooner.
    _nameClient.reset();
    {
        // Emptied by hand for the same reason: the keepers were given _multiplexer, which member
        // destruction would remove before _known. A keeper shared elsewhere lives on until its
        // last holder lets go.
        QMutexLocker lock(&_mutex);
        _known.clear();
    }
    // Listeners go now, not later: a listener holds the hub, and a datagram
    // or connection it took in before a deferred deletion would reach the
    // hub after it is gone.
    for (auto& listener : _listeners)
        delete listener.release();
    _listeners.clear();
    _pending.clear();
}

Set<PeerKey> LocalHub::peersMatching(const PeerFilter& filter, bool includeSelf) const
{
    Set<PeerKey> peers = _certificates->peersMatching(filter);
    if (!includeSelf)
        peers.remove(_peerKey);
    return peers;
}

// Copies the shared pointers so that callers can use the keepers with the mutex released. A keeper
// evicted meanwhile stays alive through the copy; one made afterwards is missing from it.
std::vector<std::shared_ptr<KnownPeer>> LocalHub::keepers() const
{
    std::vector<std::shared_ptr<KnownPeer>> all;
    QMutexLocker lock(&_mutex);
    all.reserve(_known.size());
    for (const auto& entry : _known)
        all.push_back(entry.second);
    return all;
}

Set<PeerKey> LocalHub::connectedPeers(bool includeSelf) const
{
    // The states are read one after another without the mutex, so the set need not match any
    // single moment.
    Set<PeerKey> peers;
    for (const std::shared_ptr<KnownPeer>& keeper : keepers()) {
        if (keeper->state() == Packet::State::Connected)
            peers.insert(keeper->peerKey());
    }
    if (!includeSelf)
        peers.remove(_peerKey);
    return peers;
}

Packet::State LocalHub::connectionStateFor(const PeerKey& peer) const
{
    // Looks up without creating: asking about an unknown device must not leave a keeper behind.
    const std::shared_ptr<KnownPeer> keeper = getKnownMaybe(peer);
    return keeper ? keeper->state() : Packet::State::Disconnected;
}

QUrl LocalHub::connectedAddress(const PeerKey& peer) const
{
    const std::shared_ptr<KnownPeer> keeper = getKnownMaybe(peer);
    return keeper ? keeper->peerAddress() : QUrl();
}

void LocalHub::connect(const PeerKey& peer)
{
    // On the hub's thread connectImpl runs before this returns; from another thread it is queued.
    // Qt finds the slot by its name in the string, so renaming it would break the call at run
    // time, not at compile time.
    QMetaObject::invokeMethod(this, "connectImpl", Qt::AutoConnection, Q_ARG(PeerKey, peer));
}

void LocalHub::disconnect(const PeerKey& peer)
{
    QMetaObject::invokeMethod(this, "disconnectImpl", Qt::AutoConnection, Q_ARG(PeerKey, peer));
}

void LocalHub::addConnecting(PendingCandidate candidate)
{
    if (!candidate)
        return;
    // Taken before the move below empties candidate; it serves as the map key and as the sender of
    // both signals.
    Packet::Connecting* pending = candidate.get();
    _pending[pending] = std::move(candidate);
    QObject::connect(pending, &Packet::Connecting::succeeded, this, [this](Packet::Connecting& done) {
        if (!_pending.count(&done))
            return;
        addConnected(done);
        // Looked up again because addConnected runs other code that may have changed _pending in
        // the meantime.
        const auto it = _pending.find(&done);
        if (it == _pending.end())
            return;
        // Moved out first, so that the map is already consistent when the candidate's deleter runs
        // at the end of the slot.
        PendingCandidate finished = std::move(it->second);
        _pending.erase(it);
    });
    QObject::connect(pending, &Packet::Connecting::failed, this, [this](Packet::Connecting& done) {
        const auto it = _pending.find(&done);
        if (it == _pending.end())
            return;
        PendingCandidate finished = std::move(it->second);
        _pending.erase(it);
    });
}

void LocalHub::addConnected(Packet::Connecting& candidate)
{
    const PeerKey peer = candidate.peerKey();
    // Without a valid key there is no keeper to hand the session to, so the candidate is ignored
    // and the caller is not told.
    if (!peer.isValid())
        return;
    getKnown(peer)->setConnection(candidate);
}

QSet<QUrl> LocalHub::addresses() const
{
    QSet<QUrl> all;
    for (const auto& listener : _listeners)
        all.unite(listener->addresses());
    return all;
}

Packet::Lease LocalHub::lease(const PeerKey& peer) { return Packet::Lease(_scoreboard, peer); }

std::pair<Speed, Speed> LocalHub::speedFor(const PeerKey& peer) const
{
    return {_upload.speedFor(peer), _download.speedFor(peer)};
}

std::pair<Speed, Speed> LocalHub::totalSpeed() const { return {_upload.totalSpeed(), _download.totalSpeed()}; }

std::optional<std::chrono::steady_clock::time_point> LocalHub::lastReceivedFrom(const PeerKey& peer) const
{
    return _download.lastBytesFor(peer);
}

std::optional<std::chrono::steady_clock::time_point> LocalHub::lastAnsweredBy(const PeerKey& peer) const
{
    return _answers.lastBytesFor(peer);
}

void LocalHub::answerBytesFrom(const PeerKey& peer, quint64 bytes) { _answers.addBytes(peer, bytes); }

RPC::Connection* LocalHub::lookupConnection(const PeerKey& peer)
{
    if (QThread::currentThread() != thread() || !peer.isValid())
        return nullptr;
    // Makes a keeper if there is none, so a result is no proof of a session. The raw pointer stays
    // good after the temporary share is gone because the map holds another, until the keeper is
    // evicted or the hub is destroyed.
    return getKnown(peer).get();
}

void LocalHub::sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                      std::unique_ptr<RPC::PromiseBase> promise)
{
    // Held by the queued call: a call that never runs (the hub went first)
    // destroys the promise unfinished instead of leaking it.
    auto held = std::make_shared<std::unique_ptr<RPC::PromiseBase>>(std::move(promise));
    // The shared wrapper lets a copyable lambda carry the move-only promise. release() hands it to
    // sendImpl as the raw pointer that slot takes.
    QMetaObject::invokeMethod(
        this, [this, peer, procedureId, payload, held] { sendImpl(peer, procedureId, payload, held->release()); },
        Qt::QueuedConnection);
}

bool LocalHub::peerImplements(const PeerKey& peer, const QString& service,
                              const RPC::ProcedureIds& identifiers) const
{
    return _certificates->peerImplements(peer, service, identifiers);
}

Set<PeerKey> LocalHub::peersImplementing(const QString& service, const RPC::ProcedureIds& identifiers) const
{
    return _certificates->peersImplementing(service, identifiers);
}

std::shared_ptr<KnownPeer> LocalHub::getKnown(const PeerKey& peer) { return getKnown(peer, nullptr); }

std::shared_ptr<KnownPeer> LocalHub::getKnown(const PeerKey& peer, bool* created)
{
    // Held from the lookup to the insertion, so two keepers cannot be made for one key.
    QMutexLocker lock(&_mutex);
    auto it = _known.find(peer);
    if (created)
        *created = it == _known.end();
    if (it != _known.end())
        return it->second;
    std::shared_ptr<KnownPeer> keeper(
        new KnownPeer(peer, *this, *_scoreboard, _protocolMap, *_certificates, _multiplexer, nullptr, _timing),
        KeeperDeleter());
    KnownPeer* raw = keeper.get();
    QObject::connect(raw, &RPC::Connection::logRequest, this, &RPC::Hub::logRequest);
    QObject::connect(raw, &RPC::Connection::logResponse, this, &RPC::Hub::logResponse);
    // The hub is the context object: a keeper can outlive its place in the map, and the connection
    // then ends with the hub instead of calling into a destroyed one.
    QObject::connect(raw, &RPC::Connection::sentBytes, this,
                     [this, peer](quint64 bytes) { _upload.addBytes(peer, bytes); });
    QObject::connect(raw, &RPC::Connection::receivedBytes, this,
                     [this, peer](quint64 bytes) { _download.addBytes(peer, bytes); });
    _known.emplace(peer, keeper);
    return keeper;
}

std::shared_ptr<KnownPeer> LocalHub::getKnownMaybe(const PeerKey& peer) const
{
    QMutexLocker lock(&_mutex);
    const auto it = _known.find(peer);
    return it == _known.end() ? nullptr : it->second;
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> LocalHub::connectTo(
    const QUrl& address, const PeerKey& peer, QObject* parent)
{
    return _multiplexer.connectTo(address, peer, parent);
}

void LocalHub::addNameServerKey(const PublicKey& key)
{
    _nameServerKeys.insert(key);
    // Being trusted also keeps this device's certificate in the database, through the retention
    // rule set in the constructor.
    trustedPeers().insert(PeerKey(key));
}

void LocalHub::setTiming(KnownPeer::Timing timing)
{
    // The eviction sweep calls now without checking it, so an empty clock is replaced here.
    if (!timing.now)
        timing.now = [] { return std::chrono::steady_clock::now(); };
    _timing = std::move(timing);
}

// Works in two steps: the sweep that first finds a keeper idle only notes the time, and a later
// one drops it. With sweeps exactly 30 s apart and a grace of 60 s, a keeper first noted at 0 s
// stays at 30 s and goes at 60 s.
void LocalHub::evictIdlePeers()
{
    const KnownPeer::TimePoint now = _timing.now();
    std::vector<std::shared_ptr<KnownPeer>> evicted;
    {
        QMutexLocker lock(&_mutex);
        for (auto it = _known.begin(); it != _known.end();) {
            const PeerKey& peer = it->first;
            if (peer == _peerKey || !it->second->idle()) {
                // A keeper found busy loses its mark, so its next idle spell starts the grace
                // period afresh. The own keeper is exempt, which keeps the device connected to
                // itself.
                _idleSince.remove(peer);
                ++it;
                continue;
            }
            const auto since = _idleSince.constFind(peer);
            if (since == _idleSince.constEnd()) {
                _idleSince.insert(peer, now);
                ++it;
            } else if (now - *since >= std::chrono::milliseconds(evictionGraceMs)) {
                // Must come before the erase: peer refers to the key inside the map entry and
                // dangles once that is gone.
                _idleSince.remove(peer);
                evicted.push_back(std::move(it->second));
                it = _known.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock.
    evicted.clear();
}

int LocalHub::knownCount() const
{
    QMutexLocker lock(&_mutex);
    return int(_known.size());
}

void LocalHub::sendImpl(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                        RPC::PromiseBase* promise)
{
    // Owned again before anything else, so that no return below can leak the promise.
    std::unique_ptr<RPC::PromiseBase> owned(promise);
    RPC::Connection* connection = lookupConnection(peer);
    // Null here means an invalid key or the wrong thread. A valid peer without a session still has
    // a keeper, and the call is passed to that.
    if (!connection) {
        owned->fail(RuntimeException(QStringLiteral("Not connected"), {}, HERE));
        return;
    }
    connection->send(procedureId, payload, std::move(owned));
}

void LocalHub::connectImpl(const PeerKey& peer)
{
    if (peer == _peerKey || !peer.isValid())
        return;
    // A keeper made for a wanted device has dialled already.
    bool created = false;
    const std::shared_ptr<KnownPeer> keeper = getKnown(peer, &created);
    // Skips the dial only if this very call made the keeper and the device is wanted. An existing
    // keeper is told to connect, wanted or not, and so is a new one for an unwanted device.
    if (!created || !_scoreboard->wanted(peer))
        keeper->connect();
}

void LocalHub::disconnectImpl(const PeerKey& peer)
{
    // The own session is made once, in the constructor, and connectImpl would refuse to restore
    // it.
    if (peer == _peerKey || !peer.isValid())
        return;
    // A device without keeper has nothing to drop.
    if (const std::shared_ptr<KnownPeer> keeper = getKnownMaybe(peer))
        keeper->disconnect();
}

void LocalHub::certificateUpdated(const PeerCertificate& certificate, const PeerCertificate& previous)
{
    // A renewed certificate with the same protocols changes nothing for listeners, so it is not
    // announced.
    if (certificate.encodedProtocols() == previous.encodedProtocols())
        return;
    const std::optional<PeerKey> peer = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    if (!peer)
        return;
    RPC::Protocol::Filter filter;
    // An empty field leaves the default filter. The signal still goes out, so listeners learn that
    // the earlier protocols no longer hold.
    if (!certificate.encodedProtocols().isEmpty()) {
        try {
            filter = RPC::Protocol::Filter::deserialize(certificate.encodedProtocols());
        } catch (const Exception&) {
            // Unreadable: the device is taken to serve nothing.
            filter = RPC::Protocol::Filter();
        }
    }
    emit protocolsUpdated(*peer, filter);
}

void LocalHub::peerConnected(const PeerKey& peer)
{
    if (peer == _peerKey
        || !_certificates->peerImplements(peer, Relay::RouterService::name(), Relay::RouterService::identifiers()))
        return;
    // The hub does not sort out which devices lie behind this router; it tells every keeper.
    for (const std::shared_ptr<KnownPeer>& keeper : keepers())
        keeper->routerConnected(peer);
}

void LocalHub::sessionConnected()
{
    // Sessions coming up at 0, 2 and 4 s cause one reset, at 0 s. The later two are dropped, not
    // postponed.
    if (!_reconnectLimiter.addTick())
        return;
    for (const std::shared_ptr<KnownPeer>& keeper : keepers())
        keeper->resetRetryTimeouts();
}
