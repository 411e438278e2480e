#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/DeliverResult.h"

// Success when the router knows the connection and relays it.
#define START_POLLING_RESPONSE_FIELDS(F) F(status, Relay::DeliverResult)

class StartPollingResponse : public Record<StartPollingResponse> {
    WEMBA_RECORD(StartPollingResponse, START_POLLING_RESPONSE_FIELDS)

public:
    explicit StartPollingResponse(const Relay::DeliverResult& statusValue) { status(statusValue); }
};

Q_DECLARE_METATYPE(StartPollingResponse)
