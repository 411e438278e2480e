#include "Pylvan/Access/PublicKeyCache.h"

#include <QHash>

#include <mutex>

namespace {

struct PublicKeyCacheState {
    std::mutex mutex;
    QHash<QByteArray, PublicKey> keys;
};

PublicKeyCacheState& publicKeyCacheState()
{
    // Never destroyed: checks may run on threads that outlive static
    // destruction.
    static PublicKeyCacheState* state = new PublicKeyCacheState;
    return *state;
}

} // namespace

std::optional<PublicKey> PublicKeyCache::from(const QByteArray& bytes)
{
    if (bytes.size() != PublicKey::keyBytes)
        return std::nullopt;
    PublicKeyCacheState& state = publicKeyCacheState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto found = state.keys.constFind(bytes);
        if (found != state.keys.constEnd())
            return found.value();
    }
    // Made outside the lock; two threads racing for one key keep the first.
    const std::optional<PublicKey> made = PublicKey::from(bytes, std::nothrow);
    if (!made)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.keys.constFind(bytes);
    if (found != state.keys.constEnd())
        return found.value();
    if (state.keys.size() >= capacity)
        state.keys.clear();
    // A deep copy: the key must not hold on to a larger buffer it was cut from.
    state.keys.insert(QByteArray(bytes.constData(), bytes.size()), *made);
    return made;
}

int PublicKeyCache::size()
{
    PublicKeyCacheState& state = publicKeyCacheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.keys.size();
}
