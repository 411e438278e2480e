#pragma once

#include "Wemba/Networking/PacketConnector.h"

class PrivateKey;
class INetworkAccessManager;

namespace Web {

// Dials devices through their HTTP tunnel prefix URLs ("http" and "https").
// The key and the manager (the network stack's timed one) must outlive the
// connector and its candidates.
class Connector : public Packet::Connector {
public:
    Connector(const PrivateKey& own, INetworkAccessManager& manager);

    // Always a new candidate, already posting its opening request.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                        const PeerKey& peer,
                                                                                        QObject* parent) override;

private:
    const PrivateKey& _own;
    INetworkAccessManager& _manager;
};

} // namespace Web
