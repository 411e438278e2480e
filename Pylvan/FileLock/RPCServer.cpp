/*
 * Connects the Update procedure to the handler that a derived class supplies.
 */
#include "Pylvan/FileLock/RPCServer.h"

#include "Wemba/Networking/RPC/ProtocolMap.h"

FileLock::RPCServer::~RPCServer() = default;

void FileLock::RPCServer::expose(RPC::Protocol::Map& map)
{
    // The lambda holds a bare this, so the server must outlive the calls made through the map.
    map.addAsync<Update>(
        [this](const PeerKey& caller, const QJsonObject& request) { return handleUpdateRequest(caller, request); });
}
