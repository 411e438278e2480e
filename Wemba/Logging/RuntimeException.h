#pragma once

#include "Wemba/Logging/Exception.h"

// Failures at run time; the base of every subsystem-specific exception.
class RuntimeException : public Exception {
    WEMBA_EXCEPTION_BODY(RuntimeException, Exception)
    WEMBA_EXCEPTION_WITH_FRAME(RuntimeException)
};
