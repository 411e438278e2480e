/*
 * Declares a record of two byte arrays from one field list; the constructor fills it through the
 * setters that go with those fields.
 */
#pragma once

#include "Wemba/Model/Record.h"

// The answer to "SynchronizationService::GetAvatar": the avatar's data.
#define GET_AVATAR_RESPONSE_FIELDS(F) \
    F(uuidHash, QByteArray)           \
    F(avatarData, QByteArray)

class GetAvatarResponse : public Record<GetAvatarResponse> {
    WEMBA_RECORD(GetAvatarResponse, GET_AVATAR_RESPONSE_FIELDS)

public:
    GetAvatarResponse(const QByteArray& uuidHashValue, const QByteArray& avatarDataValue)
    {
        uuidHash(uuidHashValue);
        avatarData(avatarDataValue);
    }
};

// Lets a QVariant hold the record.
Q_DECLARE_METATYPE(GetAvatarResponse)
