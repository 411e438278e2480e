// Handshakes per second: one whole handshake per iteration, as a connection
// runs it (fresh ephemeral key, request, response, result on both sides),
// next to its floor: libsodium's public-key work of a handshake alone (one
// key pair and six crypto_box_beforenm), and next to the libsodium calls the
// handshake itself makes. Also SymmetricKey::generateKey. The "mprotect"
// counter is the protection changes of secure memory per call.
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Cryptography/SymmetricKey.h"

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
    const uint64_t changes = SecureByteArray::protectionChanges();
    for (auto _ : state) {
        const Handshake::Initiator initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random());
        QByteArray request = initiator.encodeRequest();
        Handshake::Result accepted = receiver.decodeRequest(request);
        Handshake::Result connected = initiator.decodeResponse(accepted.response);
        benchmark::DoNotOptimize(connected.handshakeId);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mprotect"] = benchmark::Counter(double(SecureByteArray::protectionChanges() - changes),
                                                    benchmark::Counter::kAvgIterations);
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

// The floor: the public-key work of one handshake in libsodium alone. Each
// side computes three shared secrets, and one side draws a fresh key pair
// per request (the initiator's ephemeral key is drawn by the transport).
void SodiumHandshakeFloor(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    unsigned char ownPublic[crypto_box_PUBLICKEYBYTES];
    unsigned char ownSecret[crypto_box_SECRETKEYBYTES];
    unsigned char peerPublic[crypto_box_PUBLICKEYBYTES];
    unsigned char peerSecret[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(ownPublic, ownSecret);
    crypto_box_keypair(peerPublic, peerSecret);
    unsigned char shared[crypto_box_BEFORENMBYTES];
    for (auto _ : state) {
        unsigned char ephemeralPublic[crypto_box_PUBLICKEYBYTES];
        unsigned char ephemeralSecret[crypto_box_SECRETKEYBYTES];
        crypto_box_keypair(ephemeralPublic, ephemeralSecret);
        for (int i = 0; i < 6; ++i) {
            if (crypto_box_beforenm(shared, i % 2 == 0 ? peerPublic : ephemeralPublic, ownSecret) != 0)
                state.SkipWithError("crypto_box_beforenm failed");
            benchmark::DoNotOptimize(shared);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SodiumHandshakeFloor)->Unit(benchmark::kMicrosecond);

// The libsodium calls one whole handshake above makes, alone: two Ed25519
// key pairs (the two ephemeral keys), three Ed25519 to Curve25519 public-key
// conversions (the other's ephemeral key on each side and the initiator's
// static key on the receiver's, each checked to be a point of the main
// subgroup; the receiver's static key, a PublicKey the initiator holds, is
// converted once for all handshakes) and six crypto_box_beforenm. What the
// handshake costs beyond this is its own.
void HandshakeSodiumCalls(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    unsigned char seed[crypto_sign_SEEDBYTES] = {1};
    unsigned char edPublic[crypto_sign_PUBLICKEYBYTES];
    unsigned char edSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(edPublic, edSecret, seed);
    unsigned char curveSecret[crypto_box_SECRETKEYBYTES];
    if (crypto_sign_ed25519_sk_to_curve25519(curveSecret, edSecret) != 0)
        state.SkipWithError("conversion failed");
    unsigned char curvePublic[crypto_box_PUBLICKEYBYTES];
    unsigned char shared[crypto_box_BEFORENMBYTES];
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            randombytes_buf(seed, sizeof seed);
            crypto_sign_seed_keypair(edPublic, edSecret, seed);
        }
        for (int i = 0; i < 3; ++i) {
            if (crypto_sign_ed25519_pk_to_curve25519(curvePublic, edPublic) != 0)
                state.SkipWithError("conversion failed");
        }
        for (int i = 0; i < 6; ++i) {
            if (crypto_box_beforenm(shared, curvePublic, curveSecret) != 0)
                state.SkipWithError("crypto_box_beforenm failed");
            benchmark::DoNotOptimize(shared);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandshakeSodiumCalls)->Unit(benchmark::kMicrosecond);

void GenerateKey(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const uint64_t changes = SecureByteArray::protectionChanges();
    for (auto _ : state)
        benchmark::DoNotOptimize(SymmetricKey::generateKey());
    state.SetItemsProcessed(state.iterations());
    state.counters["mprotect"] = benchmark::Counter(double(SecureByteArray::protectionChanges() - changes),
                                                    benchmark::Counter::kAvgIterations);
}
BENCHMARK(GenerateKey);

} // namespace
