#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

namespace EventLog {

// The event log's own severities; they differ from the text log's Severity.
enum class Severity : qint32 {
    Undefined = 0,
    Trace = 1,
    Notice = 2,
    Warning = 3,
    Error = 4,
    Bug = 5,
    Critical = 6,
};

} // namespace EventLog

WEMBA_ENUM_NAMES(EventLog::Severity, "Undefined", "Trace", "Notice", "Warning", "Error", "Bug", "Critical")
