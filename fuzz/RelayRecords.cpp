// Decodes arbitrary bytes as each relay record, as the relay handlers and
// the router receive them from peers. Checks: decoding throws only
// Exception; a decoded record encodes to bytes that decode to an equal record.
//
// Input: byte 0 chooses the record (modulo 14), the rest is its payload.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/RoutingResponse.h"

namespace {

template <typename R>
void roundTrip(const QByteArray& bytes)
{
    R decoded;
    try {
        decoded = RPC::Payload<R>::decode(bytes);
    } catch (const Exception&) {
        return;
    }
    const QByteArray encoded = RPC::Payload<R>::encode(decoded);
    FuzzSupport::check(RPC::Payload<R>::decode(encoded) == decoded, "a decoded record did not survive encoding");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        FuzzFiles::quietLog();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 14) {
    case 0: roundTrip<RoutingRequest>(bytes); break;
    case 1: roundTrip<RoutingResponse>(bytes); break;
    case 2: roundTrip<MediationRequest>(bytes); break;
    case 3: roundTrip<MediationResponse>(bytes); break;
    case 4: roundTrip<StartPollingRequest>(bytes); break;
    case 5: roundTrip<StartPollingResponse>(bytes); break;
    case 6: roundTrip<PollRequest>(bytes); break;
    case 7: roundTrip<PollResponse>(bytes); break;
    case 8: roundTrip<DeliverRequest>(bytes); break;
    case 9: roundTrip<DeliverResponse>(bytes); break;
    case 10: roundTrip<DisconnectedRequest>(bytes); break;
    case 11: roundTrip<DisconnectedResponse>(bytes); break;
    case 12: roundTrip<ConnectionRequest>(bytes); break;
    default: roundTrip<ConnectionResponse>(bytes); break;
    }
    return 0;
}
