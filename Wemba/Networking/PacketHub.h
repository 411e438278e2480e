#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/PacketState.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Speed.h"

#include <QObject>
#include <QSet>
#include <QUrl>

#include <memory>
#include <utility>

class PeerFilter;
class PrivateKey;

Q_DECLARE_METATYPE(Set<PeerKey>)

namespace Packet {

class Connecting;

// The owner of the device's connections: transports hand it their candidates,
// it keeps one session per remote device, answers state queries and keeps the
// devices that leases want connected.
class Hub : public QObject {
    Q_OBJECT
public:
    explicit Hub(QObject* parent = nullptr);
    ~Hub() override;

    // The devices whose certificates match the filter; the own key only when
    // includeSelf is true.
    virtual Set<PeerKey> peersMatching(const PeerFilter& filter, bool includeSelf) const = 0;
    // The devices in state Connected; includeSelf as above.
    virtual Set<PeerKey> connectedPeers(bool includeSelf) const = 0;
    // Disconnected for a device never seen; else Connected with a session,
    // Connecting without one while wanted, Disconnected otherwise.
    virtual State connectionStateFor(const PeerKey& peer) const = 0;
    // The address of the device's current session, or an empty URL.
    virtual QUrl connectedAddress(const PeerKey& peer) const = 0;
    // Connect to the device now, or drop its session now. Any thread; the
    // work runs on the hub's thread.
    virtual void connect(const PeerKey& peer) = 0;
    virtual void disconnect(const PeerKey& peer) = 0;
    virtual const PrivateKey& privateKey() const = 0;
    virtual const PeerKey& peerKey() const = 0;
    // Takes a candidate whose outcome the hub awaits: on succeeded it goes to
    // addConnected and is deleted later; on failed it is deleted later.
    virtual void addConnecting(std::unique_ptr<Connecting, DelayedDestructor<Connecting>> candidate) = 0;
    // Turns a succeeded candidate into a session of its device.
    virtual void addConnected(Connecting& candidate) = 0;
    // The union of the addresses of the hub's listeners.
    virtual QSet<QUrl> addresses() const = 0;
    // A new lease that keeps the device wanted while it lives.
    virtual Lease lease(const PeerKey& peer) = 0;
    // Upload, then download rate.
    virtual std::pair<Speed, Speed> speedFor(const PeerKey& peer) const = 0;
    virtual std::pair<Speed, Speed> totalSpeed() const = 0;

    bool isConnectedTo(const PeerKey& peer) const { return connectionStateFor(peer) == State::Connected; }

    using QObject::connect;
    using QObject::disconnect;

signals:
    // The device got a session at that address.
    void connected(const PeerKey& peer, const QUrl& address);
    void disconnected(const PeerKey& peer);
};

} // namespace Packet
