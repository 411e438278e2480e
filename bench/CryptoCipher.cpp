// The duplex cipher's seal and open against libsodium's XChaCha20-Poly1305 on
// the same buffers.
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <vector>

namespace {
// Measures how fast SymmetricKey and libsodium's XChaCha20-Poly1305 seal and open buffers of equal
// sizes. This initialiser runs Cryptography::init() during static initialisation, so it is done
// before main starts any benchmark. Each benchmark then makes its key, nonce and random plaintext
// outside the timed loop. The open benchmarks also seal once beforehand and open that same message
// in every iteration. Rates count plaintext bytes only, without the tag.
const bool initialised = [] {
    Cryptography::init();
    return true;
}();

void DuplexSeal(benchmark::State& state)
{
    const SymmetricKey key = SymmetricKey::generateKey();
    const QByteArray nonce = EntropyPool::randomBytes(16);
    const QByteArray plaintext = EntropyPool::randomBytes(static_cast<unsigned>(state.range(0)));
    // Room for the plaintext and the 16-byte tag asked for in the encrypt call: 64 bytes of
    // plaintext need 80 here. The two 16s must change together.
    std::vector<char> out(static_cast<size_t>(plaintext.size()) + 16);
    for (auto _ : state) {
        key.encrypt(nonce, plaintext.constData(), plaintext.size(), 16, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DuplexSeal)->Arg(64)->Arg(1024)->Arg(8192)->Arg(1 << 20);

void DuplexOpen(benchmark::State& state)
{
    const SymmetricKey key = SymmetricKey::generateKey();
    const QByteArray nonce = EntropyPool::randomBytes(16);
    const QByteArray plaintext = EntropyPool::randomBytes(static_cast<unsigned>(state.range(0)));
    std::vector<char> sealed(static_cast<size_t>(plaintext.size()) + 16);
    key.encrypt(nonce, plaintext.constData(), plaintext.size(), 16, sealed.data());
    std::vector<char> out(static_cast<size_t>(plaintext.size()));
    for (auto _ : state) {
        // The length passed in includes the tag, so out needs 16 bytes less than sealed. The
        // result is checked in each iteration, so that a failed open is reported as an error and
        // not as a speed.
        const bool ok = key.decrypt(nonce, sealed.data(), static_cast<int>(sealed.size()), 16, out.data());
        if (!ok)
            state.SkipWithError("tag mismatch");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DuplexOpen)->Arg(64)->Arg(1024)->Arg(8192)->Arg(1 << 20);

// Seals through the overload that takes only the plaintext. The caller supplies neither nonce nor
// output buffer, so returning the result as a new QByteArray is part of the measured time, unlike
// in DuplexSeal.
void DuplexSealQByteArray(benchmark::State& state)
{
    const SymmetricKey key = SymmetricKey::generateKey();
    const QByteArray plaintext = EntropyPool::randomBytes(static_cast<unsigned>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(key.encrypt(plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Both sizes also appear in DuplexSeal, so the rows can be compared directly.
BENCHMARK(DuplexSealQByteArray)->Arg(64)->Arg(8192);

void XChaCha20Poly1305Seal(benchmark::State& state)
{
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    crypto_aead_xchacha20poly1305_ietf_keygen(key);
    randombytes_buf(nonce, sizeof nonce);
    const QByteArray plaintext = EntropyPool::randomBytes(static_cast<unsigned>(state.range(0)));
    std::vector<unsigned char> out(static_cast<size_t>(plaintext.size()) + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    for (auto _ : state) {
        unsigned long long length = 0;
        // The null pointers stand for no additional data and for the secret nonce argument, which
        // this construction does not use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length,
                                                   reinterpret_cast<const unsigned char*>(plaintext.constData()),
                                                   static_cast<unsigned long long>(plaintext.size()), nullptr, 0,
                                                   nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(XChaCha20Poly1305Seal)->Arg(64)->Arg(1024)->Arg(8192)->Arg(1 << 20);

void XChaCha20Poly1305Open(benchmark::State& state)
{
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    crypto_aead_xchacha20poly1305_ietf_keygen(key);
    randombytes_buf(nonce, sizeof nonce);
    const QByteArray plaintext = EntropyPool::randomBytes(static_cast<unsigned>(state.range(0)));
    std::vector<unsigned char> sealed(static_cast<size_t>(plaintext.size()) + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealedLength = 0;
    // sealedLength comes back as the plaintext size plus the tag, and the decrypt call below needs
    // exactly that length.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength,
                                               reinterpret_cast<const unsigned char*>(plaintext.constData()),
                                               static_cast<unsigned long long>(plaintext.size()), nullptr, 0, nullptr,
                                               nonce, key);
    std::vector<unsigned char> out(static_cast<size_t>(plaintext.size()));
    for (auto _ : state) {
        unsigned long long length = 0;
        // libsodium returns 0 when the tag verifies and -1 when it does not.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(), sealedLength,
                                                       nullptr, 0, nonce, key)
            != 0)
            state.SkipWithError("tag mismatch");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(XChaCha20Poly1305Open)->Arg(64)->Arg(1024)->Arg(8192)->Arg(1 << 20);
} // namespace
