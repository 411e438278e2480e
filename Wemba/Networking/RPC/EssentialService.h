#pragma once

#include "Wemba/Networking/EssentialServiceBase.h"
#include "Wemba/Networking/RPC/Hub.h"

namespace RPC {

// Keeps every reachable trusted device that serves service S connected (S
// is an RPC::Service): a device serves it when the hub says it implements
// all of S's identifiers under S's name.
template <typename S>
class EssentialService : public EssentialServiceBase {
public:
    EssentialService(Hub& hub, QObject* parent)
        : EssentialServiceBase(hub, S::name(), S::identifiers(), parent), _hub(hub)
    {
        leaseImplementing();
    }

    bool implementedBy(const PeerKey& peer) const override
    {
        return _hub.peerImplements(peer, S::name(), S::identifiers());
    }

private:
    Hub& _hub;
};

} // namespace RPC
