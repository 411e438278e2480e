#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// The outcome every quick-share answer carries. Sent as its number; the
// names are the texts wherever a status is shown by name. rpcError is never
// sent: the asking side uses it when the call itself failed.
enum class QuickShareStatusCode : unsigned {
    ok = 0,
    expired = 1,
    invalid = 2,
    unknownProject = 3,
    waiting = 4,
    internalError = 5,
    invalidArgument = 6,
    outOfData = 7,
    etagMatchFailed = 8,
    rpcError = 9,
};

WEMBA_ENUM_NAMES(QuickShareStatusCode, "ok", "expired", "invalid", "unknownProject", "waiting", "internalError",
                 "invalidArgument", "outOfData", "etagMatchFailed", "rpcError")
Q_DECLARE_METATYPE(QuickShareStatusCode)
