// Verifying a realm device key (the user's signature over the peer key, then
// the device's signature over that signature), against the bare pair of
// libsodium crypto_sign_verify_detached calls on the same bytes. The ratio
// is what the key's types and copies cost on top of the two checks.
#include "Pylvan/Realm/DeviceKey.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

namespace {

struct Keys {
    Keys() : user(PrivateKey::random()), device(PrivateKey::random()), key(device, user) {}
    PrivateKey user;
    PrivateKey device;
    Realm::DeviceKey key;
};

void DeviceKeyVerify(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const Keys keys;
    const PublicKey userPublic = keys.user.publicKey();
    for (auto _ : state) {
        if (!keys.key.verify(userPublic))
            state.SkipWithError("a good key did not verify");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeviceKeyVerify)->Unit(benchmark::kMicrosecond);

void BareVerifyDetachedPair(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const Keys keys;
    const QByteArray userPublic = keys.user.publicKey().encode();
    const QByteArray peer = keys.key.peerKey().encode();
    const ByteArray& userSignature = keys.key.userSignature();
    const ByteArray& keySignature = keys.key.publicKeySignature();
    for (auto _ : state) {
        const bool ok =
            crypto_sign_verify_detached(userSignature.uchar(), reinterpret_cast<const unsigned char*>(peer.constData()),
                                        size_t(peer.size()), reinterpret_cast<const unsigned char*>(userPublic.constData()))
                == 0
            && crypto_sign_verify_detached(keySignature.uchar(), userSignature.uchar(), userSignature.size(),
                                           reinterpret_cast<const unsigned char*>(peer.constData()))
                   == 0;
        if (!ok)
            state.SkipWithError("a good key did not verify");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareVerifyDetachedPair)->Unit(benchmark::kMicrosecond);

} // namespace
