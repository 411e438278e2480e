#include "Wemba/Networking/Loopback/Listener.h"

#include "Wemba/Networking/Loopback/Connecting.h"
#include "Wemba/Networking/Loopback/Database.h"
#include "Wemba/Networking/Loopback/State.h"
#include "Wemba/Networking/PacketHub.h"

#include <mutex>

namespace Loopback {

Listener::Listener(const Interval& latency, Packet::Hub& hub, QObject* parent)
    : Packet::Listener(parent), _hub(hub), _own(hub.peerKey()), _latency(latency)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<PeerKey>("PeerKey");
        qRegisterMetaType<std::shared_ptr<Loopback::State>>("std::shared_ptr<Loopback::State>");
    });
    Database::instance().add(_own, this);
}

Listener::~Listener()
{
    Database::instance().remove(_own, this);
}

QSet<QUrl> Listener::addresses() const
{
    QUrl url;
    url.setScheme(QStringLiteral("loopback"));
    url.setPath(_own.encodeBase64());
    return {url};
}

void Listener::connectTo(const PeerKey& from, const std::shared_ptr<Loopback::State>& state)
{
    Connecting candidate(from, _own, state, _latency, Interval(), Interval());
    emit candidate.succeeded(candidate);
    _hub.addConnected(candidate);
}

} // namespace Loopback
