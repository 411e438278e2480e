/*
 * Moves packets between the two ends of an in-process connection and tells one end when the other
 * goes. The constructor pairs the ends through the shared state. send() draws a delay and parks
 * the packet in _delayed, or skips that when the delay is zero; deliver() then posts it to the
 * partner, whose event() hands it to dispatch() on its own thread. An expired lifetime, a lost
 * partner and a refused packet all finish in drop(). _delayed and the timers have no lock, so
 * send() must run on the end's own thread.
 */
#include "Wemba/Networking/Loopback/Connection.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Loopback/Database.h"
#include "Wemba/Networking/Loopback/State.h"
#include "Wemba/Networking/PacketDispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace Loopback {

namespace {

// A packet on its way to the end it is posted to. Posted events, not queued
// calls, carry the traffic: the posting thread keeps no share of them.
class PacketEvent : public QEvent {
public:
    explicit PacketEvent(const QByteArray& bytes) : QEvent(type()), packet(bytes) {}

    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }

    const QByteArray packet;
};

// The end it is posted to has lost its partner.
class DropEvent : public QEvent {
public:
    DropEvent() : QEvent(type()) {}

    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
};

// The time until due in whole milliseconds, rounded up, as far as a timer
// reaches; a timer that stops short is started again.
int timerInterval(std::chrono::steady_clock::duration remaining)
{
    // Rounding down would turn 0.4 ms left into 0 and fire before the packet is due; rounding up
    // gives 1. A time already past gives 0.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<long long>(milliseconds, 0, std::numeric_limits<int>::max()));
}

} // namespace

Connection::Connection(const PeerKey& peer, const PeerKey& own, Packet::Dispatcher& dispatcher,
                       std::shared_ptr<State> state, const Interval& latency, const Interval& disconnect,
                       const Interval& reconnect, QObject* parent)
    : Packet::Connection(peer, parent)
    , _dispatcher(dispatcher)
    , _own(own)
    , _state(std::move(state))
    , _latency(latency)
    , _reconnect(reconnect)
    , _dispatchTimer(new QTimer(this))
    , _disconnectTimer(new QTimer(this))
{
    {
        // Held through the whole pairing: the first end's destructor starts by taking this mutex,
        // so first cannot vanish between the two attachments.
        QMutexLocker lock(&_state->mutex);
        // Posted, not called, so the dispatcher hears of the loss only after construction.
        if (_state->disconnected)
            queueDisconnected();
        if (Connection* first = _state->first) {
            addOther(first);
            first->addOther(this);
        } else {
            _state->first = this;
        }
    }
    _dispatchTimer->setSingleShot(true);
    _dispatchTimer->setTimerType(Qt::PreciseTimer);
    connect(_dispatchTimer, &QTimer::timeout, this, &Connection::dispatchDelayedPackets);

    const auto lifetime = disconnect.getRandomDelay();
    if (lifetime.count() != 0) {
        _disconnectAt = std::chrono::steady_clock::now() + lifetime;
        _disconnectTimer->setSingleShot(true);
        _disconnectTimer->setTimerType(Qt::PreciseTimer);
        connect(_disconnectTimer, &QTimer::timeout, this, &Connection::disconnectTimeout);
        _disconnectTimer->start(timerInterval(lifetime));
    }
}

Connection::~Connection()
{
    {
        QMutexLocker lock(&_state->mutex);
        if (_state->first == this) {
            _state->first = nullptr;
            _state->disconnected = true;
        }
    }
    // The other end may be doing the same on its thread: its mutex is only
    // tried, and both are let go before trying again.
    for (;;) {
        QMutexLocker lock(&_mutex);
        if (!_other)
            break;
        // With both mutexes held the two pointers are cleared together, so neither end can post to
        // one that is destroyed.
        Connection* other = _other;
        if (other->_mutex.tryLock()) {
            other->_other = nullptr;
            other->queueDisconnected();
            other->_mutex.unlock();
            _other = nullptr;
            break;
        }
        lock.unlock();
        QThread::yieldCurrentThread();
    }
}

void Connection::queueDisconnected()
{
    QCoreApplication::postEvent(this, new DropEvent);
}

