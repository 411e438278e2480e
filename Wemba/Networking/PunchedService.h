#pragma once

#include "Wemba/Networking/PunchedRequest.h"
#include "Wemba/Networking/PunchedResponse.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

// The target side of hole punching: ConnectTo tells a device to open uTP
// connections towards a requester.
class PunchedService
    : public RPC::Service<RPC::Procedure<PunchedRequest, PunchedResponse, RPC::Catalogue::PunchedService::ConnectToId>> {
public:
    using ConnectTo = RPC::Procedure<PunchedRequest, PunchedResponse, RPC::Catalogue::PunchedService::ConnectToId>;
};
