#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// Asks a peer for the size of a version's delta. The uuid hash is the
// project's network uuid hash for the direction from the asking device to the
// asked peer.
#define DELTA_SIZE_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)          \
    F(versionId, QByteArray)         \
    F(extensions, Set<QByteArray>)

class DeltaSizeRequest : public Record<DeltaSizeRequest> {
    WEMBA_RECORD(DeltaSizeRequest, DELTA_SIZE_REQUEST_FIELDS)

public:
    DeltaSizeRequest(const QByteArray& uuidHashValue, const QByteArray& versionIdValue,
                     const Set<QByteArray>& extensionsValue)
    {
        uuidHash(uuidHashValue);
        versionId(versionIdValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(DeltaSizeRequest)
