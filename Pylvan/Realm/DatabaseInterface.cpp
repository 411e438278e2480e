/*
 * Supplies the behaviour a database without realms inherits: the listing is empty and both
 * registrations return futures that fail. Only the guest invitation does real work, passing its
 * arguments to the client of the realm it is given, without consulting the database's own listing.
 */
#include "Pylvan/Realm/DatabaseInterface.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Wemba/Util/Promise.h"

namespace Realm {

QList<std::reference_wrapper<Realm>> DatabaseInterface::realms() const
{
    return {};
}

QFuture<void> DatabaseInterface::inviteGuestUser(Realm& realm, const QString& name, const QString& email,
                                                 const QString& company, const QString& description,
                                                 const UnencryptedInvitation& invitation)
{
    // The client is looked up before any future exists, so an exception from that lookup reaches
    // the caller directly.
    return realm.guestInvitationClient().inviteGuestUser(name, email, company, description, invitation);
}

QFuture<std::reference_wrapper<Realm>> DatabaseInterface::registerAtRealmAsPersistentPeer(const PeerKey&)
{
    return failure<std::reference_wrapper<Realm>>(QStringLiteral("This device keeps no realms."));
}

QFuture<std::reference_wrapper<Realm>> DatabaseInterface::registerNewRealm(const QString&, std::optional<PeerKey>)
{
    return failure<std::reference_wrapper<Realm>>(QStringLiteral("This device keeps no realms."));
}

void DatabaseInterface::checkVersion(const Realm&) {}

} // namespace Realm
