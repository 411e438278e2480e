#include "Pylvan/Realm/Realm.h"

#include <QMutexLocker>

namespace Realm {

Realm::Realm(const PeerKey& peerKey) : _peerKey(peerKey) {}

QString Realm::currentUserName() const
{
    QMutexLocker lock(&_mutex);
    return _currentUserName;
}

QList<PersistentPeer> Realm::persistentPeers() const
{
    QMutexLocker lock(&_mutex);
    return _persistentPeers;
}

void Realm::setCurrentUserName(const QString& name)
{
    QMutexLocker lock(&_mutex);
    _currentUserName = name;
}

void Realm::setPersistentPeers(const QList<PersistentPeer>& peers)
{
    QMutexLocker lock(&_mutex);
    _persistentPeers = peers;
}

} // namespace Realm
