#pragma once

#include "Wemba/Util/Enum.h"

// Severities of the text log; sinks write an event when its severity is at
// or above their threshold. (The event log has severities of its own.)
enum class Severity : int {
    Trace = 0,
    Debug = 1,
    Verbose = 2,
    Info = 3,
    Notice = 4,
    Warning = 5,
    Error = 6,
    Critical = 7,
    Alert = 8,
    Bug = 9,
    Emergency = 10,
};

WEMBA_ENUM_NAMES(Severity, "Trace", "Debug", "Verbose", "Info", "Notice", "Warning", "Error", "Critical",
                 "Alert", "Bug", "Emergency")
