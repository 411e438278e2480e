#pragma once

#include "Wemba/Networking/PacketListener.h"

namespace RPC {
class Hub;
namespace Protocol {
class Map;
}
} // namespace RPC

namespace Relay {

class WantedRouters;

// Makes the device reachable through its wanted routers: serves the routed
// service and publishes one routed address per wanted router that is
// connected now and offers both router procedures. Addresses are worked out
// anew on each call. Used on the hub's thread.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    Listener(RPC::Protocol::Map& map, const WantedRouters& routers, RPC::Hub& hub, QObject* parent = nullptr);
    ~Listener() override;

    QSet<QUrl> addresses() const override;

private:
    RPC::Hub& _hub;
    const WantedRouters& _routers;
};

} // namespace Relay
