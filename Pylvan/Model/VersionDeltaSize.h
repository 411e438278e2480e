#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The answer to a DeltaSizeRequest: the size of a version's delta (signed).
#define VERSION_DELTA_SIZE_FIELDS(F) \
    F(size, qint64)                  \
    F(extensions, Set<QByteArray>)

class VersionDeltaSize : public Record<VersionDeltaSize> {
    WEMBA_RECORD(VersionDeltaSize, VERSION_DELTA_SIZE_FIELDS)

public:
    VersionDeltaSize(qint64 sizeValue, const Set<QByteArray>& extensionsValue)
    {
        size(sizeValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(VersionDeltaSize)
