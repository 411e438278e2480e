#pragma once

#include "Wemba/Model/Record.h"

// A caller asks the router to reach a device: destination is the device's 32 raw key bytes, payload the
// caller's handshake request, opaque to the router.
#define MEDIATION_REQUEST_FIELDS(F) F(destination, QByteArray) F(payload, QByteArray)

class MediationRequest : public Record<MediationRequest> {
    WEMBA_RECORD(MediationRequest, MEDIATION_REQUEST_FIELDS)

public:
    MediationRequest(const QByteArray& destinationValue,
                     const QByteArray& payloadValue)
    {
        destination(destinationValue);
        payload(payloadValue);
    }
};

Q_DECLARE_METATYPE(MediationRequest)
