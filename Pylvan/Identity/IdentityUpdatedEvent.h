#pragma once

#include "Pylvan/Identity/Identity.h"
#include "Wemba/Model/Record.h"

// Tells a peer that an identity changed: the request of
// "SynchronizationService::IdentityUpdated", acknowledged with PylvanNone and
// changing nothing. Nothing sends it.
#define IDENTITY_UPDATED_EVENT_FIELDS(F) \
    F(uuidHash, QByteArray)              \
    F(identity, Identity)                \
    F(accessControlList, QByteArray)

class IdentityUpdatedEvent : public Record<IdentityUpdatedEvent> {
    WEMBA_RECORD(IdentityUpdatedEvent, IDENTITY_UPDATED_EVENT_FIELDS)

public:
    IdentityUpdatedEvent(const QByteArray& uuidHashValue, const Identity& identityValue,
                         const QByteArray& accessControlListValue)
    {
        uuidHash(uuidHashValue);
        identity(identityValue);
        accessControlList(accessControlListValue);
    }
};

Q_DECLARE_METATYPE(IdentityUpdatedEvent)
