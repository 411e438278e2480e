/*
 * Converts between a PublicKey and its encoded bytes in a record; the bytes are parsed in
 * toPublicKey(), not when stored.
 */
#include "Wemba/Model/PublicKeyObject.h"

WEMBA_RECORD_DEFINE(PublicKeyObject, "ce8fa94925bbba6312aee2badf21e97c")

PublicKeyObject PublicKeyObject::fromPublicKey(const PublicKey& key)
{
    return PublicKeyObject(key.encode());
}

PublicKey PublicKeyObject::toPublicKey() const
{
    return PublicKey::from(byteArray());
}
