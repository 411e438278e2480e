#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/Relay/ConnectionSuccess.h"

// The router's answer to a mediation: the called device's status (or Failed when the router could not ask
// it), the router's 16-byte connection identifier and the called device's handshake response.
#define MEDIATION_RESPONSE_FIELDS(F) \
    F(status, Relay::ConnectionSuccess) \
    F(identifier, QByteArray) \
    F(payload, QByteArray)

class MediationResponse : public Record<MediationResponse> {
    WEMBA_RECORD(MediationResponse, MEDIATION_RESPONSE_FIELDS)

public:
    MediationResponse(const Relay::ConnectionSuccess& statusValue,
                      const QByteArray& identifierValue,
                      const QByteArray& payloadValue)
    {
        status(statusValue);
        identifier(identifierValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(MediationResponse)
