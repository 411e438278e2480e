#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// The role an access-control list grants a member. Each role adds to the one
// before: a Facilitator synchronizes, an Observer also reads, a Participant
// also changes files, an Administrator also renames the project and manages
// members. Uninvited is only the default: no valid member has it. Stored as
// its number.
enum class AccessControlListRole : unsigned {
    Uninvited = 0,
    Facilitator = 1,
    Observer = 2,
    Participant = 3,
    Administrator = 4,
};

WEMBA_ENUM_NAMES(AccessControlListRole, "Uninvited", "Facilitator", "Observer", "Participant", "Administrator")
Q_DECLARE_METATYPE(AccessControlListRole)
