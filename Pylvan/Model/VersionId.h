#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// A version id together with the network uuid hash of its project.
#define VERSION_ID_FIELDS(F)     \
    F(hashedUuid, QByteArray)    \
    F(versionId, QByteArray)     \
    F(extensions, Set<QByteArray>)

class VersionId : public Record<VersionId> {
    WEMBA_RECORD(VersionId, VERSION_ID_FIELDS)

public:
    VersionId(const QByteArray& hashedUuidValue, const QByteArray& versionIdValue,
              const Set<QByteArray>& extensionsValue)
    {
        hashedUuid(hashedUuidValue);
        versionId(versionIdValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(VersionId)
