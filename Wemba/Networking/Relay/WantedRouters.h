#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"

#include <mutex>

namespace Relay {

// The routers through which the device wants to be reachable. Any thread:
// every operation holds the mutex for its whole duration.
class WantedRouters {
public:
    void setRouters(const Set<PeerKey>& routers);
    Set<PeerKey> routers() const;
    void insert(const PeerKey& router);
    void insert(const Set<PeerKey>& routers);
    void remove(const PeerKey& router);

private:
    Set<PeerKey> _routers;
    mutable std::mutex _mutex;
};

} // namespace Relay
