#include "Wemba/Cryptography/Hash.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/KeccakLanes.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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
    // Each thread keeps one state open for all its hashes, wiped before the
    // salt goes in and after the output comes out, so that a hash changes no
    // page protection (each change is a system call and a flush of every
    // core's address cache, which serialises threads hashing at once) and no
    // secret hashed stays in it between calls.
    thread_local Sponge sponge(QByteArray(), true, Sponge::heldOpen);
    struct Wipe {
        Sponge& sponge;
        ~Wipe() { sponge.clear(); }
    } wipe{sponge};
    sponge.clear();
    sponge.absorb(_salt);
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
    QByteArray digest(KeccakLanes::digestBytes, Qt::Uninitialized);
    KeccakLanes::keccak256(reinterpret_cast<const unsigned char*>(data), n,
                           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

namespace {
// One parallel hash: its segments are claimed in runs of consecutive segments
// by the pool tasks and by the caller, each run hashed with the multi-lane
// permutation. Shared with the tasks, so that a task that starts only after
// the caller has returned finds nothing left to claim and touches nothing.
class SegmentJob {
public:
    SegmentJob(const unsigned char* data, size_t size)
        : _data(data), _size(size), _segments((size + segmentBytes - 1) / segmentBytes),
          _fullSegments(size / segmentBytes), _runLength(KeccakLanes::width() > 1 ? KeccakLanes::width() : 4),
          _runs((_segments + _runLength - 1) / _runLength), _digests(_segments * KeccakLanes::digestBytes)
    {
    }

    size_t runs() const { return _runs; }

    // Claims and hashes runs until none is left.
    void work()
    {
        for (;;) {
            const size_t run = _next.fetch_add(1, std::memory_order_relaxed);
            if (run >= _runs)
                return;
            hashRun(run);
            std::lock_guard<std::mutex> locker(_mutex);
            if (++_finished == _runs)
                _allFinished.notify_all();
        }
    }

    // Waits until every run has been hashed; then the digests are complete.
    const std::vector<unsigned char>& digests()
    {
        std::unique_lock<std::mutex> locker(_mutex);
        _allFinished.wait(locker, [this] { return _finished == _runs; });
        return _digests;
    }

private:
    static constexpr size_t segmentBytes = Hash::segmentBytes;

    void hashRun(size_t run)
    {
        const size_t first = run * _runLength;
        const size_t end = std::min(first + _runLength, _segments);
        const size_t fullEnd = std::min(end, _fullSegments);
        const unsigned char* inputs[8];
        unsigned char* outputs[8];
        size_t segment = first;
        while (segment < fullEnd) {
            const unsigned count = static_cast<unsigned>(std::min<size_t>(fullEnd - segment, 8));
            for (unsigned i = 0; i < count; ++i) {
                inputs[i] = _data + (segment + i) * segmentBytes;
                outputs[i] = _digests.data() + (segment + i) * KeccakLanes::digestBytes;
            }
            KeccakLanes::keccak256(inputs, count, segmentBytes, outputs);
            segment += count;
        }
        if (segment < end) // the last segment, shorter than the others
            KeccakLanes::keccak256(_data + segment * segmentBytes, _size - segment * segmentBytes,
                                   _digests.data() + segment * KeccakLanes::digestBytes);
    }

    const unsigned char* const _data;
    const size_t _size;
    const size_t _segments;
    const size_t _fullSegments;
    const size_t _runLength;
    const size_t _runs;
    std::vector<unsigned char> _digests;
    std::atomic<size_t> _next{0};
    std::mutex _mutex;
    std::condition_variable _allFinished;
    size_t _finished = 0;
};
} // namespace

QByteArray Hash::parallelKeccak_256(const QByteArray& data)
{
    const int n = data.size();
    if (n < parallelThreshold)
        return keccak_256(data.constData(), static_cast<size_t>(n));

    // The caller hashes runs too, so the hash completes even when no pool
    // thread is free, or when the caller is itself a pool thread.
    auto job = std::make_shared<SegmentJob>(reinterpret_cast<const unsigned char*>(data.constData()),
                                            static_cast<size_t>(n));
    QThreadPool* pool = QThreadPool::globalInstance();
    const size_t helpers = std::min<size_t>(static_cast<size_t>(std::max(pool->maxThreadCount(), 0)), job->runs() - 1);
    // Started as futures (whose results nobody waits for) rather than bare
    // runnables, so that a ThreadSanitizer run sees the hand-over.
    for (size_t i = 0; i < helpers; ++i)
        QtConcurrent::run(pool, [job] { job->work(); });
    job->work();
    const std::vector<unsigned char>& digests = job->digests();
    return keccak_256(reinterpret_cast<const char*>(digests.data()), digests.size());
}
