#pragma once

#include "Wemba/Logging/RuntimeException.h"

namespace RPC::Latency {

// A column or aggregator name that the latency table does not know.
class InvalidInput : public RuntimeException {
    WEMBA_EXCEPTION_BODY(InvalidInput, RuntimeException)
    WEMBA_EXCEPTION_WITH_FRAME(InvalidInput)
};

} // namespace RPC::Latency
