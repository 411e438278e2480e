// Framing and unframing of stream packets with each codec, against raw
// libsodium XChaCha20-Poly1305 over buffers of the same sizes. Unframing
// includes, for frames too large to open inline, the hand-off of the
// decryption to the global pool and the wait for its result, as a connection
// sees it. The frames are made before the timing.
#include "Wemba/Application/Application.h"
#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/Stream/Connection.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <optional>
#include <vector>

namespace {

const bool initialised = [] {
    // Memory as the daemon's process keeps it.
    Application::keepFreedMemory();
    Cryptography::init();
    return true;
}();

using Cipher = AuthenticatedEncryption::Cipher;

// Argument 0: the codec (-1 legacy, else the cipher); argument 1: packet size.
std::optional<Cipher> codecOf(benchmark::State& state)
{
    if (state.range(0) < 0)
        return std::nullopt;
    return Cipher(state.range(0));
}

bool available(benchmark::State& state)
{
    const std::optional<Cipher> cipher = codecOf(state);
    if (cipher && !AuthenticatedEncryption::supportedCipher(*cipher)) {
        state.SkipWithError("cipher not available on this processor");
        return false;
    }
    return true;
}

// Every figure runs a warm-up first and then at least a second, so that
// neither the first touch of fresh memory nor the order of the benchmarks in
// the process decides it.
void sizes(benchmark::internal::Benchmark* bench)
{
    for (const long codec : {-1L, 0L, 1L, 2L})
        for (const long size : {64L, 4096L, 1L << 20, 1L << 24})
            bench->Args({codec, size});
    bench->MinWarmUpTime(0.3)->MinTime(1.0);
}

void anchorSizes(benchmark::internal::Benchmark* bench)
{
    for (const long size : {64L, 4096L, 1L << 20, 1L << 24})
        bench->Args({1, size});
    bench->MinWarmUpTime(0.3)->MinTime(1.0);
}

const Sponge& sponge()
{
    static const Sponge value(QByteArray(Sponge::seedBytes, '\x42'), false);
    return value;
}

void StreamEncode(benchmark::State& state)
{
    if (!available(state))
        return;
    auto encoder = Stream::Connection::encoderFor(sponge(), codecOf(state));
    const QByteArray packet = EntropyPool::randomBytes(unsigned(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->encode(packet));
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(StreamEncode)->Apply(sizes)->UseRealTime();

void StreamDecode(benchmark::State& state)
{
    if (!available(state))
        return;
    // The frames of 64 MiB of packets (at least 16 frames, at most 4096) are
    // made once, before the timing; when the loop has used them all, a fresh
    // decoder (untimed) takes them again from their first nonce. A decoder
    // lives for many frames, as on a connection.
    auto encoder = Stream::Connection::encoderFor(sponge(), codecOf(state));
    const QByteArray packet = EntropyPool::randomBytes(unsigned(state.range(1)));
    const int count = int(qBound<qint64>(16, (qint64(64) << 20) / state.range(1), 4096));
    std::vector<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(encoder->encode(packet));
    auto decoder = Stream::Connection::decoderFor(sponge(), Stream::Buffer(), codecOf(state));
    size_t next = 0;
    for (auto _ : state) {
        if (next == frames.size()) {
            state.PauseTiming();
            decoder = Stream::Connection::decoderFor(sponge(), Stream::Buffer(), codecOf(state));
            next = 0;
            state.ResumeTiming();
        }
        decoder->feed(frames[next++]);
        std::optional<QFuture<QByteArray>> frame = decoder->decode();
        if (!frame || frame->result().size() != packet.size()) {
            state.SkipWithError("frame did not decode");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(StreamDecode)->Apply(sizes)->UseRealTime();

// The anchor: libsodium's XChaCha20-Poly1305 (IETF) on the same sizes.
void SodiumXChaChaEncrypt(benchmark::State& state)
{
    const QByteArray packet = EntropyPool::randomBytes(unsigned(state.range(1)));
    std::vector<unsigned char> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 7);
    std::vector<unsigned char> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
    std::vector<unsigned char> out(size_t(packet.size()) + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    for (auto _ : state) {
        unsigned long long length = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length,
                                                   reinterpret_cast<const unsigned char*>(packet.constData()),
                                                   size_t(packet.size()), nullptr, 0, nullptr, nonce.data(),
                                                   key.data());
        sodium_increment(nonce.data(), nonce.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(SodiumXChaChaEncrypt)->Apply(anchorSizes)->UseRealTime();

void SodiumXChaChaDecrypt(benchmark::State& state)
{
    const QByteArray packet = EntropyPool::randomBytes(unsigned(state.range(1)));
    std::vector<unsigned char> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 7);
    std::vector<unsigned char> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
    std::vector<unsigned char> sealed(size_t(packet.size()) + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength,
                                               reinterpret_cast<const unsigned char*>(packet.constData()),
                                               size_t(packet.size()), nullptr, 0, nullptr, nonce.data(), key.data());
    std::vector<unsigned char> out(size_t(packet.size()));
    for (auto _ : state) {
        unsigned long long length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(), sealedLength,
                                                       nullptr, 0, nonce.data(), key.data())
            != 0) {
            state.SkipWithError("tag mismatch");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(SodiumXChaChaDecrypt)->Apply(anchorSizes)->UseRealTime();

} // namespace
