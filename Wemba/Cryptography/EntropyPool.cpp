/*
 * Thin wrappers that pass each request to libsodium, which must have been started first.
 */
#include "Wemba/Cryptography/EntropyPool.h"

#include <sodium.h>

void EntropyPool::randomBytes(unsigned char* buf, unsigned n)
{
    randombytes_buf(buf, n);
}

QByteArray EntropyPool::randomBytes(unsigned n)
{
    QByteArray bytes(static_cast<int>(n), Qt::Uninitialized);
    randombytes_buf(bytes.data(), n);
    return bytes;
}

quint32 EntropyPool::randomNumber()
{
    return randombytes_random();
}

quint32 EntropyPool::randomNumber(unsigned n)
{
    return randombytes_uniform(n);
}

quint32 EntropyPool::randomNumber(unsigned low, unsigned high)
{
    // For low 10 and high 15 this adds 0 to 4; equal bounds give low.
    return low + randombytes_uniform(high - low);
}
