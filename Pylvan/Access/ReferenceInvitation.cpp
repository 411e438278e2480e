/*
 * Defines the record and copies it from an InvitationTarget only when types match.
 */
#include "Pylvan/Access/ReferenceInvitation.h"

WEMBA_RECORD_DEFINE(ReferenceInvitation, "4de015e0221941047277a30f78301ee7")

ReferenceInvitation::ReferenceInvitation(const InvitationTarget& target)
{
    if (target.typeId() == Type)
        static_cast<ModelObject&>(*this) = target.value();
}
