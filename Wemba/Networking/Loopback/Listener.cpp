/*
 * Accepts simulated connections on behalf of a hub. The registry calls connectTo() directly when
 * the caller is on the listener's thread; otherwise queueConnectTo() posts an AcceptEvent, which
 * event() turns back into the same call there. Either way a candidate that lives only for that
 * call is handed to the hub.
 */
#include "Wemba/Networking/Loopback/Listener.h"

#include "Wemba/Networking/Loopback/Connecting.h"
#include "Wemba/Networking/Loopback/Database.h"
#include "Wemba/Networking/Loopback/State.h"
#include "Wemba/Networking/PacketHub.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>

namespace Loopback {

namespace {

// A connection to accept, posted to the listener's thread.
class AcceptEvent : public QEvent {
public:
    AcceptEvent(const PeerKey& peer, const std::shared_ptr<State>& shared)
        : QEvent(type()), from(peer), state(shared)
    {
    }

    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }

    const PeerKey from;
    // Shared ownership keeps the state alive while the event waits.
    const std::shared_ptr<State> state;
};

} // namespace

Listener::Listener(const Interval& latency, Packet::Hub& hub, QObject* parent)
    : Packet::Listener(parent), _hub(hub), _own(hub.peerKey()), _latency(latency)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<PeerKey>("PeerKey");
        qRegisterMetaType<std::shared_ptr<Loopback::State>>("std::shared_ptr<Loopback::State>");
    });
    // Last, because other threads may post to this listener as soon as it is registered.
    Database::instance().add(_own, this);
}

Listener::~Listener()
{
    // The registry queues calls under its lock, so once this returns no other thread can reach the
    // listener through it.
    Database::instance().remove(_own, this);
}

QSet<QUrl> Listener::addresses() const
{
    QUrl url;
    url.setScheme(QStringLiteral("loopback"));
    url.setPath(_own.encodeBase64());
    return {url};
}

void Listener::queueConnectTo(const PeerKey& from, const std::shared_ptr<Loopback::State>& state)
{
    QCoreApplication::postEvent(this, new AcceptEvent(from, state));
}

bool Listener::event(QEvent* event)
{
    if (event->type() != AcceptEvent::type())
        return Packet::Listener::event(event);
    const auto* accept = static_cast<AcceptEvent*>(event);
    connectTo(accept->from, accept->state);
    return true;
}

void Listener::connectTo(const PeerKey& from, const std::shared_ptr<Loopback::State>& state)
{
    // Default intervals draw zero, which gives this end no lifetime and no reconnect block.
    Connecting candidate(from, _own, state, _latency, Interval(), Interval());
    emit candidate.succeeded(candidate);
    _hub.addConnected(candidate);
}

} // namespace Loopback
