#include "Wemba/Cryptography/Hash.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QThreadPool>
#include <QVector>
#include <QtConcurrent/QtConcurrentRun>

#include <sodium.h>

Hash::Hash(const QByteArray& salt, unsigned outputBytes, bool enforceMinimums)
    : _salt(salt), _outputBytes(outputBytes)
{
    if (enforceMinimums) {
        if (static_cast<unsigned>(salt.size()) < minimumSaltBytes)
            throw RuntimeException("Can not construct Hash with undersized salt", {}, HERE);
        if (outputBytes < minimumOutputBytes)
            throw RuntimeException("Can not construct Hash with undersized output bytes", {}, HERE);
    }
}

QByteArray Hash::hash(const unsigned char* data, size_t n) const
{
    Sponge sponge(_salt, true);
    // The sponge takes at most 4 GiB per call.
    while (n > 0) {
        const unsigned count = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
        sponge.absorb(data, count);
        data += count;
        n -= count;
    }
    return sponge.squeeze(_outputBytes);
}

QByteArray Hash::hash(const QByteArray& data) const
{
    return hash(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()));
}

QByteArray Hash::hash(const ModelObject& record) const
{
    return hash(ModelToBix::convert(record, true));
}

QByteArray Hash::hash(const ByteArray& data) const
{
    return hash(data.uchar(), data.size());
}

QByteArray Hash::blake2b(const unsigned char* data, size_t n)
{
    QByteArray out(crypto_generichash_BYTES, Qt::Uninitialized);
    if (crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), crypto_generichash_BYTES, data, n, nullptr,
                           0)
        != 0)
        throw RuntimeException("crypto_generichash() failed", {}, HERE);
    return out;
}

QByteArray Hash::blake2b(const char* data, size_t n)
{
    return blake2b(reinterpret_cast<const unsigned char*>(data), n);
}

QByteArray Hash::blake2b(const ByteArray& data)
{
    return blake2b(data.uchar(), data.size());
}

QByteArray Hash::blake2b(const QByteArray& data)
{
    return blake2b(data.constData(), static_cast<size_t>(data.size()));
}

QByteArray Hash::keccak_256(const char* data, size_t n)
{
    // The same function as QCryptographicHash::Keccak_256 and the unseeded
    // Sponge, on a plain stack state: the data is public, and this is the hot
    // path of content addressing.
    constexpr unsigned rate = Sponge::rate;
    unsigned char state[KeccakF1600::stateBytes] = {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (n >= rate) {
        memxor(state, bytes, rate);
        KeccakF1600::keccup(state, true);
        bytes += rate;
        n -= rate;
    }
    memxor(state, bytes, n);
    state[n] ^= 0x01;
    state[rate - 1] ^= 0x80;
    KeccakF1600::keccup(state, true);
    return QByteArray(reinterpret_cast<const char*>(state), 32);
}

QByteArray Hash::parallelKeccak_256(const QByteArray& data)
{
    const int n = data.size();
    if (n < parallelThreshold)
        return keccak_256(data.constData(), static_cast<size_t>(n));

    // QtConcurrent::run keeps the runnable with the future, so waiting on a
    // future that no pool thread has started runs it in the waiting thread.
    QThreadPool* pool = QThreadPool::globalInstance();
    QVector<QFuture<QByteArray>> segments;
    segments.reserve((n + segmentBytes - 1) / segmentBytes);
    const char* bytes = data.constData();
    for (int offset = 0; offset < n; offset += segmentBytes) {
        const size_t length = static_cast<size_t>(std::min(segmentBytes, n - offset));
        const char* segment = bytes + offset;
        segments.append(QtConcurrent::run(pool, [segment, length] { return keccak_256(segment, length); }));
    }

    QCryptographicHash accumulator(QCryptographicHash::Keccak_256);
    for (QFuture<QByteArray>& segment : segments)
        accumulator.addData(segment.result());
    return accumulator.result();
}
