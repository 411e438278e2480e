// Key pairs made from fixed seeds, so that seeds written in one run still
// carry valid signatures in the next.
#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>

namespace FuzzSupport {

inline PrivateKey fixedKey(char seedByte)
{
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(seedByte));
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
    return PrivateKey(ByteArray(QByteArray(reinterpret_cast<const char*>(secretKey), int(sizeof secretKey))));
}

} // namespace FuzzSupport
