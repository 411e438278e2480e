#pragma once

#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/PacketConnection.h"

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <chrono>
#include <map>
#include <memory>

class QTimer;

namespace Packet {
class Dispatcher;
}

namespace Loopback {

struct State;

// One end of a simulated connection between two nodes of the process, which
// may live on different threads. Packets reach the other end's dispatcher
// only through events posted to its thread, each after a delay drawn from the
// latency interval, so a later packet may overtake an earlier one. Packets
// sent while there is no other end wait until one attaches. The end drops
// after a delay drawn from the disconnect interval; a drop blocks the pair
// from reconnecting for a delay drawn from the reconnect interval (0: none).
// Traffic is counted when a packet is sent and when it reaches the dispatcher.
//
// Locks: the state's mutex before an end's; an end takes its partner's only
// by try-lock when it is destroyed.
class Connection : public Packet::Connection {
    Q_OBJECT
public:
    Connection(const PeerKey& peer, const PeerKey& own, Packet::Dispatcher& dispatcher, std::shared_ptr<State> state,
               const Interval& latency, const Interval& disconnect, const Interval& reconnect,
               QObject* parent = nullptr);
    // Tells the other end, queued, that it is dropped; undelivered packets
    // are lost.
    ~Connection() override;

    void send(const QByteArray& packet) override;
    // "loopback:" and the other node's key in base64url.
    QUrl peerAddress() const override;

    // Attaches the other end and hands it, in order, what waited for it.
    void addOther(Connection* other);
    // Posts a call of disconnected() to the end's own thread; any thread.
    void queueDisconnected();

public slots:
    // The connection is dropped: blocks reconnecting for a delay drawn from
    // the reconnect interval, then tells the dispatcher. Only the first drop
    // counts.
    void disconnected();
    // Hands one packet to the dispatcher; one it refuses drops the connection.
    void dispatch(const QByteArray& packet);
    // Delivers the delayed packets that are due and waits for the next.
    void dispatchDelayedPackets();

protected:
    // Packets and drops posted by the other end.
    bool event(QEvent* event) override;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // To the other end, queued, or to the pending list; under _mutex.
    void deliver(const QByteArray& packet);
    void armDispatchTimer(TimePoint due, TimePoint now);
    void disconnectTimeout();
    // Tells the dispatcher the connection is gone, the first time only.
    void drop();

    Packet::Dispatcher& _dispatcher;
    const PeerKey _own;
    std::shared_ptr<State> _state;
    const Interval _latency;
    const Interval _reconnect;

    // Guards _other and _pending.
    QMutex _mutex;
    Connection* _other = nullptr;
    QList<QByteArray> _pending;

    // The end's own thread only.
    QTimer* _dispatchTimer;
    QTimer* _disconnectTimer;
    TimePoint _disconnectAt;
    std::multimap<TimePoint, QByteArray> _delayed;
    bool _dropped = false;
};

} // namespace Loopback
