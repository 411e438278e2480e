#pragma once

#include "Pylvan/Realm/PersistentPeerKeySets.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Pylvan/Realm/UpdateHandOver.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QJsonObject>

class PersistentPeerKeys;
class PylvanEventLog;

namespace Relay {
class WantedRouters;
}

namespace Realm {

class DatabaseInterface;
class Realm;

// This device's side of "RealmClientService": the realms of this device push
// changes of their user and configuration through it, and read the device's
// event log. Only registered realms are served, and each call acts on the
// realm whose key is the caller's own, so a realm changes only its own data.
//
//   Realm::ClientRPCServer& service = networkStack.addServer<Realm::ClientRPCServer>(
//       realmDatabase, networkStack.wantedRouters(), networkStack.persistentPeerKeys(), eventLog);
//   ...
//   service.stop();          // before the application waits for the RPC pool
//
// The handlers run on the protocol map's pool. Each change is handed to the
// realm's thread (UpdateHandOver), where the refresher changes realms too,
// so that a change reads and writes one consistent copy of the user or the
// configuration; an exception there becomes the caller's error answer.
// Requests larger than Constants::maxPushedRequestBytes are refused.
class ClientRPCServer : public RPC::Server, public RealmClientService {
    Q_OBJECT
public:
    ClientRPCServer(DatabaseInterface& realmDatabase, Relay::WantedRouters& wantedRouters,
                    PersistentPeerKeys& persistentPeerKeys, PylvanEventLog& eventLog, QObject* parent = nullptr);
    ~ClientRPCServer() override;

    // Registers UpdateUser, UpdateConfig and EventLog, in that order; an
    // identifier already registered keeps its handler.
    void expose(RPC::Protocol::Map& map) override;

    // From now on every change waiting for the realm's thread, and every
    // later one, fails with "Shutting down, the change was not made".
    void stop();
    // The changes waiting for the realm's thread.
    int waitingChanges() const;

    bool isRealm(const PeerKey& peerKey) const;
    // Throws NotFoundException "Unknown realm".
    Realm& getRealm(const PeerKey& peerKey) const;

    // "name", "email", "company", "description" (texts) replace the user's;
    // "removed" (any value) marks the user removed; "is_guest" (any value)
    // clears the guest flag. The realm stores "current_user.json".
    void updateUser(const PeerKey& caller, const QJsonObject& request) const;
    // Exactly one change, by the first member present of "name",
    // "currentVersion" (with "downloadPageUrl" and "binariesDownloadUrl"),
    // "minSupportedVersion", "removedPersistentPeer" and
    // "addedPersistentPeer". Throws RuntimeException "Invalid current
    // version, not updating", "Invalid minimum supported version, not
    // updating", "Unknown configuration updated", and what the realm's write
    // throws; a failure changes nothing.
    void updateConfig(const PeerKey& caller, const QJsonObject& request) const;
    // The event log after "start" and before "end" (ISO 8601 texts, each
    // optional, both bounds exclusive), at most
    // Constants::maxEventLogAnswerEntries entries. Throws RuntimeException
    // "Unknown Realm" for a caller that is not a realm.
    QJsonObject getEventLog(const PeerKey& caller, const QJsonObject& request) const;

    // The request bytes as a JSON object: RuntimeException "Request is too
    // large" beyond the bound, else the RPC layer's decoding and its errors.
    static QJsonObject decodeRequest(const QByteArray& bytes);

private:
    // On the realm's thread.
    void changeUser(Realm& realm, const QJsonObject& request) const;
    void changeConfig(Realm& realm, const QJsonObject& request) const;

    DatabaseInterface& _realmDatabase;
    PylvanEventLog& _eventLog;
    // Used on the realms' thread only.
    mutable PersistentPeerKeySets _keySets;
    mutable UpdateHandOver _handOver;
};

} // namespace Realm
