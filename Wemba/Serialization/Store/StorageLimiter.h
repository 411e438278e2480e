#pragma once

#include <atomic>
#include <cstdint>

namespace Store {

// Decides how often a store that enforces its own byte limit must measure its
// usage: seldom while there is much room, on every put once the limit is
// reached. One per store, held by value.
class StorageLimiter {
public:
    explicit StorageLimiter(uint64_t limit);

    uint64_t limit() const { return _limit; }
    // Counts the call; true when a measurement is due.
    bool isCheckNeeded();
    // Sets how many calls may pass without a measurement from the room left.
    void updateCallFrequency(const uint64_t& used);
    // Updates the frequency; true when there is a limit and used reached it.
    bool isLimitReached(const uint64_t& used);

    uint64_t callFrequency() const { return _callFrequency.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> _callCount{0};
    std::atomic<uint64_t> _callFrequency{0};
    uint64_t _limit;
};

} // namespace Store
