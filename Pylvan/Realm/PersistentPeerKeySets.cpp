/*
 * Keeps two network sets in step with the keys realms name: insert adds a key to both, and
 * removeUnlessNamed takes it from both after finding no realm that still names it. No count of
 * users is kept; each removal asks the realms afresh, so the answer is only as current as their
 * lists.
 */
#include "Pylvan/Realm/PersistentPeerKeySets.h"

#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"

namespace Realm {

namespace {

bool peersNamePeerKey(const PeerKey& server, const QList<PersistentPeer>& peers, const PeerKey& key)
{
    if (server == key)
        return true;
    for (const PersistentPeer& peer : peers) {
        if (peer.peerKey == key)
            return true;
    }
    return false;
}

} // namespace

PersistentPeerKeySets::PersistentPeerKeySets(const DatabaseInterface& realms, Relay::WantedRouters& wantedRouters,
                                             PersistentPeerKeys& persistentPeerKeys)
    : _realms(realms), _wantedRouters(wantedRouters), _persistentPeerKeys(persistentPeerKeys)
{
}

void PersistentPeerKeySets::insert(const PeerKey& key)
{
    _wantedRouters.insert(key);
    _persistentPeerKeys.insert(key);
}

bool PersistentPeerKeySets::removeUnlessNamed(const PeerKey& key, const Realm& changed, const ClientConfig& nextConfig)
{
    // The changed realm's own server stays whatever its configuration's
    // "peer_key" says now (an answer may have named another key there).
    if (key == changed.peerKey() || peersNamePeerKey(nextConfig.peerKey, nextConfig.persistentPeers, key))
        return false;
    for (const Realm& realm : _realms.realms()) {
        // The changed realm was already judged by nextConfig above; its own list may still hold
        // the key being dropped and would block the removal. For example, when A drops K while B
        // lists K, A is skipped and B makes this return false.
        if (&realm == &changed)
            continue;
        // The peers without the configuration's leases.
        if (peersNamePeerKey(realm.peerKey(), realm.persistentPeers(), key))
            return false;
    }
    _wantedRouters.remove(key);
    _persistentPeerKeys.remove(key);
    return true;
}

} // namespace Realm
