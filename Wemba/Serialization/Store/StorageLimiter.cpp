#include "Wemba/Serialization/Store/StorageLimiter.h"

namespace Store {

namespace {
constexpr uint64_t gibibyte = uint64_t(1) << 30;
} // namespace

StorageLimiter::StorageLimiter(uint64_t limit) : _limit(limit) {}

bool StorageLimiter::isCheckNeeded()
{
    // Increment, or reset when the new count passes the frequency, in one
    // atomic step: every frequency + 1 calls grant exactly one check, however
    // many threads call.
    const uint64_t frequency = _callFrequency.load(std::memory_order_relaxed);
    uint32_t calls = _callCount.load();
    uint32_t next;
    do {
        next = uint64_t(calls) + 1 > frequency ? 0 : calls + 1;
    } while (!_callCount.compare_exchange_weak(calls, next));
    return next == 0;
}

void StorageLimiter::updateCallFrequency(const uint64_t& used)
{
    uint64_t frequency;
    if (_limit == 0)
        frequency = 5000;
    else if (used >= _limit)
        frequency = 0;
    else if (_limit - used < gibibyte)
        frequency = 100;
    else if (_limit - used < 10 * gibibyte)
        frequency = 500;
    else
        frequency = 5000;
    _callFrequency.store(frequency, std::memory_order_relaxed);
}

bool StorageLimiter::isLimitReached(const uint64_t& used)
{
    updateCallFrequency(used);
    return _limit != 0 && used >= _limit;
}

} // namespace Store
