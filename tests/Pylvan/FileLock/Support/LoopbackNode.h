#pragma once

// A device on the in-process loopback network whose certificate serves the
// given procedures, and the procedures a realm serves: shared by the tests
// that put a realm and a device on real hubs.
#include "Pylvan/FileLock/FileLockService.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include <QThreadPool>

#include <memory>

namespace FileLockTesting {

struct LoopbackNode {
    LoopbackNode(QThreadPool& pool, RPC::ProcedureIds served) : device(pool), served(std::move(served))
    {
        LocalHub& hub = *device.hub;
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, Loopback::Interval(), Loopback::Interval(),
                                                              Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
    }

    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    // Lets this node find the other one.
    void meet(LoopbackNode& other)
    {
        hub().certificates().addCertificate(
            other.device.certificate({"loopback:" + other.peer().encodeBase64()}, other.served), false);
    }

    HubDevices::Device device;
    RPC::ProcedureIds served;
};

// The realm's procedures, file locks included.
inline RPC::ProcedureIds realmProcedures()
{
    RPC::ProcedureIds ids = RPC::Catalogue::identifiersOf("RealmService");
    const RPC::ProcedureIds lockIds = FileLockService::identifiers();
    ids.insert(lockIds.begin(), lockIds.end());
    return ids;
}

} // namespace FileLockTesting
