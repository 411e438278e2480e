#pragma once

#include "Pylvan/FileLock/FileLockService.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QJsonObject>

namespace FileLock {

// The served side of "FileLockService::Update": expose registers
// handleUpdateRequest as the procedure's pool-run handler.
class RPCServer : public RPC::Server, public FileLockService {
    Q_OBJECT
public:
    using RPC::Server::Server;
    ~RPCServer() override;

    // Registers the handler; one already registered for Update stays.
    void expose(RPC::Protocol::Map& map) override;
    // The answer to a realm's pushed update; an Exception becomes the
    // caller's RPC error. Runs on the protocol map's pool.
    virtual QJsonObject handleUpdateRequest(const PeerKey& caller, const QJsonObject& request) = 0;
};

} // namespace FileLock
