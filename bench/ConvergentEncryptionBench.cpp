// Convergent encryption of 1 MiB and 64 MiB content (parallel segments on
// Qt's global pool), against one pass of libsodium's XChaCha20-Poly1305 over
// the same bytes on one thread.
#include "Wemba/Cryptography/ConvergentEncryption.h"

#include <benchmark/benchmark.h>

#include <QThreadPool>

#include <sodium.h>

namespace {

// Times convergent encryption and decryption next to a plain libsodium call on content of the same
// sizes. Random content, keys and, for decryption, the encrypted pair are prepared ahead of the
// timed loops, so that only the cipher calls are measured. Each rate counts plaintext bytes
// against wall-clock time.
QByteArray content(int64_t size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes;
}

void ConvergentEncrypt(benchmark::State& state)
{
    // sodium_init returns 1 when the library has already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const ConvergentEncryption encryption{ByteArray(QByteArray(32, 'm'))};
    const QByteArray plaintext = content(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(encryption.encrypt(plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // The pool's limit, not a count of the threads that took part.
    state.counters["threads"] = QThreadPool::globalInstance()->maxThreadCount();
}
// Wall-clock time, because the CPU time of the calling thread would leave out the work done on
// pool threads.
BENCHMARK(ConvergentEncrypt)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void ConvergentDecrypt(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const ConvergentEncryption encryption{ByteArray(QByteArray(32, 'm'))};
    const auto encrypted = encryption.encrypt(content(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(encryption.decrypt(encrypted.first, encrypted.second));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ConvergentDecrypt)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void XChaChaPolyOnePass(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const QByteArray plaintext = content(state.range(0));
    // The extra 16 bytes hold the Poly1305 tag, which libsodium writes straight after the
    // ciphertext.
    QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
    unsigned char key[32];
    unsigned char nonce[24];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    for (auto _ : state) {
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                                                   reinterpret_cast<const unsigned char*>(plaintext.constData()),
                                                   quint64(plaintext.size()), nullptr, 0, nullptr, nonce, key);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(XChaChaPolyOnePass)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
