// Network uuid hashes per second through the process-wide cache, on inputs of
// 80 bytes (two 32-byte device keys and a 16-byte uuid), each next to its
// anchor in the same run:
// - NetworkUuidHashCold: every input new, so each call hashes and inserts
//   (and, once the cache is full, evicts); anchored by OpenSSL's EVP SHA3-256
//   of the same 80-byte inputs, the same Keccak permutation (OpenSslSha3Cold);
// - NetworkUuidHashWarm: 1024 inputs hashed once, then looked up again and
//   again; anchored by a mutex-guarded std::unordered_map look-up of the same
//   80-byte inputs (UnorderedMapWarm).
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const bool initialised = [] {
    Cryptography::init();
    return true;
}();

constexpr int warmInputs = 1024;

struct Devices {
    PeerKey sender = PrivateKey::random().publicKey();
    PeerKey receiver = PrivateKey::random().publicKey();
};

const Devices& devices()
{
    static const Devices instance;
    return instance;
}

// The 16-byte uuid numbered n; a run of one benchmark never repeats one.
QByteArray uuid(quint64 n, char tag)
{
    QByteArray id(16, tag);
    for (int i = 0; i < 8; ++i)
        id[i] = char(n >> (8 * i));
    return id;
}

void NetworkUuidHashCold(benchmark::State& state)
{
    static quint64 next = 0;
    const Devices& keys = devices();
    for (auto _ : state)
        benchmark::DoNotOptimize(NetworkUuidHash::hash(keys.sender, keys.receiver, uuid(next++, 'c')));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NetworkUuidHashCold);

void OpenSslSha3Cold(benchmark::State& state)
{
    static quint64 next = 0;
    const Devices& keys = devices();
    const QByteArray prefix = keys.sender.encode() + keys.receiver.encode();
    unsigned char digest[32];
    unsigned int length = 0;
    for (auto _ : state) {
        const QByteArray input = prefix + uuid(next++, 'o');
        EVP_Digest(input.constData(), size_t(input.size()), digest, &length, EVP_sha3_256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenSslSha3Cold);

void NetworkUuidHashWarm(benchmark::State& state)
{
    const Devices& keys = devices();
    std::vector<QByteArray> uuids;
    for (int i = 0; i < warmInputs; ++i) {
        uuids.push_back(uuid(quint64(i), 'w'));
        NetworkUuidHash::hash(keys.sender, keys.receiver, uuids.back());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NetworkUuidHash::hash(keys.sender, keys.receiver, uuids[i]));
        i = (i + 1) % uuids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NetworkUuidHashWarm);

void UnorderedMapWarm(benchmark::State& state)
{
    const Devices& keys = devices();
    const QByteArray prefix = keys.sender.encode() + keys.receiver.encode();
    std::mutex mutex;
    std::unordered_map<std::string, std::string> map;
    std::vector<std::string> inputs;
    for (int i = 0; i < warmInputs; ++i) {
        const QByteArray input = prefix + uuid(quint64(i), 'm');
        inputs.emplace_back(input.constData(), std::size_t(input.size()));
        map.emplace(inputs.back(), std::string(32, char(i)));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        std::string result;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = map.find(inputs[i])->second;
        }
        benchmark::DoNotOptimize(result);
        i = (i + 1) % inputs.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UnorderedMapWarm);

} // namespace
