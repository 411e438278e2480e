#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/ConnectionSuccess.h"

// The called device's answer: Transmitted with its handshake response, or Rejected with no payload.
#define CONNECTION_RESPONSE_FIELDS(F) F(status, Relay::ConnectionSuccess) F(payload, QByteArray)

class ConnectionResponse : public Record<ConnectionResponse> {
    WEMBA_RECORD(ConnectionResponse, CONNECTION_RESPONSE_FIELDS)

public:
    ConnectionResponse(const Relay::ConnectionSuccess& statusValue,
                       const QByteArray& payloadValue)
    {
        status(statusValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(ConnectionResponse)
