// Feeds hostile bytes to the Bloom filter as a peer's filter: deserialize,
// test values taken from the input, and serialize again. A filter that is
// valid must contain what is inserted into a copy of it.
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/BloomFilter.h"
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
    const BloomFilter filter = BloomFilter::deserialize(input);
    check(BloomFilter::deserialize(filter.serialize()) == filter, "Round trip changed a filter");
    for (int i = 0; i + 16 <= input.size(); i += 16) {
        const QByteArray value = input.mid(i, 16);
        const bool contained = filter.contains(value);
        check(filter.isValid() || !contained, "An invalid filter contains a value");
        // Insertion walks every position; keep it to counts a sender could mean.
        if (filter.isValid() && filter.hashCount() <= 4096) {
            BloomFilter copy = filter;
            copy.insert(qFromLittleEndian<quint64>(value.constData()), qFromLittleEndian<quint64>(value.constData() + 8));
            check(copy.contains(value), "An inserted value is missing");
            check(filter.contains(value) == contained, "Inserting into a copy changed the original");
        }
    }
    return 0;
}
