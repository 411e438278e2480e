#pragma once

#include "Wemba/Model/Record.h"

// A named addition to a name-service request or answer. Carried, compared
// and signed like any other field; nothing in this system creates or reads one.
#define NAME_EXTENSION_FIELDS(F) \
    F(name, QString)             \
    F(value, QByteArray)         \
    F(mandatory, qint64)

class NameExtension : public Record<NameExtension> {
    WEMBA_RECORD(NameExtension, NAME_EXTENSION_FIELDS)

public:
    NameExtension(const QString& nameValue, const QByteArray& valueBytes, long long mandatoryValue)
    {
        name(nameValue);
        value(valueBytes);
        mandatory(mandatoryValue);
    }
};

Q_DECLARE_METATYPE(NameExtension)
