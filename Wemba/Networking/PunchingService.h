#pragma once

#include "Wemba/Networking/PunchingRequest.h"
#include "Wemba/Networking/PunchingResponse.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

// The rendezvous side of hole punching: Punch asks a peer to introduce this
// device to a target.
class PunchingService
    : public RPC::Service<RPC::Procedure<PunchingRequest, PunchingResponse, RPC::Catalogue::PunchingService::PunchId>> {
public:
    using Punch = RPC::Procedure<PunchingRequest, PunchingResponse, RPC::Catalogue::PunchingService::PunchId>;
};
