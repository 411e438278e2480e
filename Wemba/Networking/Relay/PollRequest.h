#pragma once

#include "Wemba/Model/Record.h"

// The router asks one end for the next sealed packet of a connection.
#define POLL_REQUEST_FIELDS(F) F(identifier, QByteArray)

class PollRequest : public Record<PollRequest> {
    WEMBA_RECORD(PollRequest, POLL_REQUEST_FIELDS)

public:
    explicit PollRequest(const QByteArray& identifierValue) { identifier(identifierValue); }
};

Q_DECLARE_METATYPE(PollRequest)
