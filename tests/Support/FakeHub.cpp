/*
 * Serves RPC calls inside the test process: each is dispatched to a protocol map, and its promise
 * is settled with the outcome. A call made on another thread travels as a posted event, so that
 * dispatching happens on the hub's thread alone, which needs a running event loop for this.
 * Connected peers, filters and connect counts are tables behind one mutex; they shape what the
 * queries report, not where a call goes.
 */
#include "FakeHub.h"

#include "FakeConnection.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFutureWatcher>
#include <QMutexLocker>
#include <QThread>

namespace {

// One call on its way to the hub's thread.
class CallEvent : public QEvent {
public:
    CallEvent(QByteArray id, QByteArray bytes, std::unique_ptr<RPC::PromiseBase> pending)
        : QEvent(type()), procedureId(std::move(id)), payload(std::move(bytes)), promise(std::move(pending))
    {
    }

    // Each registration hands out a new number, so the static keeps one for the process. As a
    // static function it can be called before the base class is built.
    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }

    QByteArray procedureId;
    QByteArray payload;
    // Owned by the event until it is served; an event deleted undelivered takes the promise with
    // it.
    std::unique_ptr<RPC::PromiseBase> promise;
};

} // namespace

FakeHub::FakeHub(RPC::Protocol::Map* map)
    : _map(map), _privateKey(PrivateKey::random()), _peerKey(_privateKey.publicKey()),
      _self(std::make_unique<FakeConnection>(_peerKey))
{
    _scoreboard = std::make_shared<Packet::Lease::Scoreboard>(*this);
}

// Defined here because the header only declares FakeConnection, and its unique_ptr needs the full
// type to delete it.
FakeHub::~FakeHub() = default;

void FakeHub::setConnected(const PeerKey& peer, bool connected)
{
    QMutexLocker lock(&_mutex);
    if (connected)
        _connected.insert(peer);
    else
        _connected.remove(peer);
}

void FakeHub::setFilter(const PeerKey& peer, const RPC::Protocol::Filter& filter)
{
    QMutexLocker lock(&_mutex);
    _filters.insert(peer, filter);
}

int FakeHub::connectCalls(const PeerKey& peer) const
{
    QMutexLocker lock(&_mutex);
    // Gives 0 for a peer that was never asked for, without adding an entry.
    return _connectCalls.value(peer);
}

int FakeHub::totalConnectCalls() const
{
    QMutexLocker lock(&_mutex);
    int total = 0;
    for (int calls : _connectCalls)
        total += calls;
    return total;
}

Set<PeerKey> FakeHub::connectedPeers(bool includeSelf) const
{
    QMutexLocker lock(&_mutex);
    // The hub's own key is in the set only if setConnected() put it there.
    Set<PeerKey> peers(_connected);
    if (!includeSelf)
        peers.remove(_peerKey);
    return peers;
}

Packet::State FakeHub::connectionStateFor(const PeerKey& peer) const
{
    {
        // The table wins over the leases. The lock ends with this block, so it is not held while
        // the scoreboard is asked.
        QMutexLocker lock(&_mutex);
        if (_connected.contains(peer))
            return Packet::State::Connected;
    }
    return _scoreboard->wanted(peer) ? Packet::State::Connecting : Packet::State::Disconnected;
}

QUrl FakeHub::connectedAddress(const PeerKey& peer) const
{
    return isConnectedTo(peer) ? QUrl("tcp://127.0.0.1:1") : QUrl();
}

void FakeHub::connect(const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    // Only counts: the peer's state stays as it was until setConnected() changes it.
    ++_connectCalls[peer];
}

RPC::Connection* FakeHub::lookupConnection(const PeerKey& peer)
{
    // The hub keeps ownership of the connection; any other peer gets null.
    return peer == _peerKey ? _self.get() : nullptr;
}

void FakeHub::sendTo(const PeerKey&, const QByteArray& procedureId, const QByteArray& payload,
                     std::unique_ptr<RPC::PromiseBase> promise)
{
    // Counted before posting, so that pending() includes calls still waiting in the event queue.
    ++_pending;
    if (QThread::currentThread() == thread()) {
        serve(procedureId, payload, std::move(promise));
        return;
    }
    // As the real hub: the call moves to the hub's thread, in an event of
    // its own. The bytes are copied deeply, so that the hub's thread holds
    // the only references.
    QCoreApplication::postEvent(this, new CallEvent(QByteArray(procedureId.constData(), procedureId.size()),
                                                    QByteArray(payload.constData(), payload.size()),
                                                    std::move(promise)));
}

bool FakeHub::event(QEvent* event)
{
    if (event->type() != CallEvent::type())
        return RPC::Hub::event(event);
    auto* call = static_cast<CallEvent*>(event);
    // The promise is moved out because Qt deletes the event once it has been handled.
    serve(call->procedureId, call->payload, std::move(call->promise));
    return true;
}

void FakeHub::serve(const QByteArray& procedureId, const QByteArray& payload, std::unique_ptr<RPC::PromiseBase> owned)
{
    // Shared, because both the catch block below and the lambda, which captures by copy, need it.
    std::shared_ptr<RPC::PromiseBase> promise(std::move(owned));
    QFuture<QByteArray> response;
    try {
        // Thrown rather than failed directly, so that it takes the same path as an error from
        // dispatch().
        if (!_map)
            throw RuntimeException("Not connected", {}, HERE);
        response = _map->dispatch(procedureId, *_self, payload);
    } catch (const Exception& e) {
        promise->fail(e);
        --_pending;
        return;
    }
    auto watcher = new QFutureWatcher<QByteArray>(this);
    QObject::connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, promise] {
        watcher->deleteLater();
        QFuture<QByteArray> future = watcher->future();
        try {
            // The future has finished, so this does not block; it rethrows an exception stored in
            // the future.
            future.waitForFinished();
            // A cancelled future finishes without a result, and result() must not be called on it.
            if (future.resultCount() == 0)
                throw RuntimeException("Finished without a result", {}, HERE);
            promise->succeed(future.result());
        } catch (const Exception& e) {
            promise->fail(e);
        } catch (...) {
            // Qt's stand-in for a foreign exception: an error without text.
            promise->fail(RuntimeException(QString(), {}, HERE));
        }
        // Lowered after the promise is settled, so a count of zero means that no accepted call is
        // still unanswered.
        --_pending;
    });
    // Set after connecting, so that a future which has already finished is reported too.
    watcher->setFuture(response);
}

bool FakeHub::peerImplements(const PeerKey& peer, const QString&, const RPC::ProcedureIds& identifiers) const
{
    QMutexLocker lock(&_mutex);
    const auto it = _filters.find(peer);
    // A peer without a filter implements nothing; the service name plays no part.
    return it != _filters.end() && it->implements(identifiers);
}

Set<PeerKey> FakeHub::peersImplementing(const QString& service, const RPC::ProcedureIds& identifiers) const
{
    QList<PeerKey> peers;
    {
        // Only the keys are copied under the lock. peerImplements() takes the same mutex, which is
        // not recursive, so holding it in the loop below would deadlock.
        QMutexLocker lock(&_mutex);
        peers = _filters.keys();
    }
    Set<PeerKey> result;
    for (const PeerKey& peer : peers) {
        if (peerImplements(peer, service, identifiers))
            result.insert(peer);
    }
    return result;
}
