#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/DeliverResult.h"

// Success when the end took the packet; Failed when it has no such connection or could not open it.
#define DELIVER_RESPONSE_FIELDS(F) F(result, Relay::DeliverResult)

class DeliverResponse : public Record<DeliverResponse> {
    WEMBA_RECORD(DeliverResponse, DELIVER_RESPONSE_FIELDS)

public:
    explicit DeliverResponse(const Relay::DeliverResult& resultValue) { result(resultValue); }
};

Q_DECLARE_METATYPE(DeliverResponse)
