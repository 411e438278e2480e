#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

namespace RPC {
class Hub;
}

// Keeps the trusted devices that serve one service connected: it holds a
// lease on each device that implements the service and that the hub's
// trusted peers contain, takes or drops the lease when a device's published
// procedures change or the trusted peers do, and tells when a device that
// implements the service gets a session. A certificate that offers the
// service is no reason to keep its device connected: whoever handed it over
// could name thousands, at addresses of their choosing. Lives on the hub's
// thread; destruction releases every lease.
class EssentialServiceBase : public QObject {
    Q_OBJECT
public:
    EssentialServiceBase(RPC::Hub& hub, const QString& serviceName, const RPC::ProcedureIds& identifiers,
                         QObject* parent);
    ~EssentialServiceBase() override;

    // Whether the device serves the service.
    virtual bool implementedBy(const PeerKey& peer) const = 0;

    // The devices on which a lease is held.
    QList<PeerKey> leasedPeers() const { return _leases.keys(); }

signals:
    void connected(const PeerKey& peer, const QUrl& address) const;

protected:
    // Takes the leases on the trusted devices the hub knows to serve the
    // service; called by the constructor of the concrete class, whose implementedBy
    // the later updates use.
    void leaseImplementing();

private:
    void onProtocolsUpdated(const PeerKey& peer, const RPC::Protocol::Filter& filter);
    void onConnected(const PeerKey& peer, const QUrl& address);
    // Leases the trusted implementing devices and releases the others.
    void onTrustChanged();
    bool wanted(const PeerKey& peer) const;

    RPC::Hub& _hub;
    QString _serviceName;
    RPC::ProcedureIds _identifiers;
    QHash<PeerKey, Packet::Lease> _leases;
};
