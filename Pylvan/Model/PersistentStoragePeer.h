#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// A device's signed statement that it keeps a complete copy of a project for
// the other members (enabled 1) or that it no longer does (enabled 0). The
// signer's key names the storage device.
#define PERSISTENT_STORAGE_PEER_FIELDS(F) \
    F(projectUuid, QByteArray)            \
    F(enabled, qint64)                    \
    F(signature, Signature)               \
    F(extensions, Set<Extension>)

class PersistentStoragePeer : public Record<PersistentStoragePeer> {
    WEMBA_RECORD(PersistentStoragePeer, PERSISTENT_STORAGE_PEER_FIELDS)

public:
    PersistentStoragePeer(const QByteArray& projectUuidValue, qint64 enabledValue, const Signature& signatureValue,
                          const Set<Extension>& extensionsValue)
    {
        projectUuid(projectUuidValue);
        enabled(enabledValue);
        signature(signatureValue);
        extensions(extensionsValue);
    }

    // Replaces the signature with one made now by the key over the record
    // with the empty Signature. Throws what Signature::sign throws.
    void sign(const PrivateKey& key);

    // True for enabled 0 or 1, a non-empty uuid and a signature that verifies
    // over exactly these fields. Never throws, logs nothing.
    bool isValid() const;

    // The storage device's key. Throws RuntimeException "Invalid size byte
    // array for public key" unless the signature holds a 32-byte key.
    PublicKey peer() const;
};

Q_DECLARE_METATYPE(PersistentStoragePeer)
