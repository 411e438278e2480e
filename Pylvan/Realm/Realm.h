#pragma once

#include "Pylvan/Realm/PersistentPeer.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <QList>
#include <QMutex>
#include <QString>

namespace Realm {

// A realm this device belongs to, as projects see it: the realm's server peer
// key (which names the realm, and which a project of the realm keeps in its
// "realm_key" setting), the name of the realm user this device acts for, and
// the realm's persistent storage peers. The realm code keeps it current; any
// thread may read it.
class Realm {
public:
    explicit Realm(const PeerKey& peerKey);
    virtual ~Realm() = default;
    Realm(const Realm&) = delete;
    Realm& operator=(const Realm&) = delete;

    const PeerKey& peerKey() const { return _peerKey; }
    // Empty while the realm has named no current user.
    QString currentUserName() const;
    QList<PersistentPeer> persistentPeers() const;

    void setCurrentUserName(const QString& name);
    void setPersistentPeers(const QList<PersistentPeer>& peers);

private:
    const PeerKey _peerKey;
    mutable QMutex _mutex;
    QString _currentUserName;
    QList<PersistentPeer> _persistentPeers;
};

} // namespace Realm
