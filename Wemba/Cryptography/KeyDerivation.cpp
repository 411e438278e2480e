/*
 * Creates random salts and turns a password and salt into a symmetric key with Argon2i; bad input
 * or a failed derivation yields a default-constructed key.
 */
#include "Wemba/Cryptography/KeyDerivation.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"

#include <sodium.h>

ByteArray KeyDerivation::generateSalt()
{
    ByteArray salt(static_cast<unsigned>(saltSize));
    EntropyPool::randomBytes(salt.uchar(), static_cast<unsigned>(saltSize));
    return salt;
}

SymmetricKey KeyDerivation::makeKey(const QString& password, const ByteArray& salt)
{
    if (password.isEmpty()) {
        LOG_ERROR("Empty password given");
        return SymmetricKey();
    }
    // crypto_pwhash takes no salt length and reads a fixed number of bytes, so a short salt must
    // be stopped here.
    if (salt.size() < saltSize) {
        LOG_ERROR("Undersized salt given");
        return SymmetricKey();
    }
    QByteArray utf8 = password.toUtf8();
    ByteArray key(SymmetricKey::keyBytes);
    const int result = crypto_pwhash(key.uchar(), key.size(), utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                                     salt.uchar(), opsLimit, memLimit, crypto_pwhash_ALG_ARGON2I13);
    // Done before the result is checked, so the password copy is wiped on failure too.
    clearMemory(utf8.data(), utf8.size());
    if (result != 0) {
        LOG_ERROR("Could not generate key from password");
        return SymmetricKey();
    }
    return SymmetricKey(key);
}
