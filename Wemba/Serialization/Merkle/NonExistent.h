#pragma once

#include "Wemba/Logging/RuntimeException.h"

namespace Merkle {

// An absent merkle object.
class NonExistent : public RuntimeException {
    WEMBA_EXCEPTION_BODY(NonExistent, RuntimeException)
    WEMBA_EXCEPTION_WITH_FRAME(NonExistent)
};

} // namespace Merkle
