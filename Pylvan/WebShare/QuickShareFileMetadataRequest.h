#pragma once

#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// Asks a device that holds a shared file's project for the file's name,
// size and etag. The ticket is the share link's ticket bytes as the link
// carries them; an empty etag asks for the current content.
#define QUICK_SHARE_FILE_METADATA_REQUEST_FIELDS(F) \
    F(ticket, QByteArray)                           \
    F(etag, QByteArray)                             \
    F(extensions, Set<Extension>)

class QuickShareFileMetadataRequest : public Record<QuickShareFileMetadataRequest> {
    WEMBA_RECORD(QuickShareFileMetadataRequest, QUICK_SHARE_FILE_METADATA_REQUEST_FIELDS)

public:
    QuickShareFileMetadataRequest(const QByteArray& ticketValue, const QByteArray& etagValue,
                                  const Set<Extension>& extensionsValue)
    {
        ticket(ticketValue);
        etag(etagValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(QuickShareFileMetadataRequest)
