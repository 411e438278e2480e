#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/DeliverResult.h"

// One sealed packet (Success), or Failed with no payload when the end has no such connection.
#define POLL_RESPONSE_FIELDS(F) F(result, Relay::DeliverResult) F(payload, QByteArray)

class PollResponse : public Record<PollResponse> {
    WEMBA_RECORD(PollResponse, POLL_RESPONSE_FIELDS)

public:
    PollResponse(const Relay::DeliverResult& resultValue,
                 const QByteArray& payloadValue)
    {
        result(resultValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(PollResponse)
