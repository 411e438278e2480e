#pragma once

#include "Wemba/Model/Record.h"

// The caller asks the router to start moving the packets of a mediated connection.
#define START_POLLING_REQUEST_FIELDS(F) F(connectionId, QByteArray)

class StartPollingRequest : public Record<StartPollingRequest> {
    WEMBA_RECORD(StartPollingRequest, START_POLLING_REQUEST_FIELDS)

public:
    explicit StartPollingRequest(const QByteArray& connectionIdValue) { connectionId(connectionIdValue); }
};

Q_DECLARE_METATYPE(StartPollingRequest)
