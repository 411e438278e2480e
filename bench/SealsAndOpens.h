#pragma once

// The crypto alone that a transport path does per item, for benchmarks that
// run it next to the path's own figure: raw libsodium XChaCha20-Poly1305, one
// seal and one open per packet the path encrypts, over buffers prepared
// before the timing. With the path's anchor measured in the same run,
// anchor / (anchor + this) is the most the path can reach on one thread.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <vector>

namespace SealsAndOpens {

// Packets of one size that an item seals and opens, and how many of them.
struct Packets {
    int size;
    int count;
};

// Per iteration, each packet of the list sealed into its own buffer and then
// opened from it. The caller reports items and bytes.
inline void run(benchmark::State& state, const std::vector<Packets>& packets)
{
    if (sodium_init() < 0) {
        state.SkipWithError("no libsodium");
        return;
    }
    struct Buffers {
        std::vector<unsigned char> plaintext;
        std::vector<unsigned char> sealed;
        std::vector<unsigned char> opened;
        int count;
    };
    std::vector<Buffers> buffers;
    for (const Packets& each : packets) {
        const size_t size = size_t(each.size);
        buffers.push_back({std::vector<unsigned char>(size, 'p'),
                           std::vector<unsigned char>(size + crypto_aead_xchacha20poly1305_ietf_ABYTES),
                           std::vector<unsigned char>(size), each.count});
    }
    const std::vector<unsigned char> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 7);
    const std::vector<unsigned char> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
    bool opened = true;
    for (auto _ : state) {
        for (Buffers& each : buffers) {
            for (int i = 0; i < each.count; ++i) {
                crypto_aead_xchacha20poly1305_ietf_encrypt(each.sealed.data(), nullptr, each.plaintext.data(),
                                                           each.plaintext.size(), nullptr, 0, nullptr,
                                                           nonce.data(), key.data());
                opened &= crypto_aead_xchacha20poly1305_ietf_decrypt(each.opened.data(), nullptr, nullptr,
                                                                     each.sealed.data(), each.sealed.size(),
                                                                     nullptr, 0, nonce.data(), key.data())
                          == 0;
            }
            benchmark::DoNotOptimize(each.opened.data());
        }
    }
    if (!opened)
        state.SkipWithError("a packet did not open");
}

} // namespace SealsAndOpens
