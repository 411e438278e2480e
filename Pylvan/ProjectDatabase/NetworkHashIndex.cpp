/*
 * Looks hashes up in one map per pair of devices. The first request of a pair hashes every uuid
 * for it; later ones reuse that map until it is evicted or clear() drops it. Recency is a counter
 * raised per lookup, not a clock.
 */
#include "Pylvan/ProjectDatabase/NetworkHashIndex.h"

#include "Pylvan/Sync/NetworkUuidHash.h"

NetworkHashIndex::NetworkHashIndex(std::size_t maxPairs) : _maxPairs(maxPairs == 0 ? 1 : maxPairs) {}

std::optional<QByteArray> NetworkHashIndex::find(const PeerKey& sender, const PeerKey& receiver,
                                                 const QByteArray& hash,
                                                 const std::function<std::vector<QByteArray>()>& uuids)
{
    // Checked first, so that a hash of the wrong length neither builds a map nor evicts one.
    if (hash.size() != NetworkUuidHash::hashBytes)
        return std::nullopt;
    // The order counts: the same two devices with their roles swapped have a map of their own.
    const QByteArray pair = sender.encode() + receiver.encode();
    auto it = _pairs.find(pair);
    if (it == _pairs.end()) {
        if (std::size_t(_pairs.size()) >= _maxPairs) {
            auto oldest = _pairs.begin();
            for (auto candidate = _pairs.begin(); candidate != _pairs.end(); ++candidate) {
                // With last uses 7, 3 and 5, the pair at 3 goes.
                if (candidate->lastUse < oldest->lastUse)
                    oldest = candidate;
            }
            _pairs.erase(oldest);
        }
        PairMap made;
        const std::vector<QByteArray> all = uuids();
        made.uuidByHash.reserve(int(all.size()));
        for (const QByteArray& uuid : all)
            made.uuidByHash.insert(NetworkUuidHash::hash(sender, receiver, uuid), uuid);
        it = _pairs.insert(pair, std::move(made));
    }
    it->lastUse = ++_uses;
    const auto found = it->uuidByHash.constFind(hash);
    if (found == it->uuidByHash.constEnd())
        return std::nullopt;
    return *found;
}

void NetworkHashIndex::clear()
{
    _pairs.clear();
}
