/*
 * Holds one record per device in a hash keyed by the encoded peer key. A record whose enabled() is
 * zero stays stored, yet contains() and peerKeys() treat its device as absent. update() replaces a
 * record and emits updated() only if the set from peerKeys() changed by it.
 */
#pragma once

#include "Pylvan/Sync/PersistentStoragePeerStore.h"

#include <QHash>
#include <QMutex>

namespace TestSupport {

// Storage opt-ins kept in memory, newest per device.
class MemoryPersistentStoragePeerStore : public PersistentStoragePeerStore {
public:
    bool contains(const PeerKey& peer) const override
    {
        QMutexLocker locker(&_mutex);
        return _peers.contains(peer.encode()) && _peers.value(peer.encode()).enabled() != 0;
    }
    Set<PeerKey> peerKeys() const override
    {
        QMutexLocker locker(&_mutex);
        Set<PeerKey> keys;
        for (const PersistentStoragePeer& peer : _peers) {
            if (peer.enabled() != 0)
                keys.insert(peer.peer());
        }
        return keys;
    }
    bool update(const PersistentStoragePeer& peer) override
    {
        // QMutex is not recursive and peerKeys() locks it, so both calls of peerKeys() must stay
        // outside the locked block; updated() is emitted unlocked too, so a slot may query the
        // store.
        Set<PeerKey> before = peerKeys();
        {
            QMutexLocker locker(&_mutex);
            const QByteArray device = peer.peer().encode();
            if (_peers.contains(device) && (_peers.value(device) == peer ||
                                            _peers.value(device).signature().timestamp() > peer.signature().timestamp()))
                return false;
            _peers.insert(device, peer);
        }
        if (peerKeys() != before)
            emit updated();
        return true;
    }

private:
    mutable QMutex _mutex;
    QHash<QByteArray, PersistentStoragePeer> _peers;
};

} // namespace TestSupport
