/*
 * Keeps a set of router keys that several threads may replace, extend, shrink and read under one
 * mutex.
 */
#include "Wemba/Networking/Relay/WantedRouters.h"

namespace Relay {

void WantedRouters::setRouters(const Set<PeerKey>& routers)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _routers = routers;
}

Set<PeerKey> WantedRouters::routers() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The copy is made before the lock is released, so the caller can iterate it while others
    // change the set.
    return _routers;
}

void WantedRouters::insert(const PeerKey& router)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _routers.insert(router);
}

void WantedRouters::insert(const Set<PeerKey>& routers)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (const PeerKey& router : routers)
        _routers.insert(router);
}

void WantedRouters::remove(const PeerKey& router)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _routers.remove(router);
}

} // namespace Relay
