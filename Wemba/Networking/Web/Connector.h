#pragma once

#include "Wemba/Networking/PacketConnector.h"

class PrivateKey;
class TimedNetworkAccessManager;

namespace Web {

// Dials devices through their HTTP tunnel prefix URLs ("http" and "https").
// The key and the manager must outlive the connector and its candidates.
class Connector : public Packet::Connector {
public:
    Connector(const PrivateKey& own, TimedNetworkAccessManager& manager);

    // Always a new candidate, already posting its opening request.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                        const PeerKey& peer,
                                                                                        QObject* parent) override;

private:
    const PrivateKey& _own;
    TimedNetworkAccessManager& _manager;
};

} // namespace Web
