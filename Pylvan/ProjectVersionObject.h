#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// One node of a project's version graph: the project's uuid, the version's
// id, where its details (infoHash) and its access-control list are stored,
// its parents and the signature of the device that made it.
//
// The id is the root key of the stored object that holds the record: it is
// empty in the stored form and while the record is signed, and is set from
// the store's key afterwards. A project's first version has no parents, an
// ordinary one has one, a merge two or more and the empty Signature. The
// extensions are carried along unchanged.
#define PROJECT_VERSION_OBJECT_FIELDS(F)          \
    F(uuid, QByteArray)                           \
    F(id, QByteArray)                             \
    F(infoHash, QByteArray)                       \
    F(parentIds, Set<QByteArray>)                 \
    F(accessControlListObjectHash, QByteArray)    \
    F(signature, Signature)                       \
    F(extensions, Set<QByteArray>)

class ProjectVersionObject : public Record<ProjectVersionObject> {
    WEMBA_RECORD(ProjectVersionObject, PROJECT_VERSION_OBJECT_FIELDS)

public:
    ProjectVersionObject(const QByteArray& uuidValue, const QByteArray& idValue, const QByteArray& infoHashValue,
                         const Set<QByteArray>& parentIdsValue, const QByteArray& accessControlListObjectHashValue,
                         const Signature& signatureValue, const Set<QByteArray>& extensionsValue)
    {
        uuid(uuidValue);
        id(idValue);
        infoHash(infoHashValue);
        parentIds(parentIdsValue);
        accessControlListObjectHash(accessControlListObjectHashValue);
        signature(signatureValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(ProjectVersionObject)
