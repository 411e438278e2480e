#pragma once

#include "Wemba/Networking/NameRequest.h"
#include "Wemba/Networking/NameResponse.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

// The name service: a name server answers GetAddress with the address from
// which it sees the call arrive, signed with its name key.
class NameService : public RPC::Service<RPC::Procedure<NameRequest, NameResponse, RPC::Catalogue::NameService::GetAddressId>> {
public:
    using GetAddress = RPC::Procedure<NameRequest, NameResponse, RPC::Catalogue::NameService::GetAddressId>;
};
