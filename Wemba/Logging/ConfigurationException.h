/*
 * Defines an exception type that handlers can catch separately or as Exception.
 */
#pragma once

#include "Wemba/Logging/Exception.h"

// Bad settings or environment.
class ConfigurationException : public Exception {
    WEMBA_EXCEPTION_BODY(ConfigurationException, Exception)
    WEMBA_EXCEPTION_WITH_FRAME(ConfigurationException)
};
