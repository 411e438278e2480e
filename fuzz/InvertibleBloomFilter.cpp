// Feeds hostile bytes to the invertible Bloom filter as a peer's filter:
// deserialize, subtract a filter of the same size built over keys taken from
// the input, and peel. Peeling must end, never yield more keys than one per
// bucket plus the refused one, and what it reports as decoded must rebuild
// the difference exactly.
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QtEndian>

#include <cstdio>
#include <cstdlib>

using FuzzSupport::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Logging::init(Severity::Emergency, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    InvertibleBloomFilter received(27);
    const InvertibleBloomFilter before = received;
    if (!received.deserialize(input)) {
        check(input.size() % 16 != 0, "Whole buckets refused");
        check(received == before, "Refused data changed the filter");
        return 0;
    }
    check(received.serialize() == input, "Round trip changed the bytes");
    if (received.bucketCount() == 0) {
        QList<uint64_t> positives, negatives;
        check(received.invert(&positives, &negatives), "No buckets must invert");
        return 0;
    }

    // Our own filter of the same size, over every 8 bytes of the input read as
    // a key, one in three.
    InvertibleBloomFilter own;
    own.deserialize(QByteArray(input.size(), '\0'));
    for (int i = 0; i + 8 <= input.size(); i += 24)
        own.insert(qFromLittleEndian<quint64>(input.constData() + i));
    if (received.bucketCount() != 30) {
        InvertibleBloomFilter copy = received;
        check(!copy.subtract(InvertibleBloomFilter(0)) && !copy.add(InvertibleBloomFilter(0)) && copy == received,
              "Different sizes combined");
    }

    InvertibleBloomFilter difference = received;
    check(difference.subtract(own), "Same sizes refused");
    QList<uint64_t> positives, negatives;
    const bool decoded = difference.invert(&positives, &negatives);
    check(positives.size() + negatives.size() <= difference.bucketCount() + 1, "Peeled too many keys");
    if (decoded) {
        InvertibleBloomFilter rebuilt;
        rebuilt.deserialize(QByteArray(input.size(), '\0'));
        for (uint64_t key : positives)
            rebuilt.insert(key);
        for (uint64_t key : negatives)
            rebuilt.remove(key);
        check(rebuilt == difference, "Decoded keys do not rebuild the difference");
    }
    return 0;
}
