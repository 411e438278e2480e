#pragma once

#include "Pylvan/Realm/Realm.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <QFuture>
#include <QString>

#include <functional>
#include <optional>

class UnencryptedInvitation;

namespace Realm {

// The realms of this device as projects and the command API see them: a realm
// looked up by its server peer key, the guest invitations of a realm's
// projects handed to the realm's server, and the registration of this device
// at a realm as one of its persistent storage peers. The project database
// hands it to every project descriptor, which finds its project's realm
// through it.
//
// Called on the main thread, where the realms and their clients live, except
// realm(), which any thread may call.
class DatabaseInterface {
public:
    virtual ~DatabaseInterface() = default;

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
};

} // namespace Realm
