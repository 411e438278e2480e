#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/PeerFilter.h"

#include <QObject>
#include <QUrl>

#include <map>

namespace RPC {
class Hub;
}

// Keeps every trusted device whose key a peer filter contains connected, by
// holding a lease on each; a device is leased once it is known and trusted
// (the hub's trusted peers), and kept until it is no longer trusted or the
// connector goes. A filter comes with a request from outside, and keys that
// match it can be made by the thousand: a match alone is no reason to keep
// a device connected. Lives on the hub's thread.
class FilterConnector : public QObject {
    Q_OBJECT
public:
    FilterConnector(RPC::Hub& hub, const PeerFilter& filter, QObject* parent = nullptr);
    ~FilterConnector() override;

    const PeerFilter& filter() const { return _filter; }
    // The devices leased.
    Set<PeerKey> peers() const;
    // The connected devices, this one excepted, that the filter contains.
    Set<PeerKey> connectedPeers() const;

signals:
    void connected(const PeerKey& peer, const QUrl& address) const;

public slots:
    void onProtocolUpdate(const PeerKey& peer);
    void onConnected(const PeerKey& peer, const QUrl& address) const;

private:
    // Leases the trusted matching devices and releases the untrusted ones.
    void onTrustChanged();

    RPC::Hub& _hub;
    PeerFilter _filter;
    std::map<PeerKey, Packet::Lease> _leases;
};
