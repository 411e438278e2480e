// The merkle buffer's write rate: the chunks of one 256 MiB file (64 KiB
// content chunks under meta chunks of 400 references) into an encrypted
// content-addressed store over a memory store, each next to its anchors in
// this binary:
//   Buffer/Random        every chunk through bufferedPut in a random order,
//                        at most 100 deliveries unfinished (the downloader's
//                        store window); the buffer holds meta chunks back
//                        until their children are written
//   Buffer/RandomForest  the same into a Forest store on disk (the daemon's
//                        content store), committed in batches (the default
//                        policy), every write acknowledged once committed
//   Buffer/RandomForestPerChunk  the same with a commit per chunk: the rate of
//                        the old store path's commit per downloaded chunk
//   Ciphertext/BottomUp  the same ciphertexts put straight into the
//                        content-addressed store, leaves first, same window
//   Encrypted/BottomUp   the plaintexts through the encrypted store's
//                        asyncPut (encryption included), leaves first
// Reported as MB/s of file content; the setup (encryption of the file) is
// outside the timing.
#include "Pylvan/Download/MerkleBuffer.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

constexpr int fileBytes = 256 * 1024 * 1024;
constexpr int chunkBytes = 64 * 1024;
constexpr int fanOut = 400;
constexpr std::size_t window = 100;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_MerkleBufferBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

ConvergentEncryption encryption()
{
    return ConvergentEncryption(ByteArray(QByteArray(32, 'b')));
}

struct Chunk {
    QByteArray plaintext;
    QByteArray ciphertext;
    QByteArray key;
    unsigned long long size;
};

// The file's chunks, bottom-up: leaves, then each level of meta chunks.
const std::vector<Chunk>& fileChunks()
{
    static const std::vector<Chunk> chunks = [] {
        const EncryptedContentAddressed::Encoder encoder(encryption());
        const auto make = [&](const QByteArray& plaintext, unsigned long long size) {
            const EncryptedContentAddressed::Encoder::Pair pair = encoder.encrypt(plaintext);
            return Chunk{plaintext, pair.ciphertext(), pair.keyFor(ContentAddressed::keyFor(pair.ciphertext())), size};
        };
        std::vector<Chunk> all;
        std::vector<Chunk> level;
        QRandomGenerator random(7);
        for (int at = 0; at < fileBytes; at += chunkBytes) {
            QByteArray bytes(chunkBytes, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), chunkBytes / 4);
            level.push_back(make(MerkleTree::contentIdentifier() + bytes, chunkBytes));
        }
        while (true) {
            all.insert(all.end(), level.begin(), level.end());
            if (level.size() == 1)
                break;
            std::vector<Chunk> up;
            for (std::size_t i = 0; i < level.size(); i += fanOut) {
                QByteArray plaintext = MerkleTree::merkleTreeIdentifier();
                unsigned long long size = 0;
                for (std::size_t j = i; j < std::min(level.size(), i + fanOut); ++j) {
                    MerkleTree::ChunkMetadata(level[j].size, uint32_t(level[j].ciphertext.size()), level[j].key)
                        .appendTo(plaintext);
                    size += level[j].size;
                }
                up.push_back(make(plaintext, size));
            }
            level = std::move(up);
        }
        return all;
    }();
    return chunks;
}

template <typename T>
void drain(std::deque<QFuture<T>>& pending, std::size_t keep)
{
    while (pending.size() > keep) {
        pending.front().waitForFinished();
        pending.pop_front();
    }
}

// The memory stores go through deleteLater.
void finishIteration()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BufferRandom(benchmark::State& state)
{
    const bool forest = state.range(0) != 0;
    const bool perChunk = state.range(0) == 2;
    ensureApplication();
    const std::vector<Chunk>& chunks = fileChunks();
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (auto _ : state) {
        state.PauseTiming();
        std::shuffle(order.begin(), order.end(), *QRandomGenerator::global());
        state.ResumeTiming();
        {
            QTemporaryDir directory;
            AsyncStore* backing = forest ? static_cast<AsyncStore*>(new ForestStore(directory.filePath("forest"), nullptr))
                                         : static_cast<AsyncStore*>(new MemoryStore);
            ContentAddressed::Store cas{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing)};
            EncryptedContentAddressed::Store ecas(cas, encryption());
            const auto buffer = std::make_shared<MerkleBuffer>(ecas);
            if (perChunk) {
                ContentAddressed::BatchWriter::Policy policy;
                policy.count = 1;
                policy.milliseconds = 0;
                buffer->setBatchPolicy(policy);
            }
            std::deque<QFuture<void>> pending;
            for (const std::size_t i : order) {
                pending.push_back(buffer->bufferedPut(chunks[i].key, chunks[i].ciphertext, chunks[i].size));
                drain(pending, window);
            }
            drain(pending, 0);
            if (buffer->bufferSize() != 0 || !ecas.has(chunks.back().key))
                state.SkipWithError("the file was not written completely");
            state.counters["commits"] = double(buffer->commits());
        }
        finishIteration();
    }
    state.SetBytesProcessed(state.iterations() * qint64(fileBytes));
}

void CiphertextBottomUp(benchmark::State& state)
{
    ensureApplication();
    const std::vector<Chunk>& chunks = fileChunks();
    for (auto _ : state) {
        {
            ContentAddressed::Store cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
            ContentAddressed::Writer writer = cas.writer();
            std::deque<QFuture<void>> pending;
            for (const Chunk& chunk : chunks) {
                pending.push_back(writer.put(chunk.key.left(32), chunk.ciphertext, true));
                drain(pending, window);
            }
            drain(pending, 0);
        }
        finishIteration();
    }
    state.SetBytesProcessed(state.iterations() * qint64(fileBytes));
}

void EncryptedBottomUp(benchmark::State& state)
{
    ensureApplication();
    const std::vector<Chunk>& chunks = fileChunks();
    for (auto _ : state) {
        {
            ContentAddressed::Store cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
            EncryptedContentAddressed::Store ecas(cas, encryption());
            const std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = ecas.writer();
            std::deque<QFuture<QByteArray>> pending;
            for (const Chunk& chunk : chunks) {
                pending.push_back(writer->asyncPut(chunk.plaintext, true));
                drain(pending, window);
            }
            drain(pending, 0);
        }
        finishIteration();
    }
    state.SetBytesProcessed(state.iterations() * qint64(fileBytes));
}

} // namespace

BENCHMARK(BufferRandom)->Name("Buffer/Random")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BufferRandom)->Name("Buffer/RandomForest")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BufferRandom)
    ->Name("Buffer/RandomForestPerChunk")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(CiphertextBottomUp)->Name("Ciphertext/BottomUp")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EncryptedBottomUp)->Name("Encrypted/BottomUp")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
