#include "Wemba/Networking/Loopback/Interval.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"

#include <algorithm>
#include <limits>

namespace Loopback {

Interval::Interval() : _min(0), _max(0) {}

Interval::Interval(std::chrono::milliseconds min, std::chrono::milliseconds max) : _min(min), _max(max)
{
    if (max < min)
        throw RuntimeException(QStringLiteral("Max latency is less than Min latency"), {}, HERE);
}

std::chrono::milliseconds Interval::getRandomDelay() const
{
    if (_max == _min)
        return _min;
    // The span is drawn as an offset from min, so that negative bounds and
    // bounds beyond 32 bits cannot wrap around.
    const auto span = static_cast<unsigned long long>(_max.count() - _min.count());
    const auto bound = static_cast<unsigned>(std::min<unsigned long long>(span, std::numeric_limits<quint32>::max()));
    return _min + std::chrono::milliseconds(EntropyPool::randomNumber(bound));
}

} // namespace Loopback
