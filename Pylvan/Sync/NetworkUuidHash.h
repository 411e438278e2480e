#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QByteArray>

#include <cstddef>

class NetworkUuidHashCache;

// How a project (or any uuid) is named on the wire between two devices: a
// 32-byte keyed hash of the sender's key, the receiver's key and the uuid,
// different for every ordered pair of devices and computable only by a device
// that knows the uuid.
//
//   QByteArray name = NetworkUuidHash::hash(self, peer, uuid);   // what self sends to peer
//   NetworkUuidHash pair(self, peer, uuid);
//   request.uuidHash(pair.hashForSend());
//   if (!pair.validHashForReceive(answer.uuidHash())) ...       // peer did not prove the uuid
//
// hash() keeps its results in one process-wide cache of at most
// cacheCapacity entries (least recently used out first) under one mutex, and
// hashes outside that mutex; it may be called from any thread. A value is a
// plain copyable value.
class NetworkUuidHash {
public:
    static constexpr int hashBytes = 32;
    static constexpr std::size_t cacheCapacity = 100000;

    // this device's key first: hashForSend() = hash(local, remote, uuid),
    // hashForReceive() = hash(remote, local, uuid).
    NetworkUuidHash(const PeerKey& local, const PeerKey& remote, const QByteArray& uuid);

    // The 32-byte hash of uuid as sender names it to receiver. An empty uuid
    // or a sender or receiver key that is not valid logs Bug "NetworkUuidHash
    // input is invalid. Returning random bytes." and gives 32 fresh random
    // bytes, which are not cached. Never throws for bad input.
    static QByteArray hash(const PeerKey& sender, const PeerKey& receiver, const QByteArray& uuid);

    const QByteArray& hashForSend() const { return _hashForSend; }
    const QByteArray& hashForReceive() const { return _hashForReceive; }
    // True exactly when the received bytes are hashForReceive(): what the
    // remote device names this uuid by when it sends to this device.
    bool validHashForReceive(const QByteArray& received) const;
    PeerKey remote() const { return _remote; }

    // Both hashes equal; the remote key is bound into them already.
    bool operator==(const NetworkUuidHash& other) const;
    bool operator!=(const NetworkUuidHash& other) const { return !(*this == other); }
    // By hashForSend(), then hashForReceive() (unsigned bytes, a prefix
    // first), then the remote key.
    bool operator<(const NetworkUuidHash& other) const;

    // The process-wide cache of hash(), for inspection.
    static NetworkUuidHashCache& cache();

private:
    QByteArray _hashForSend;
    QByteArray _hashForReceive;
    PeerKey _remote;
};
