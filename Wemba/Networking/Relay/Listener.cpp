/*
 * Registers the routed service's handlers at construction and works out this device's routed
 * addresses from its wanted routers. Each address joins a router's key with this device's own, the
 * pair a Connector takes apart to dial.
 */
#include "Wemba/Networking/Relay/Listener.h"

#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/WantedRouters.h"

namespace Relay {

Listener::Listener(RPC::Protocol::Map& map, const WantedRouters& routers, RPC::Hub& hub, QObject* parent)
    : Packet::Listener(parent), _hub(hub), _routers(routers)
{
    Client::install(map);
}

Listener::~Listener() = default;

QSet<QUrl> Listener::addresses() const
{
    QSet<QUrl> urls;
    for (const PeerKey& router : _routers.routers()) {
        // A router must both offer the procedures and be connected, or a caller could not get
        // through to this device by the address.
        if (_hub.peerImplements(router, RouterService::name(), RouterService::identifiers())
            && _hub.isConnectedTo(router))
            urls.insert(routedUrl(router, _hub.peerKey()));
    }
    return urls;
}

} // namespace Relay
