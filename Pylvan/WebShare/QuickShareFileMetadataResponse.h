#pragma once

#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The answer to a metadata request: the outcome, a failure's reason to show
// the user (empty on success), the last component of the shared file's
// path, its size in bytes and the etag of the content described.
#define QUICK_SHARE_FILE_METADATA_RESPONSE_FIELDS(F) \
    F(statusCode, QuickShareStatusCode)              \
    F(error, QString)                                \
    F(fileName, QString)                             \
    F(fileSize, qint64)                              \
    F(etag, QByteArray)                              \
    F(extensions, Set<Extension>)

class QuickShareFileMetadataResponse : public Record<QuickShareFileMetadataResponse> {
    WEMBA_RECORD(QuickShareFileMetadataResponse, QUICK_SHARE_FILE_METADATA_RESPONSE_FIELDS)

public:
    QuickShareFileMetadataResponse(const QuickShareStatusCode& statusCodeValue, const QString& errorValue,
                                   const QString& fileNameValue, long long fileSizeValue,
                                   const QByteArray& etagValue, const Set<Extension>& extensionsValue)
    {
        statusCode(statusCodeValue);
        error(errorValue);
        fileName(fileNameValue);
        fileSize(fileSizeValue);
        etag(etagValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(QuickShareFileMetadataResponse)
