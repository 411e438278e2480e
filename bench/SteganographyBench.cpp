// Carrying and sealing single messages, against memcpy of the same bytes:
//   Obfuscate / Deobfuscate   a payload into its BMP image and back
//   DatagramEncode / Decode   sealing and opening with XChaCha20-Poly1305
//   Memcpy                    copying the payload into a fresh buffer
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/Datagram/Decoder.h"
#include "Wemba/Networking/Datagram/Encoder.h"
#include "Wemba/Networking/Steganography.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Measures the throughput of hiding a message in an image and of sealing a datagram, with a plain
// copy as the baseline. Each benchmark takes its message length from the registered sizes,
// prepares its input before the timed loop and reports payload bytes, not image or packet bytes,
// so the figures compare directly. This namespace-scope object initialises the library during
// static initialisation, ahead of the benchmark bodies that draw random payloads and build keys.
const bool initialised = [] {
    Cryptography::init();
    return true;
}();

void sizes(benchmark::internal::Benchmark* bench)
{
    // The steps are 64 bytes, 4 KiB, 1 MiB (1 << 20) and 16 MiB (1 << 24).
    for (const long size : {64L, 4096L, 1L << 20, 1L << 24})
        bench->Arg(size);
}

QByteArray payload(benchmark::State& state)
{
    return EntropyPool::randomBytes(unsigned(state.range(0)));
}

void Memcpy(benchmark::State& state)
{
    const QByteArray source = payload(state);
    for (auto _ : state) {
        // The allocation is timed on purpose, as the other operations also return fresh buffers;
        // skipping the fill avoids writing every byte twice.
        QByteArray copy(source.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), source.constData(), size_t(source.size()));
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Memcpy)->Apply(sizes);

void Obfuscate(benchmark::State& state)
{
    const QByteArray source = payload(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(Steganography::obfuscate(source));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Obfuscate)->Apply(sizes);

void Deobfuscate(benchmark::State& state)
{
    // Built once outside the loop, so only the extraction is timed.
    const QByteArray image = Steganography::obfuscate(payload(state));
    for (auto _ : state)
        benchmark::DoNotOptimize(Steganography::deobfuscate(image));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Deobfuscate)->Apply(sizes);

const Sponge& sponge()
{
    // Built on the first call, hence after the initialisation above. The seed is fixed, so encoder
    // and decoder start from the same secret and packets open again.
    static const Sponge value(QByteArray(Sponge::seedBytes, '\x42'), false);
    return value;
}

void DatagramEncode(benchmark::State& state)
{
    const Datagram::Encoder encoder(sponge(), AuthenticatedEncryption::XChachaPoly);
    const QByteArray source = payload(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder.encode(source));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DatagramEncode)->Apply(sizes);

void DatagramDecode(benchmark::State& state)
{
    const Datagram::Encoder encoder(sponge(), AuthenticatedEncryption::XChachaPoly);
    const Datagram::Decoder decoder(sponge(), AuthenticatedEncryption::XChachaPoly);
    const QByteArray packet = encoder.encode(payload(state));
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder.decode(packet));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DatagramDecode)->Apply(sizes);

} // namespace
