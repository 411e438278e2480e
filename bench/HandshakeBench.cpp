// Handshakes per second: one whole handshake per iteration, as a connection
// runs it (fresh ephemeral key, request, response, result on both sides).
#include "Wemba/Cryptography/Handshake.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

namespace {

void FullHandshake(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const PrivateKey initiatorKey = PrivateKey::random();
    const PrivateKey receiverKey = PrivateKey::random();
    const Handshake::Receiver receiver(receiverKey);
    for (auto _ : state) {
        const Handshake::Initiator initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random());
        QByteArray request = initiator.encodeRequest();
        Handshake::Result accepted = receiver.decodeRequest(request);
        Handshake::Result connected = initiator.decodeResponse(accepted.response);
        benchmark::DoNotOptimize(connected.handshakeId);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FullHandshake)->Unit(benchmark::kMicrosecond);

// The receiver's share alone: what an accepting device spends per connection.
void ReceiverDecodeRequest(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const PrivateKey initiatorKey = PrivateKey::random();
    const PrivateKey receiverKey = PrivateKey::random();
    const Handshake::Receiver receiver(receiverKey);
    const QByteArray request =
        Handshake::Initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random()).encodeRequest();
    for (auto _ : state) {
        QByteArray buffer = request;
        benchmark::DoNotOptimize(receiver.decodeRequest(buffer).response);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReceiverDecodeRequest)->Unit(benchmark::kMicrosecond);

} // namespace
