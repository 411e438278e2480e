/*
 * Seals one value separately for a set of reader keys and opens it again with a reader's private
 * key. setValue stores each box beside the encoded key of its reader. decrypted and hasKey compare
 * those encoded bytes directly, while publicKeys and isValid decode them.
 */
#include "Wemba/Model/EncryptedByteArray.h"

#include "Wemba/Logging/Log.h"

WEMBA_RECORD_DEFINE(EncryptedByteArray, "1b68cce6d45486680bed724a560ef4b1")

void EncryptedByteArray::setValue(const QByteArray& value, const PrivateKey& creator, const Set<PublicKey>& readers)
{
    Set<AddressedEncryptedByteArray> elements;
    for (const PublicKey& reader : readers)
        elements.insert(AddressedEncryptedByteArray(reader.encode(), creator.encrypt(reader, value)));
    const PublicKeyObject creatorKey = PublicKeyObject::fromPublicKey(creator.publicKey());
    // Both fields are written only after all boxes have been made, so an exception from encrypt
    // leaves the old contents in place.
    encryptedDatas(std::move(elements));
    creatorPublicKey(creatorKey);
}

QByteArray EncryptedByteArray::decrypted(const PrivateKey& reader) const
{
    const QByteArray readerKey = reader.publicKey().encode();
    // The creator key is decoded before the search, so a malformed one throws even when nothing is
    // addressed to the reader.
    const PublicKey creator = creatorPublicKey().toPublicKey();
    const Set<AddressedEncryptedByteArray> elements = encryptedDatas();
    for (const AddressedEncryptedByteArray& element : elements) {
        if (element.targetPublicKey() == readerKey)
            return reader.decrypt(element.encryptedData(), creator);
    }
    LOG_ERROR("PublicKey not found in EncryptedByteArray.");
    return QByteArray();
}

Set<PublicKey> EncryptedByteArray::publicKeys() const
{
    Set<PublicKey> keys;
    const Set<AddressedEncryptedByteArray> elements = encryptedDatas();
    for (const AddressedEncryptedByteArray& element : elements) {
        // The nothrow form gives an empty optional for bytes that do not decode, so one bad
        // element is skipped and the rest are still read.
        const std::optional<PublicKey> publicKey = PublicKey::from(element.targetPublicKey(), std::nothrow);
        if (!publicKey) {
            LOG_WARNING("Invalid public key found");
            continue;
        }
        // Two elements can share a reader key and differ in their box, so a set of elements does
        // not rule out a repeated key.
        if (keys.contains(*publicKey)) {
            LOG_BUG("Duplicate of \"{publicKey->toTag()}\" found.", publicKey->toTag());
            continue;
        }
        keys.insert(*publicKey);
    }
    return keys;
}

bool EncryptedByteArray::hasKey(const PublicKey& key) const
{
    const QByteArray encoded = key.encode();
    const Set<AddressedEncryptedByteArray> elements = encryptedDatas();
    for (const AddressedEncryptedByteArray& element : elements) {
        if (element.targetPublicKey() == encoded)
            return true;
    }
    return false;
}

bool EncryptedByteArray::isValid() const
{
    const Set<AddressedEncryptedByteArray> elements = encryptedDatas();
    for (const AddressedEncryptedByteArray& element : elements) {
        if (element.targetPublicKey().isEmpty() || element.encryptedData().isEmpty())
            return false;
        if (!PublicKey::from(element.targetPublicKey(), std::nothrow))
            return false;
    }
    // A record without elements also gets here, and the creator key plays no part in the answer.
    return true;
}
