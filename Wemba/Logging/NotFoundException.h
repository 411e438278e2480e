#pragma once

#include "Wemba/Logging/RuntimeException.h"

// A record, key or object that was looked for and is missing.
class NotFoundException : public RuntimeException {
    WEMBA_EXCEPTION_BODY(NotFoundException, RuntimeException)
};
