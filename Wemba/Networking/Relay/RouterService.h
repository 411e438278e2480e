#pragma once

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"
#include "Wemba/Networking/Relay/MediationRequest.h"
#include "Wemba/Networking/Relay/MediationResponse.h"
#include "Wemba/Networking/Relay/StartPollingRequest.h"
#include "Wemba/Networking/Relay/StartPollingResponse.h"

namespace Relay {

namespace Router {
using OpenConnection =
    RPC::Procedure<MediationRequest, MediationResponse, RPC::Catalogue::RouterService::OpenConnectionId>;
using StartPolling =
    RPC::Procedure<StartPollingRequest, StartPollingResponse, RPC::Catalogue::RouterService::StartPollingId>;
} // namespace Router

// What a router serves: a device publishes routed addresses only through
// routers that offer both procedures.
class RouterService : public RPC::Service<Router::OpenConnection, Router::StartPolling> {};

} // namespace Relay
