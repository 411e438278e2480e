/*
 * Turns a plaintext into a ciphertext plus a convergent key, joins that key to the storage key the
 * store hands back, and later cuts it out again to decrypt.
 */
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"

#include "Wemba/Logging/Log.h"

namespace EncryptedContentAddressed {

Encoder::Pair::Pair(const std::pair<QByteArray, QByteArray>& encrypted)
    : _convergentKey(encrypted.first), _ciphertext(encrypted.second)
{
}

QByteArray Encoder::Pair::keyFor(const QByteArray& storageKey) const { return storageKey + _convergentKey; }

Encoder::Encoder(ConvergentEncryption encryption) : _encryption(std::move(encryption)) {}

Encoder::Pair Encoder::encrypt(const QByteArray& plaintext) const { return Pair(_encryption.encrypt(plaintext)); }

QByteArray Encoder::decrypt(const QByteArray& key, const QByteArray& ciphertext) const
{
    if (INVARIANT_FAILED(key.size() != keySize())) {
        LOG_BUG("Key is wrong size", key.size());
        return QByteArray();
    }
    // Skips the first 32 bytes, the storage key; bytes 32 to 63 are the convergent key that
    // keyFor() appended.
    return _encryption.decrypt(key.mid(storageKeySize()), ciphertext);
}

} // namespace EncryptedContentAddressed
