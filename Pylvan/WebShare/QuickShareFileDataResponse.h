#pragma once

#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The answer to a data request: the outcome, a failure's reason (empty on
// success), the etag of the content read (empty for an empty content key or
// a failed read) and the bytes read; with outOfData, the bytes read before
// the file ended.
#define QUICK_SHARE_FILE_DATA_RESPONSE_FIELDS(F) \
    F(statusCode, QuickShareStatusCode)          \
    F(error, QString)                            \
    F(etag, QByteArray)                          \
    F(content, QByteArray)                       \
    F(extensions, Set<Extension>)

class QuickShareFileDataResponse : public Record<QuickShareFileDataResponse> {
    WEMBA_RECORD(QuickShareFileDataResponse, QUICK_SHARE_FILE_DATA_RESPONSE_FIELDS)

public:
    QuickShareFileDataResponse(const QuickShareStatusCode& statusCodeValue, const QString& errorValue,
                               const QByteArray& etagValue, const QByteArray& contentValue,
                               const Set<Extension>& extensionsValue)
    {
        statusCode(statusCodeValue);
        error(errorValue);
        etag(etagValue);
        content(contentValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(QuickShareFileDataResponse)
