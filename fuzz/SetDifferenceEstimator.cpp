// Feeds hostile bytes to the set difference estimator as a peer's estimator:
// the input, and the input repeated to the exact wire size, are deserialized
// and estimated against an estimator over keys taken from the input and an
// empty one. Nothing may crash or hang; a refused form leaves the estimator
// unchanged and an accepted one serializes back to the same bytes.
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QtEndian>

#include <cstdio>
#include <cstdlib>

using FuzzSupport::check;

namespace {

constexpr int wireSize = 25920;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Logging::init(Severity::Emergency, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    SetDifferenceEstimator own;
    for (int i = 0; i + 8 <= input.size(); i += 8)
        own.insert(qFromBigEndian<quint64>(input.constData() + i));
    own.insert(input);

    SetDifferenceEstimator direct = own;
    if (direct.deserialize(input))
        check(input.size() == wireSize && direct.serialize() == input, "Accepted a wrong form");
    else
        check(input.size() != wireSize && direct == own, "Refused data changed the estimator");

    if (input.isEmpty())
        return 0;
    QByteArray tiled;
    tiled.reserve(wireSize);
    while (tiled.size() < wireSize)
        tiled.append(input.left(wireSize - tiled.size()));
    SetDifferenceEstimator received;
    check(received.deserialize(tiled), "Refused the wire size");
    check(received.serialize() == tiled, "Round trip changed the bytes");
    received.estimate(own);
    own.estimate(received);
    received.estimate(SetDifferenceEstimator());
    check(received.estimate(received) == 0, "A set differs from itself");
    return 0;
}
