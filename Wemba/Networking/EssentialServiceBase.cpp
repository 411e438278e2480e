#include "Wemba/Networking/EssentialServiceBase.h"

#include "Wemba/Networking/RPC/Hub.h"

EssentialServiceBase::EssentialServiceBase(RPC::Hub& hub, const QString& serviceName,
                                           const RPC::ProcedureIds& identifiers, QObject* parent)
    : QObject(parent), _hub(hub), _serviceName(serviceName), _identifiers(identifiers)
{
    QObject::connect(&_hub, &RPC::Hub::protocolsUpdated, this, &EssentialServiceBase::onProtocolsUpdated);
    QObject::connect(&_hub, &Packet::Hub::connected, this, &EssentialServiceBase::onConnected);
}

EssentialServiceBase::~EssentialServiceBase() = default;

void EssentialServiceBase::leaseImplementing()
{
    for (const PeerKey& peer : _hub.peersImplementing(_serviceName, _identifiers)) {
        if (!_leases.contains(peer))
            _leases.insert(peer, _hub.lease(peer));
    }
}

void EssentialServiceBase::onProtocolsUpdated(const PeerKey& peer, const RPC::Protocol::Filter&)
{
    if (implementedBy(peer)) {
        if (!_leases.contains(peer))
            _leases.insert(peer, _hub.lease(peer));
    } else {
        _leases.remove(peer);
    }
}

void EssentialServiceBase::onConnected(const PeerKey& peer, const QUrl& address)
{
    if (implementedBy(peer))
        emit connected(peer, address);
}
