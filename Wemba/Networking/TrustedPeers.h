#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"

#include <QObject>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class PersistentPeerKeys;
class QTimer;

namespace Relay {
class WantedRouters;
}

// The devices this device has a reason of its own to keep connected: keys
// it was configured with (the name servers'), the persistent peers and the
// wanted routers that the realm code fills, and whatever the test that the
// daemon installs names (its projects' members and the other ends of its
// invitations). Knowing a device's certificate is no such reason, whoever
// handed it over: leases on devices that serve a service, and what the peer
// exchange passes on, are for trusted devices only.
//
// contains runs on any thread, also under the certificate database's mutex:
// it takes this object's lock only to copy a pointer, then asks the sources,
// which lock themselves and call nothing back. changed is emitted on this
// object's thread, once for any number of changes made before it runs:
// after insert, remove, setTest and notifyChanged, and when a check every
// routerCheckMs finds the wanted routers changed (the realm code names every
// persistent peer a wanted router as well, and the sets tell nobody).
class TrustedPeers : public QObject {
    Q_OBJECT
public:
    using Test = std::function<bool(const PeerKey&)>;

    // Milliseconds between two looks at the wanted routers.
    static constexpr int routerCheckMs = 5000;

    explicit TrustedPeers(QObject* parent = nullptr);
    ~TrustedPeers() override;

    bool contains(const PeerKey& peer) const;

    // Keys trusted until removed. Any thread.
    void insert(const PeerKey& key);
    void remove(const PeerKey& key);
    // Trusts the keys of the two sets from now on; both must outlive this
    // object. On this object's thread.
    void follow(const PersistentPeerKeys& persistentPeers, const Relay::WantedRouters& routers);
    // The daemon's own reasons; an empty test removes them. It must call
    // nothing that may wait for the certificate database. Any thread.
    void setTest(Test test);
    // The test's answers may have changed. Any thread.
    void notifyChanged();

signals:
    // What contains answers may have changed.
    void changed();

private:
    struct Sources {
        QSet<PeerKey> keys;
        const PersistentPeerKeys* persistentPeers = nullptr;
        const Relay::WantedRouters* routers = nullptr;
        Test test;
    };

    // Replaces the sources by a changed copy, then notifies.
    void change(const std::function<void(Sources&)>& edit);
    void checkRouters();

    mutable std::mutex _mutex;
    std::shared_ptr<const Sources> _sources;
    std::atomic<bool> _changePending{false};
    QTimer* _routerCheck;
    // The wanted routers at the last check; this object's thread.
    Set<PeerKey> _routers;
};
