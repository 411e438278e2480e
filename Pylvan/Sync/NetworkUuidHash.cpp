/*
 * Computes the keyed hash that names a uuid between two devices. hash() joins both keys and the
 * uuid into one input, looks that up in the shared cache and hashes on a miss. A NetworkUuidHash
 * holds the results for both directions, and its comparisons work on those bytes.
 */
#include "Pylvan/Sync/NetworkUuidHash.h"

#include "Pylvan/Constants.h"
#include "Pylvan/Sync/NetworkUuidHashCache.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/Log.h"

#include <algorithm>
#include <cstring>

namespace {

const Hash& keyedHash()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static const Hash hash(QByteArray(PylvanConstants::networkUuidHashKey,
                                      int(sizeof PylvanConstants::networkUuidHashKey)),
                           NetworkUuidHash::hashBytes, true);
    return hash;
}

// Unsigned bytes over the common length; of two arrays where one begins the
// other, the shorter first.
int compareBytes(const QByteArray& a, const QByteArray& b)
{
    const int common = std::min(a.size(), b.size());
    const int bytes = common == 0 ? 0 : std::memcmp(a.constData(), b.constData(), std::size_t(common));
    if (bytes != 0)
        return bytes;
    // "ab" against "abc" agrees over 2 common bytes, so the sizes decide and the result is -1.
    return a.size() < b.size() ? -1 : (b.size() < a.size() ? 1 : 0);
}

} // namespace

NetworkUuidHash::NetworkUuidHash(const PeerKey& local, const PeerKey& remote, const QByteArray& uuid)
    : _hashForSend(hash(local, remote, uuid)), _hashForReceive(hash(remote, local, uuid)), _remote(remote)
{
}

NetworkUuidHashCache& NetworkUuidHash::cache()
{
    static NetworkUuidHashCache instance(cacheCapacity);
    return instance;
}

QByteArray NetworkUuidHash::hash(const PeerKey& sender, const PeerKey& receiver, const QByteArray& uuid)
{
    if (uuid.isEmpty() || !receiver.isValid() || !sender.isValid()) {
        LOG_BUG("NetworkUuidHash input is invalid. Returning random bytes.", uuid.isEmpty(), receiver.isValid(),
                sender.isValid());
        // Random bytes keep the expected size but match no agreed name; two calls with the same
        // bad input give different results.
        return EntropyPool::randomBytes(hashBytes);
    }
    QByteArray input;
    input.reserve(2 * PublicKey::keyBytes + uuid.size());
    // The sender comes first, so swapping the two devices gives another input and another hash.
    input += sender.encode();
    input += receiver.encode();
    input += uuid;

    NetworkUuidHashCache& results = cache();
    if (std::optional<QByteArray> cached = results.find(input))
        return *cached;
    // Two threads missing on the same input both compute it; the results are equal, so the later
    // insert changes nothing.
    const QByteArray result = keyedHash().hash(input);
    results.insert(input, result);
    return result;
}

bool NetworkUuidHash::validHashForReceive(const QByteArray& received) const
{
    return received.size() == _hashForReceive.size() && compareBytes(received, _hashForReceive) == 0;
}

bool NetworkUuidHash::operator==(const NetworkUuidHash& other) const
{
    return compareBytes(_hashForSend, other._hashForSend) == 0 &&
           compareBytes(_hashForReceive, other._hashForReceive) == 0;
}

bool NetworkUuidHash::operator<(const NetworkUuidHash& other) const
{
    if (const int send = compareBytes(_hashForSend, other._hashForSend))
        return send < 0;
    if (const int receive = compareBytes(_hashForReceive, other._hashForReceive))
        return receive < 0;
    return _remote < other._remote;
}
