#pragma once

#include "Wemba/Model/Record.h"

// A peer's question for one identity: the request of
// "SynchronizationService::GetIdentity". The server answers every such
// request with the empty GetIdentityResponse, and nothing sends it.
#define GET_IDENTITY_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)            \
    F(identityUuid, QByteArray)

class GetIdentityRequest : public Record<GetIdentityRequest> {
    WEMBA_RECORD(GetIdentityRequest, GET_IDENTITY_REQUEST_FIELDS)

public:
    GetIdentityRequest(const QByteArray& uuidHashValue, const QByteArray& identityUuidValue)
    {
        uuidHash(uuidHashValue);
        identityUuid(identityUuidValue);
    }
};

Q_DECLARE_METATYPE(GetIdentityRequest)
