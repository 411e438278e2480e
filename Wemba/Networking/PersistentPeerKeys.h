#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"

#include <QSet>

#include <mutex>

// The keys of the peers whose certificates the peer cache keeps however old
// they are. Filled and emptied by the realm client; every operation takes the
// set's own lock, so any thread may call it.
class PersistentPeerKeys {
public:
    bool contains(const PeerKey& key) const;
    void insert(const PeerKey& key);
    void insert(const Set<PeerKey>& keys);
    void remove(const PeerKey& key);

private:
    mutable std::mutex _mutex;
    QSet<PeerKey> _keys;
};
