#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// The invited party's answer to an access-control list invitation. Stored as
// its number; a member read from elsewhere may carry any number.
enum class InvitationResponse : unsigned {
    Invited = 0,
    Accepted = 1,
    Rejected = 2,
};

WEMBA_ENUM_NAMES(InvitationResponse, "Invited", "Accepted", "Rejected")
Q_DECLARE_METATYPE(InvitationResponse)
