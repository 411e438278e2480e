#pragma once

#include "Wemba/Model/Record.h"

// The router hands one end a sealed packet of the other end.
#define DELIVER_REQUEST_FIELDS(F) F(identifier, QByteArray) F(payload, QByteArray)

class DeliverRequest : public Record<DeliverRequest> {
    WEMBA_RECORD(DeliverRequest, DELIVER_REQUEST_FIELDS)

public:
    DeliverRequest(const QByteArray& identifierValue,
                   const QByteArray& payloadValue)
    {
        identifier(identifierValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(DeliverRequest)
