#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/RPC/Server.h"

namespace RPC {
class Connection;
}

// Tells callers the address from which it sees their connection, signed with
// the name key: the answer to NameService::GetAddress. Only addresses of the
// direct transports ("tcp", "tls", "udp", "http") are told; a caller reached
// any other way (through a relay, over a simulated link) gets the error
// "Could not identify remote's address". The handler runs inline on the
// dispatching thread and reads only the connection and the key.
class NameServer : public RPC::Server {
    Q_OBJECT
public:
    NameServer(const PrivateKey& nameKey, QObject* parent = nullptr);
    ~NameServer() override;

    void expose(RPC::Protocol::Map& map) override;

    // The answer for a call arriving on the connection; the request's content
    // does not matter.
    NameResponse getAddress(RPC::Connection& caller, const NameRequest& request) const;

private:
    PrivateKey _nameKey;
};
