#pragma once

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"
#include "Wemba/Networking/Relay/ConnectionRequest.h"
#include "Wemba/Networking/Relay/ConnectionResponse.h"
#include "Wemba/Networking/Relay/DeliverRequest.h"
#include "Wemba/Networking/Relay/DeliverResponse.h"
#include "Wemba/Networking/Relay/DisconnectedRequest.h"
#include "Wemba/Networking/Relay/DisconnectedResponse.h"
#include "Wemba/Networking/Relay/PollRequest.h"
#include "Wemba/Networking/Relay/PollResponse.h"

namespace Relay {

namespace Routed {
using OpenConnection =
    RPC::Procedure<ConnectionRequest, ConnectionResponse, RPC::Catalogue::RoutedService::OpenConnectionId>;
using PollForMessage =
    RPC::Procedure<PollRequest, PollResponse, RPC::Catalogue::RoutedService::PollForMessageId>;
using DeliverMessage =
    RPC::Procedure<DeliverRequest, DeliverResponse, RPC::Catalogue::RoutedService::DeliverMessageId>;
using Disconnected =
    RPC::Procedure<DisconnectedRequest, DisconnectedResponse, RPC::Catalogue::RoutedService::DisconnectedId>;
} // namespace Routed

// What a device that accepts routed connections serves to the routers.
class RoutedService : public RPC::Service<Routed::OpenConnection, Routed::PollForMessage, Routed::DeliverMessage,
                                          Routed::Disconnected> {};

} // namespace Relay
