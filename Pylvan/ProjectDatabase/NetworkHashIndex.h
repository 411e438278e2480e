#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QByteArray>
#include <QHash>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Finds a project's uuid by the network hash one device names it by to
// another (NetworkUuidHash), in constant time per request: for each ordered
// pair of devices that asked, a map from hash to uuid, made once from every
// project's uuid and dropped whenever the projects change (clear). At most
// maxPairs maps are kept; the least recently used one goes first, so a
// stranger trying many keys costs one walk over the projects per new key,
// never memory beyond maxPairs maps.
//
// Not thread-safe: the project database calls it under its own lock.
//
//   NetworkHashIndex index;
//   std::optional<QByteArray> uuid = index.find(sender, receiver, hash, [&] { return allUuids(); });
//   index.clear();   // after a project came or went
class NetworkHashIndex {
public:
    static constexpr std::size_t defaultMaxPairs = 64;

    explicit NetworkHashIndex(std::size_t maxPairs = defaultMaxPairs);

    // The uuid that sender names to receiver by hash, if one of uuids();
    // uuids is called only when the pair has no map yet.
    std::optional<QByteArray> find(const PeerKey& sender, const PeerKey& receiver, const QByteArray& hash,
                                   const std::function<std::vector<QByteArray>()>& uuids);
    // Drops every map: the projects changed.
    void clear();
    // How many pairs have a map.
    std::size_t pairs() const { return std::size_t(_pairs.size()); }

private:
    struct PairMap {
        QHash<QByteArray, QByteArray> uuidByHash;
        quint64 lastUse = 0;
    };

    std::size_t _maxPairs;
    quint64 _uses = 0;
    QHash<QByteArray, PairMap> _pairs;
};
