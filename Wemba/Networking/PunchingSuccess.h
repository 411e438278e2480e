#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// The outcome of a hole-punching request. Direct is known but never sent; a
// requester treats every value but No as Yes.
enum class PunchingSuccess : quint64 { No = 0, Yes = 1, Direct = 2 };

WEMBA_ENUM_NAMES(PunchingSuccess, "No", "Yes", "Direct")
Q_DECLARE_METATYPE(PunchingSuccess)
