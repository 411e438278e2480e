/*
 * Keeps a table of leases in step with what devices publish and whom the hub trusts. A procedure
 * update rechecks the one device it names, while a trust change rechecks the whole table and then
 * scans the hub for additions. Removing an entry destroys its lease, which is how a device is
 * released.
 */
#include "Wemba/Networking/EssentialServiceBase.h"

#include "Wemba/Networking/RPC/Hub.h"

EssentialServiceBase::EssentialServiceBase(RPC::Hub& hub, const QString& serviceName,
                                           const RPC::ProcedureIds& identifiers, QObject* parent)
    : QObject(parent), _hub(hub), _serviceName(serviceName), _identifiers(identifiers)
{
    // Only signals are connected here: implementedBy is pure virtual, so the first scan waits for
    // the derived constructor.
    QObject::connect(&_hub, &RPC::Hub::protocolsUpdated, this, &EssentialServiceBase::onProtocolsUpdated);
    QObject::connect(&_hub, &Packet::Hub::connected, this, &EssentialServiceBase::onConnected);
    QObject::connect(&_hub.trustedPeers(), &TrustedPeers::changed, this, &EssentialServiceBase::onTrustChanged);
}

EssentialServiceBase::~EssentialServiceBase() = default;

void EssentialServiceBase::leaseImplementing()
{
    const TrustedPeers& trusted = _hub.trustedPeers();
    for (const PeerKey& peer : _hub.peersImplementing(_serviceName, _identifiers)) {
        if (!_leases.contains(peer) && trusted.contains(peer))
            _leases.insert(peer, _hub.lease(peer));
    }
}

bool EssentialServiceBase::wanted(const PeerKey& peer) const
{
    return implementedBy(peer) && _hub.trustedPeers().contains(peer);
}

void EssentialServiceBase::onTrustChanged()
{
    for (auto it = _leases.begin(); it != _leases.end();) {
        if (wanted(it.key()))
            ++it;
        else
            it = _leases.erase(it);
    }
    leaseImplementing();
}

void EssentialServiceBase::onProtocolsUpdated(const PeerKey& peer, const RPC::Protocol::Filter&)
{
    if (wanted(peer)) {
        // Without this check each repeated update would take another lease and replace the one
        // held.
        if (!_leases.contains(peer))
            _leases.insert(peer, _hub.lease(peer));
    } else {
        _leases.remove(peer);
    }
}

void EssentialServiceBase::onConnected(const PeerKey& peer, const QUrl& address)
{
    // Trust is not asked here, so an untrusted device that implements the service is announced
    // too, though it gets no lease.
    if (implementedBy(peer))
        emit connected(peer, address);
}
