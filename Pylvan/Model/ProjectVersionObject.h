#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

#include <QDateTime>

#include <optional>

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

    // Signs every field but the id (taken empty, with the empty Signature)
    // and keeps the id as it is. Throws RuntimeException "Merge commits cannot
    // be signed." for two or more parents, "Signature verification failed."
    // when the new signature does not verify, and what Signature::sign throws;
    // the record is unchanged then.
    void sign(const PrivateKey& key);

    // A merge (two or more parents): true exactly when unsigned. Otherwise:
    // a signature that verifies over the record with an empty id and the
    // empty Signature.
    bool verifySignature() const;

    // Whether the record is set, has an id, uuid, infoHash and list hash and
    // a signature that fits its kind; logs the first failed check at Error.
    // The parents themselves are not examined.
    bool isValid() const;

    // The signing time. Throws RuntimeException "This version is not signed."
    // for an unsigned version.
    QDateTime timestamp() const;

    // The signer's key; empty for an unsigned version or a key that is not 32
    // bytes. Never throws.
    std::optional<PublicKey> deviceKey() const;
};

Q_DECLARE_METATYPE(ProjectVersionObject)
