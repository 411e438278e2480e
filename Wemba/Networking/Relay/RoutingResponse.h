#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/RoutingRequest.h"

// A routing request countersigned. Defined for peers that send it; no procedure of this system carries it.
#define ROUTING_RESPONSE_FIELDS(F) F(request, RoutingRequest) F(signature, QByteArray)

class RoutingResponse : public Record<RoutingResponse> {
    WEMBA_RECORD(RoutingResponse, ROUTING_RESPONSE_FIELDS)

public:
    RoutingResponse(const RoutingRequest& requestValue,
                    const QByteArray& signatureValue)
    {
        request(requestValue);
        signature(signatureValue);
    }
};

Q_DECLARE_METATYPE(RoutingResponse)
