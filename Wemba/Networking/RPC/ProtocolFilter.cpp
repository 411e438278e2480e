/*
 * Wraps a Bloom filter of procedure identifiers and bounds its hash count. Bytes from a peer enter
 * through deserialize, which gives either a usable filter or an invalid one, and implements then
 * queries the result. A yes may be a false positive.
 */
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include "Wemba/Serialization/Bix.h"

RPC::Protocol::Filter::Filter(const ProcedureIds& identifiers, double falsePositiveRate)
    : _filter(identifiers, falsePositiveRate)
{
}

RPC::Protocol::Filter::Filter(const BloomFilter& filter) : _filter(filter) {}

bool RPC::Protocol::Filter::plausible(const BloomFilter& filter)
{
    // One byte of bits allows at most 8 hash functions; from 8 bytes on, MaxHashCount is the
    // tighter limit.
    const quint64 bits = quint64(filter.bits().size()) * 8;
    return filter.hashCount() >= 1 && filter.hashCount() <= MaxHashCount && filter.hashCount() <= bits;
}

bool RPC::Protocol::Filter::isValid() const { return _filter.isValid() && plausible(_filter); }

bool RPC::Protocol::Filter::implements(const ProcedureIds& identifiers) const
{
    if (identifiers.empty())
        return true;
    if (!isValid())
        return false;
    for (const ProcedureId& identifier : identifiers) {
        // One miss settles it, because a Bloom filter never denies a value that was inserted.
        if (!_filter.contains(identifier))
            return false;
    }
    return true;
}

QByteArray RPC::Protocol::Filter::serialize() const { return _filter.serialize(); }

RPC::Protocol::Filter RPC::Protocol::Filter::deserialize(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return Filter();
    // The count is read here, in full, so that one beyond 32 bits cannot
    // wrap into a small one.
    quint64 used = 0;
    const quint64 hashCount = Bix::readUintRaw(reinterpret_cast<const uchar*>(bytes.constData()),
                                               quint64(bytes.size()), &used);
    if (used == 0 || hashCount == 0 || hashCount > MaxHashCount)
        return Filter();
    // The bits are whatever follows the count: with used = 1, a 9-byte input leaves 8 bytes, so 64
    // positions.
    const BloomFilter filter(uint32_t(hashCount), bytes.mid(int(used)));
    if (!filter.isValid() || !plausible(filter))
        return Filter();
    return Filter(filter);
}
