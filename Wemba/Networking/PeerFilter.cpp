#include "Wemba/Networking/PeerFilter.h"

#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <array>
#include <cstring>
#include <set>

namespace {

// The element that stands for a device: the first 16 bytes of its key.
std::array<unsigned char, 16> prefix(const PeerKey& key)
{
    std::array<unsigned char, 16> element{};
    const QByteArray encoded = key.encode();
    if (encoded.size() >= int(element.size()))
        std::memcpy(element.data(), encoded.constData(), element.size());
    return element;
}

} // namespace

PeerFilter::PeerFilter(const Set<PeerKey>& keys, double falsePositiveRate)
{
    std::set<std::array<unsigned char, 16>> elements;
    for (const PeerKey& key : keys)
        elements.insert(prefix(key));
    _filter = BloomFilter(elements, falsePositiveRate);
}

PeerFilter::PeerFilter(const BloomFilter& filter) : _filter(filter) {}

bool PeerFilter::isValid() const { return _filter.isValid() && RPC::Protocol::Filter::plausible(_filter); }

bool PeerFilter::contains(const PeerKey& key) const
{
    if (!isValid() || key.isNull())
        return false;
    return _filter.contains(prefix(key));
}

QByteArray PeerFilter::serialize() const { return _filter.serialize(); }

PeerFilter PeerFilter::deserialize(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return PeerFilter(BloomFilter::deserialize(bytes));
    // The protocol filter reads the whole hash count (a count beyond 32 bits
    // cannot wrap into a small one) and refuses implausible ones.
    return PeerFilter(RPC::Protocol::Filter::deserialize(bytes).bloomFilter());
}

bool PeerFilter::operator<(const PeerFilter& other) const
{
    if (_filter.hashCount() != other._filter.hashCount())
        return _filter.hashCount() < other._filter.hashCount();
    return _filter.bits() < other._filter.bits();
}

uint qHash(const PeerFilter& filter, uint seed) { return qHash(filter.bloomFilter(), seed); }
