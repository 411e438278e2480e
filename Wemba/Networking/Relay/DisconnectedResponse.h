#pragma once

#include "Wemba/Model/Record.h"

// The empty answer to a disconnection.
#define DISCONNECTED_RESPONSE_FIELDS(F)

class DisconnectedResponse : public Record<DisconnectedResponse> {
    WEMBA_RECORD(DisconnectedResponse, DISCONNECTED_RESPONSE_FIELDS)
};

Q_DECLARE_METATYPE(DisconnectedResponse)
