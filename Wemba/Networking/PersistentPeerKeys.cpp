/*
 * Guards one key set with a mutex held for each whole call, so another thread may change the set
 * once contains has answered.
 */
#include "Wemba/Networking/PersistentPeerKeys.h"

bool PersistentPeerKeys::contains(const PeerKey& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _keys.contains(key);
}

void PersistentPeerKeys::insert(const PeerKey& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _keys.insert(key);
}

void PersistentPeerKeys::insert(const Set<PeerKey>& keys)
{
    // Held across the loop, so no reader sees half a batch.
    std::lock_guard<std::mutex> lock(_mutex);
    for (const PeerKey& key : keys)
        _keys.insert(key);
}

void PersistentPeerKeys::remove(const PeerKey& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _keys.remove(key);
}
