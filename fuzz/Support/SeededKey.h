#pragma once

#include "Wemba/Cryptography/PrivateKey.h"

#include <QByteArray>

#include <sodium.h>

namespace FuzzSupport {

// A device key drawn from a seed of one repeated byte, the same in every run,
// so that seeds can hold valid handshakes.
inline PrivateKey seededKey(char fill)
{
    const QByteArray seed(crypto_sign_SEEDBYTES, fill);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    QByteArray secret(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(publicKey, reinterpret_cast<unsigned char*>(secret.data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    return PrivateKey(ByteArray(secret));
}

} // namespace FuzzSupport
