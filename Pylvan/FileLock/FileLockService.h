#pragma once

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Service.h"

// "FileLockService": its one procedure Update carries a lock message as JSON
// both ways. A device calls it at its realm to acquire, renew and release;
// a realm calls it at a device to push a change of a lock.
class FileLockService : public RPC::Service<RPC::Catalogue::FileLockService::Update> {
public:
    using Update = RPC::Catalogue::FileLockService::Update;
};
