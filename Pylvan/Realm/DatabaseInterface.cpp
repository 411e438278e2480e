#include "Pylvan/Realm/DatabaseInterface.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Wemba/Util/Promise.h"

namespace Realm {

QFuture<void> DatabaseInterface::inviteGuestUser(Realm& realm, const QString& name, const QString& email,
                                                 const QString& company, const QString& description,
                                                 const UnencryptedInvitation& invitation)
{
    return realm.guestInvitationClient().inviteGuestUser(name, email, company, description, invitation);
}

QFuture<std::reference_wrapper<Realm>> DatabaseInterface::registerAtRealmAsPersistentPeer(const PeerKey&)
{
    return failure<std::reference_wrapper<Realm>>(QStringLiteral("This device keeps no realms."));
}

} // namespace Realm
