/*
 * Defines the record under its type identifier and unwraps a general target by type id.
 */
#include "Pylvan/Access/DeviceInvitation.h"

WEMBA_RECORD_DEFINE(DeviceInvitation, "9a568a3996a1c569e48d4a71b110ae64")

DeviceInvitation::DeviceInvitation(const InvitationTarget& target)
{
    if (target.typeId() == Type)
        static_cast<ModelObject&>(*this) = target.value();
}
