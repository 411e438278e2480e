/*
 * Leases devices that are both matched by a filter and trusted. Protocol updates can add a single
 * device; trust changes first drop leases and then scan the hub for new matches. The map of leases
 * is the only state that changes, and erasing an entry releases its device.
 */
#include "Wemba/Networking/FilterConnector.h"

#include "Wemba/Networking/RPC/Hub.h"

FilterConnector::FilterConnector(RPC::Hub& hub, const PeerFilter& filter, QObject* parent)
    : QObject(parent), _hub(hub), _filter(filter)
{
    connect(&_hub, &RPC::Hub::protocolsUpdated, this,
            [this](const PeerKey& peer, const RPC::Protocol::Filter&) { onProtocolUpdate(peer); });
    connect(&_hub, &Packet::Hub::connected, this, &FilterConnector::onConnected);
    connect(&_hub.trustedPeers(), &TrustedPeers::changed, this, &FilterConnector::onTrustChanged);
    // Devices already known when the connector is built send no new update, so one full pass picks
    // them up.
    onTrustChanged();
}

FilterConnector::~FilterConnector() = default;

Set<PeerKey> FilterConnector::peers() const
{
    Set<PeerKey> keys;
    for (const auto& entry : _leases)
        keys.insert(entry.first);
    return keys;
}

Set<PeerKey> FilterConnector::connectedPeers() const
{
    return _hub.connectedPeers(false).filtered([this](const PeerKey& peer) { return _filter.contains(peer); });
}

void FilterConnector::onProtocolUpdate(const PeerKey& peer)
{
    // The device's own key is skipped, and so is one already leased, which spares a needless
    // lease.
    if (peer == _hub.peerKey() || _leases.count(peer) || !_filter.contains(peer)
        || !_hub.trustedPeers().contains(peer))
        return;
    _leases.emplace(peer, _hub.lease(peer));
}

void FilterConnector::onTrustChanged()
{
    const TrustedPeers& trusted = _hub.trustedPeers();
    // Only trust is rechecked: the filter stays as constructed, so a key that matched once still
    // matches.
    for (auto it = _leases.begin(); it != _leases.end();) {
        if (trusted.contains(it->first))
            ++it;
        else
            it = _leases.erase(it);
    }
    for (const PeerKey& peer : _hub.peersMatching(_filter, false)) {
        if (!_leases.count(peer) && trusted.contains(peer))
            _leases.emplace(peer, _hub.lease(peer));
    }
}

void FilterConnector::onConnected(const PeerKey& peer, const QUrl& address) const
{
    // Announces any matching device, leased or not.
    if (_filter.contains(peer))
        emit connected(peer, address);
}
