#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// The kind of party an identity describes. This device only ever makes
// Device identities; the others are valid values received from elsewhere.
// Stored as its number.
enum class IdentityType : unsigned {
    Undefined = 0,
    Device = 1,
    User = 2,
    Team = 3,
    BusinessUnit = 4,
    Organization = 5,
    Conglomerate = 6,
};

WEMBA_ENUM_NAMES(IdentityType, "Undefined", "Device", "User", "Team", "BusinessUnit", "Organization",
                 "Conglomerate")
Q_DECLARE_METATYPE(IdentityType)
