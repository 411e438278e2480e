#include "Pylvan/Model/PersistentStoragePeer.h"

void PersistentStoragePeer::sign(const PrivateKey& key)
{
    PersistentStoragePeer copy(*this);
    copy.signature(Signature());
    signature(Signature::sign(copy, key));
}

bool PersistentStoragePeer::isValid() const
{
    // One snapshot of the fields, checked and verified as a whole.
    PersistentStoragePeer copy(*this);
    const auto fields = static_cast<const PersistentStoragePeer&>(copy).data();
    const qint64 state = fields->field<Field_enabled>();
    if (state < 0 || state > 1)
        return false;
    if (fields->field<Field_projectUuid>().isEmpty())
        return false;
    const Signature& peerSignature = fields->field<Field_signature>();
    if (peerSignature.isEmpty())
        return false;
    // A key of another size cannot verify; Signature::verify would log it.
    if (peerSignature.publicKey().size() != PublicKey::keyBytes)
        return false;
    copy.signature(Signature());
    return peerSignature.verify(copy);
}

PublicKey PersistentStoragePeer::peer() const
{
    return PublicKey::from(signature().publicKey());
}
