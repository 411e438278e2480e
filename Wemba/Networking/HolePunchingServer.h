#pragma once

#include "Wemba/Networking/PunchedService.h"
#include "Wemba/Networking/PunchingService.h"
#include "Wemba/Networking/RPC/Server.h"

class CertificateDatabase;

namespace RPC {
class Hub;
}

// The rendezvous of hole punching. A requester names a target; when both are
// connected to this device over UDP and the target publishes no udp address
// of its own, the target is told (ConnectTo) to dial the address under which
// this device sees the requester, and the requester is answered with the
// address under which it sees the target. Two devices behind the same public
// address are also given each other's published addresses. Any other case is
// answered No and nothing is sent. The requester is always the device
// authenticated on the call.
class HolePunchingServer : public RPC::Server, public PunchingService, public PunchedService {
public:
    HolePunchingServer(RPC::Hub& hub, const CertificateDatabase& certificates, QObject* parent = nullptr);

    // Serves Punch on the map's pool.
    void expose(RPC::Protocol::Map& map) override;

    // The Punch handler: any thread. Throws RuntimeException "Invalid size
    // byte array for public key" for a target key of another length than 32.
    PunchingResponse punch(const PeerKey& requester, const PunchingRequest& request) const;

private:
    RPC::Hub& _hub;
    const CertificateDatabase& _certificates;
};
