// Feeds hostile bytes to the peer filter as a peer's FilterRequest carries
// them: deserialize, then test keys taken from the input. A valid filter
// walks at most 64 positions per key and round-trips through its bytes; an
// invalid one contains nothing.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

namespace {

using FuzzSupport::check;

void writeSeeds(const QString& directory)
{
    Set<PeerKey> keys;
    for (int i = 0; i < 5; ++i)
        keys.insert(PrivateKey::random().publicKey());
    const QDir seeds(directory);
    const QByteArray filter = PeerFilter(keys, 0.001).serialize();
    QByteArray withKeys = filter;
    for (const PeerKey& key : keys)
        withKeys += key.encode();
    FuzzFiles::writeFile(seeds.filePath("filter"), filter);
    FuzzFiles::writeFile(seeds.filePath("filter-and-keys"), withKeys);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    // The filter is the input's head, the keys its tail, 32 bytes each; a
    // first byte below 0x80 ends the varint, so both come from one input.
    const int filterBytes = size > 0 ? 1 + int(data[0] % 128) : 0;
    const PeerFilter filter = PeerFilter::deserialize(input.left(filterBytes));
    const PeerFilter whole = PeerFilter::deserialize(input);
    for (const PeerFilter& f : {filter, whole}) {
        if (f.isValid()) {
            const BloomFilter& bloom = f.bloomFilter();
            check(bloom.hashCount() >= 1 && bloom.hashCount() <= RPC::Protocol::Filter::MaxHashCount
                      && quint64(bloom.hashCount()) <= quint64(bloom.bits().size()) * 8,
                  "A valid filter with an implausible hash count");
            check(PeerFilter::deserialize(f.serialize()) == f, "Round trip changed a filter");
        }
    }
    for (int at = filterBytes; at + 32 <= input.size(); at += 32) {
        const auto key = PeerKey::from(input.mid(at, 32), std::nothrow);
        check(bool(key), "32 bytes made no key");
        for (const PeerFilter& f : {filter, whole}) {
            const bool contained = f.contains(*key);
            check(f.isValid() || !contained, "An invalid filter contains a key");
        }
    }
    return 0;
}
