#pragma once

#include "Wemba/Model/Record.h"

// A peer's question for an avatar's data by the key an identity's avatarKey
// holds: the request of "SynchronizationService::GetAvatar". Always answered
// with the empty GetAvatarResponse; nothing sends it.
#define GET_AVATAR_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)          \
    F(avatarKey, QByteArray)

class GetAvatarRequest : public Record<GetAvatarRequest> {
    WEMBA_RECORD(GetAvatarRequest, GET_AVATAR_REQUEST_FIELDS)

public:
    GetAvatarRequest(const QByteArray& uuidHashValue, const QByteArray& avatarKeyValue)
    {
        uuidHash(uuidHashValue);
        avatarKey(avatarKeyValue);
    }
};

Q_DECLARE_METATYPE(GetAvatarRequest)
