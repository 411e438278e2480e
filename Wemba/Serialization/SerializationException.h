#pragma once

#include "Wemba/Logging/RuntimeException.h"

namespace Serialization {

// A value that cannot be decoded.
class Exception : public RuntimeException {
    WEMBA_EXCEPTION_BODY(Exception, RuntimeException)
};

} // namespace Serialization