bool Connection::event(QEvent* event)
{
    if (event->type() == PacketEvent::type()) {
        dispatch(static_cast<PacketEvent*>(event)->packet);
        return true;
    }
    if (event->type() == DropEvent::type()) {
        disconnected();
        return true;
    }
    return Packet::Connection::event(event);
}

void Connection::addOther(Connection* other)
{
    QMutexLocker lock(&_mutex);
    _other = other;
    for (const QByteArray& packet : qAsConst(_pending))
        deliver(packet);
    _pending.clear();
}

void Connection::deliver(const QByteArray& packet)
{
    if (Connection* other = _other)
        QCoreApplication::postEvent(other, new PacketEvent(packet));
    else
        _pending.append(packet);
}

void Connection::send(const QByteArray& packet)
{
    emit sentBytes(static_cast<quint64>(packet.size()));
    const auto delay = _latency.getRandomDelay();
    // A zero delay bypasses _delayed, so this packet passes any still waiting there.
    if (delay.count() == 0) {
        QMutexLocker lock(&_mutex);
        deliver(packet);
        return;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    const TimePoint due = now + delay;
    // Among packets due at the same time, the one sent last goes first.
    _delayed.emplace_hint(_delayed.lower_bound(due), due, packet);
    // Example: A, sent at 0 ms with delay 50, is due at 50; B, sent at 10 with delay 20, is due at
    // 30. B becomes the earliest, and the timer is restarted for 20 ms in place of A's remaining
    // 40.
    const TimePoint earliest = _delayed.begin()->first;
    // _mutex must not be held here, since dispatchDelayedPackets() takes it and QMutex is not
    // recursive by default.
    if (earliest > now)
        armDispatchTimer(earliest, now);
    else
        dispatchDelayedPackets();
}

void Connection::armDispatchTimer(TimePoint due, TimePoint now)
{
    _dispatchTimer->start(timerInterval(due - now));
}

void Connection::dispatchDelayedPackets()
{
    // Keeps the partner from finishing its destructor while events are posted to it.
    QMutexLocker lock(&_mutex);
    const TimePoint now = std::chrono::steady_clock::now();
    while (!_delayed.empty()) {
        const auto earliest = _delayed.begin();
        if (earliest->first > now) {
            armDispatchTimer(earliest->first, now);
            return;
        }
        deliver(earliest->second);
        _delayed.erase(earliest);
    }
}

void Connection::dispatch(const QByteArray& packet)
{
    emit receivedBytes(static_cast<quint64>(packet.size()));
    try {
        _dispatcher.dispatch(packet);
    } catch (const Exception& e) {
        LOG_NOTICE("Couldn't dispatch: {e.message()}", e.message());
        drop();
    }
}

void Connection::disconnectTimeout()
{
    // The timer may have stopped at its limit. A lifetime of 30 days is 2592000000 ms, but the
    // first run ends at 2147483647; the clock then shows 444516353 ms still to go, and the timer
    // is started for those.
    const TimePoint now = std::chrono::steady_clock::now();
    if (now < _disconnectAt)
        _disconnectTimer->start(timerInterval(_disconnectAt - now));
    else
        disconnected();
}

void Connection::disconnected()
{
    // A second pass would draw again and overwrite the block already set.
    if (_dropped)
        return;
    const auto blocked = _reconnect.getRandomDelay();
    // The block must stand before drop() runs, because the dispatcher's reaction may be to connect
    // again at once.
    if (blocked.count() != 0)
        Database::instance().block(_own, peerKey(), std::chrono::steady_clock::now() + blocked);
    drop();
}

void Connection::drop()
{
    if (_dropped)
        return;
    // Set before the call below, so a drop raised from inside the dispatcher returns early.
    _dropped = true;
    _disconnectTimer->stop();
    // Last: the dispatcher's owner may destroy this connection.
    _dispatcher.disconnected();
}

QUrl Connection::peerAddress() const
{
    QUrl url;
    url.setScheme(QStringLiteral("loopback"));
    url.setPath(peerKey().encodeBase64());
    return url;
}

} // namespace Loopback
