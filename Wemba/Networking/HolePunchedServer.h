#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PunchedService.h"
#include "Wemba/Networking/PunchingService.h"
#include "Wemba/Networking/RPC/EssentialService.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QUrl>

namespace RPC {
class Hub;
}

namespace UDP {
class Connector;
}

// The target side of hole punching. A rendezvous tells it (ConnectTo) to
// dial a requester at the addresses it names; each becomes a direct uTP
// attempt from this device's UDP socket that the hub adopts once the
// requester's key is proven. Only callers whose certificate offers
// PunchingService are served, and at most maximumAddresses addresses of a
// call are dialled, so that nobody else can make this device send to
// addresses of their choosing. Also keeps every trusted peer serving
// PunchingService leased, so that the rendezvous peers this device relies on
// (the realm's, for one) stay connected; a certificate offering the service
// alone is no reason to keep its device connected. Lives on the hub's
// thread.
class HolePunchedServer : public RPC::Server, public PunchedService {
    Q_OBJECT
public:
    // The most addresses dialled for one ConnectTo; the rest are ignored.
    static constexpr int maximumAddresses = 16;

    HolePunchedServer(RPC::Hub& hub, UDP::Connector& connector, QObject* parent = nullptr);
    ~HolePunchedServer() override;

    // Serves ConnectTo on the map's pool.
    void expose(RPC::Protocol::Map& map) override;

    // The ConnectTo handler: any thread. Queues one attempt per address (at
    // most maximumAddresses) and answers Yes, or No when it queued none (no
    // address, a caller not offering punching, or a requester key that is no
    // usable point).
    // Throws RuntimeException "Invalid size byte array for public key" for a
    // requester key of another length than 32.
    PunchedResponse handleConnectTo(const PeerKey& caller, const PunchedRequest& request);

    // The trusted rendezvous peers kept leased.
    const RPC::EssentialService<PunchingService>& rendezvous() const { return *_rendezvous; }

private slots:
    // Dials url directly; the handshake must prove key.
    void connectTo(const QUrl& url, const PeerKey& key);

private:
    RPC::Hub& _hub;
    RPC::EssentialService<PunchingService>* _rendezvous;
    UDP::Connector& _connector;
};
