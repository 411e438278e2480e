#pragma once

#include "Wemba/Model/Record.h"

// The router tells one end that the connection is gone.
#define DISCONNECTED_REQUEST_FIELDS(F) F(identifier, QByteArray)

class DisconnectedRequest : public Record<DisconnectedRequest> {
    WEMBA_RECORD(DisconnectedRequest, DISCONNECTED_REQUEST_FIELDS)

public:
    explicit DisconnectedRequest(const QByteArray& identifierValue) { identifier(identifierValue); }
};

Q_DECLARE_METATYPE(DisconnectedRequest)
