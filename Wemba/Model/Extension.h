#pragma once

#include "Wemba/Model/Record.h"

// A named addition carried in another record's extension set, so that newer
// devices can add data that older ones carry along unchanged. A reader that
// does not know the name ignores it when mandatory is 0 and rejects the
// carrying record otherwise.
#define EXTENSION_FIELDS(F) \
    F(name, QString)        \
    F(value, QByteArray)    \
    F(mandatory, qint64)

class Extension : public Record<Extension> {
    WEMBA_RECORD(Extension, EXTENSION_FIELDS)

public:
    Extension(const QString& nameValue, const QByteArray& valueBytes, qint64 mandatoryValue)
    {
        name(nameValue);
        value(valueBytes);
        mandatory(mandatoryValue);
    }
};

Q_DECLARE_METATYPE(Extension)
