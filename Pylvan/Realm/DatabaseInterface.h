#pragma once

#include "Pylvan/Realm/Realm.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class UnencryptedInvitation;

namespace Realm {

// The realms of this device as projects and the command API see them: every
// realm, a realm looked up by its server peer key, the registration of this
// device at a realm with a user's registration code or as one of its
// persistent storage peers, the guest invitations of a realm's projects
// handed to the realm's server, and the version verdict kept over all
// realms. The project database hands it to every project descriptor, which
// finds its project's realm through it. Realm::Database is the daemon's;
// the defaults here are those of a database that keeps no realms.
//
// Called on the main thread, where the realms and their clients live, except
// realms(), realm() and checkVersion(), which any thread may call.
class DatabaseInterface {
public:
    virtual ~DatabaseInterface() = default;

    // Every registered realm, in ascending key order.
    virtual QList<std::reference_wrapper<Realm>> realms() const;

    // The registered realm of that server peer key; none when the key names
    // no registered realm. The realm lives as long as the database holds it.
    virtual std::optional<std::reference_wrapper<Realm>> realm(const PeerKey& peerKey) const = 0;

    // Hands a guest invitation to the realm's server through the realm's
    // guest-invitation client ("RealmService::InviteGuestUser" with {"name",
    // "email", "company", "description", "invitation"}); the future finishes
    // when the realm has answered and fails with the request's error. Throws
    // RuntimeException "Not connected" for a realm without clients.
    virtual QFuture<void> inviteGuestUser(Realm& realm, const QString& name, const QString& email,
                                          const QString& company, const QString& description,
                                          const UnencryptedInvitation& invitation);

    // Registers this device at the realm of that server key as a persistent
    // storage peer, in the database's own order; the future yields the realm
    // once the realm server has accepted the device, and fails with a
    // RuntimeException otherwise ("There is already a registration running
    // for this realm." while one runs for the key, "Failed to connect to
    // Realm", ...). A database that keeps no realms fails it with "This
    // device keeps no realms.".
    virtual QFuture<std::reference_wrapper<Realm>> registerAtRealmAsPersistentPeer(const PeerKey& realmKey);

    // Registers this device as a device of the user the registration code
    // belongs to, at the realm of realmPeerKey or, without one, at the realm
    // the makers' API service names for the code; the future yields the
    // realm. A database that keeps no realms fails it with "This device
    // keeps no realms.".
    virtual QFuture<std::reference_wrapper<Realm>> registerNewRealm(const QString& secret,
                                                                   std::optional<PeerKey> realmPeerKey = std::nullopt);

    // Weighs the realm's version information into the verdict kept over all
    // realms, after the realm's configuration changed. Does nothing here.
    virtual void checkVersion(const Realm& realm);
};

} // namespace Realm
