#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QFuture>

#include <functional>
#include <optional>

class AccessControlListMember;
class ProjectDescriptor;

namespace Realm {

// Where the project invitations a realm delivers with a user registration
// go: the project database, which makes or finds the invited project. The
// realm database holds it once the application has built the project
// database.
class InvitationReceiver {
public:
    virtual ~InvitationReceiver() = default;

    // The member inviting this device to its project, delivered through the
    // realm of realmKey (by sender, when a device passed it on), with the
    // invitation key when the member's invitation is sealed to one. The
    // future yields the project made or found and fails on error.
    virtual QFuture<std::reference_wrapper<ProjectDescriptor>> receivedInvitation(
        const AccessControlListMember& member, const PeerKey& realmKey, std::optional<PeerKey> sender,
        const std::optional<PrivateKey>& invitationKey) = 0;
};

} // namespace Realm
