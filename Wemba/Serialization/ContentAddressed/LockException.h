#pragma once

#include "Wemba/Logging/RuntimeException.h"

namespace ContentAddressed {

// The cleaner of a store could not be had because a writer is alive; the
// caller may try again later.
class LockException : public RuntimeException {
    WEMBA_EXCEPTION_BODY(LockException, RuntimeException)
};

} // namespace ContentAddressed
