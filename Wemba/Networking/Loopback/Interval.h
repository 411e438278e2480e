#pragma once

#include <chrono>

namespace Loopback {

// A range of random delays of the simulated network, in milliseconds: min
// to max, max excluded. (0, 0) is the default and means "none".
class Interval {
public:
    Interval();
    // Throws RuntimeException "Max latency is less than Min latency" when
    // max < min.
    Interval(std::chrono::milliseconds min, std::chrono::milliseconds max);

    std::chrono::milliseconds min() const { return _min; }
    std::chrono::milliseconds max() const { return _max; }

    // Uniform over [min, max), whole milliseconds; exactly min when max
    // equals min. Spans beyond 2^32 - 1 ms are cut to that length.
    std::chrono::milliseconds getRandomDelay() const;

private:
    std::chrono::milliseconds _min;
    std::chrono::milliseconds _max;
};

} // namespace Loopback
