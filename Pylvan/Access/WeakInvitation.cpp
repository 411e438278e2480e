/*
 * Defines the record and fills it from an InvitationTarget holding that type.
 */
#include "Pylvan/Access/WeakInvitation.h"

WEMBA_RECORD_DEFINE(WeakInvitation, "66f44441338985422ebe801477f2eedf")

WeakInvitation::WeakInvitation(const InvitationTarget& target)
{
    if (target.typeId() == Type)
        static_cast<ModelObject&>(*this) = target.value();
}
