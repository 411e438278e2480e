#pragma once

#include "Wemba/Model/Record.h"

// The router offers a called device a connection: the caller's 32 raw key bytes as the router's session
// with it authenticated them, the new connection's identifier and the caller's handshake request.
#define CONNECTION_REQUEST_FIELDS(F) F(source, QByteArray) F(identifier, QByteArray) F(payload, QByteArray)

class ConnectionRequest : public Record<ConnectionRequest> {
    WEMBA_RECORD(ConnectionRequest, CONNECTION_REQUEST_FIELDS)

public:
    ConnectionRequest(const QByteArray& sourceValue,
                      const QByteArray& identifierValue,
                      const QByteArray& payloadValue)
    {
        source(sourceValue);
        identifier(identifierValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(ConnectionRequest)
