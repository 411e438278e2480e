#pragma once

#include "Wemba/Cryptography/PeerKey.h"

class PersistentPeerKeys;

namespace Relay {
class WantedRouters;
}

namespace Realm {

class ClientConfig;
class DatabaseInterface;
class Realm;

// The two sets of the network stack that the peers named by the realms join:
// the wanted relay routers and the persistent peer keys. A key that a realm
// starts to list as a persistent peer joins both (routers first); a key that
// a realm stops listing leaves both only when no realm names it any more,
// neither as its server nor as a persistent peer, so that one realm dropping
// a storage peer never cuts the device off it while another realm still
// relies on it.
//
// Called on the realms' thread, where every change of a realm's
// configuration is made, so that a look at the realms and the removal it
// decides are not split by another realm's change.
class PersistentPeerKeySets {
public:
    PersistentPeerKeySets(const DatabaseInterface& realms, Relay::WantedRouters& wantedRouters,
                          PersistentPeerKeys& persistentPeerKeys);

    void insert(const PeerKey& key);
    // Removes key from both sets unless a realm other than changed names it,
    // or changed's next configuration does, or it is changed's own server
    // key. Returns whether it was removed.
    bool removeUnlessNamed(const PeerKey& key, const Realm& changed, const ClientConfig& nextConfig);

private:
    const DatabaseInterface& _realms;
    Relay::WantedRouters& _wantedRouters;
    PersistentPeerKeys& _persistentPeerKeys;
};

} // namespace Realm
