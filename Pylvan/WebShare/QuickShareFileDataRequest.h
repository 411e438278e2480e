#pragma once

#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// Asks for length bytes of a shared file from offset. The etag is the one a
// metadata answer gave (empty for the current content). Negative offsets and
// lengths travel unchanged; refusing them is the serving side's business.
#define QUICK_SHARE_FILE_DATA_REQUEST_FIELDS(F) \
    F(ticket, QByteArray)                       \
    F(etag, QByteArray)                         \
    F(offset, qint64)                           \
    F(length, qint64)                           \
    F(extensions, Set<Extension>)

class QuickShareFileDataRequest : public Record<QuickShareFileDataRequest> {
    WEMBA_RECORD(QuickShareFileDataRequest, QUICK_SHARE_FILE_DATA_REQUEST_FIELDS)

public:
    QuickShareFileDataRequest(const QByteArray& ticketValue, const QByteArray& etagValue, long long offsetValue,
                              long long lengthValue, const Set<Extension>& extensionsValue)
    {
        ticket(ticketValue);
        etag(etagValue);
        offset(offsetValue);
        length(lengthValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(QuickShareFileDataRequest)
