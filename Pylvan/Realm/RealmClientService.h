#pragma once

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Service.h"

// "RealmClientService": what a realm server calls on its client devices to
// push changes. UpdateUser and UpdateConfig carry a JSON object of changes
// and answer nothing; EventLog carries {"start", "end"} (both optional) and
// answers the device's event log between them.
class RealmClientService
    : public RPC::Service<RPC::Catalogue::RealmClientService::UpdateUser,
                          RPC::Catalogue::RealmClientService::UpdateConfig,
                          RPC::Catalogue::RealmClientService::EventLog> {
public:
    using UpdateUser = RPC::Catalogue::RealmClientService::UpdateUser;
    using UpdateConfig = RPC::Catalogue::RealmClientService::UpdateConfig;
    using EventLog = RPC::Catalogue::RealmClientService::EventLog;
};
