#pragma once

#include "Pylvan/Identity/Identity.h"
#include "Wemba/Model/Record.h"

// The answer to "SynchronizationService::GetIdentity": an identity with the
// access-control list data that goes with it. Always answered empty.
#define GET_IDENTITY_RESPONSE_FIELDS(F) \
    F(uuidHash, QByteArray)             \
    F(identity, Identity)               \
    F(accessControlList, QByteArray)

class GetIdentityResponse : public Record<GetIdentityResponse> {
    WEMBA_RECORD(GetIdentityResponse, GET_IDENTITY_RESPONSE_FIELDS)

public:
    GetIdentityResponse(const QByteArray& uuidHashValue, const Identity& identityValue,
                        const QByteArray& accessControlListValue)
    {
        uuidHash(uuidHashValue);
        identity(identityValue);
        accessControlList(accessControlListValue);
    }
};

Q_DECLARE_METATYPE(GetIdentityResponse)
