// Hands what peers could send to ciphertext and plaintext batches over a
// project's memory stores, as the content downloader would: keys taken,
// values of random lengths (the right one, another batch value, random bytes,
// random bytes under their own hash, nothing) stored under wanted and
// unwanted keys, stores that end in any order, aborts. Each stored value is
// then reported to every batch of its store, as the downloader reports it.
// Nothing may crash or hang; a value that does not hash to its key is never
// stored; a batch that succeeded finds every one of its keys stored (the
// plaintext kind: in the merkle buffer).
#include "Pylvan/Download/BatchSyncCiphertext.h"
#include "Pylvan/Download/BatchSyncPlaintext.h"
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/MemoryProjectWorld.h"
#include "fuzz/Support/RecordingHub.h"
#include "tests/Pylvan/Download/Support/MerkleChunks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThreadPool>

#include <memory>
#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

struct World : FuzzSupport::MemoryProjectWorld<> {
    PeerKey peer{FuzzSupport::fixedKey('p').publicKey()};
    // Ciphertext values under their content addresses.
    std::vector<QByteArray> values;
    std::vector<QByteArray> keys;
    // Chunks of one small tree: two content chunks and the meta chunk over
    // them, and one chunk of its own.
    std::vector<MerkleChunks::Chunk> chunks;

    World() : MemoryProjectWorld("batchValues")
    {
        for (int i = 0; i < 16; ++i) {
            values.push_back(QByteArray::number(i).repeated(1 + i * 11));
            keys.push_back(ContentAddressed::keyFor(values.back()));
        }
        const EncryptedContentAddressed::Encoder encoder = descriptor->store()->merkleBuffer().encoder();
        const MerkleChunks::Chunk left = MerkleChunks::content(encoder, 1, 300);
        const MerkleChunks::Chunk right = MerkleChunks::content(encoder, 2, 200);
        chunks = {left, right, MerkleChunks::meta(encoder, {left, right}), MerkleChunks::content(encoder, 3, 50)};
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

struct Batch {
    std::unique_ptr<ContentSync> job;
    bool plaintext = false;
    List<QByteArray> keys;
    // Keys handed out by takeNext.
    List<QByteArray> taken;
};

// One store a batch started, not yet reported.
struct PendingStore {
    size_t batch;
    QByteArray key;
    QByteArray value;
    QFuture<void> future;
};

void pump()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// What the downloader does when a store ends: the job whose store failed
// fails, every unfinished batch of the store hears of a stored value.
void report(std::vector<Batch>& batches, const PendingStore& store)
{
    const bool stored = !store.future.isCanceled();
    if (!stored) {
        ContentSync& job = *batches[store.batch].job;
        if (!job.isFinished())
            job.processFailure(store.key, QStringLiteral("store failed"));
        return;
    }
    for (size_t b = 0; b < batches.size(); ++b) {
        ContentSync& job = *batches[b].job;
        if (job.isFinished() || batches[b].plaintext != batches[store.batch].plaintext)
            continue;
        try {
            job.valueStored(store.key, store.value, b == store.batch ? ContentSync::Self : ContentSync::Unrelated,
                            world().peer);
        } catch (const Exception& e) {
            if (!job.isFinished())
                job.processFailure(store.key, e.message());
        }
    }
}

// Reports the stores that ended; all of them when everything is to end.
void settle(std::vector<Batch>& batches, std::vector<PendingStore>& stores, bool all)
{
    QElapsedTimer waited;
    waited.start();
    do {
        pump();
        for (auto it = stores.begin(); it != stores.end();) {
            if (!it->future.isFinished()) {
                ++it;
                continue;
            }
            const PendingStore ended = *it;
            it = stores.erase(it);
            report(batches, ended);
        }
        if (all && !stores.empty()) {
            QThreadPool::globalInstance()->waitForDone(10);
            check(!waited.hasExpired(60000), "a store did not end");
        }
    } while (all && !stores.empty());
}

QByteArray pickKey(Script& script, const Batch& batch)
{
    World& w = world();
    const unsigned pick = script.byte();
    switch (pick % 5) {
    case 0:
    case 1:
        if (!batch.taken.isEmpty())
            return batch.taken.at(int(script.byte()) % batch.taken.size());
        break;
    case 2:
        if (!batch.keys.isEmpty())
            return batch.keys.at(int(script.byte()) % batch.keys.size()).left(batch.plaintext ? 32 : 64);
        break;
    case 3:
        return w.keys[script.byte() % w.keys.size()];
    }
    return script.bytes(script.byte() % 70);
}

QByteArray pickValue(Script& script, const Batch& batch, const QByteArray& key)
{
    World& w = world();
    switch (script.byte() % 6) {
    case 0:
        // The right value.
        for (size_t i = 0; i < w.keys.size(); ++i)
            if (w.keys[i] == key)
                return w.values[i];
        for (const MerkleChunks::Chunk& chunk : w.chunks)
            if (chunk.key.left(32) == key)
                return chunk.ciphertext;
        return QByteArray();
    case 1:
        return batch.plaintext ? w.chunks[script.byte() % w.chunks.size()].ciphertext
                               : w.values[script.byte() % w.values.size()];
    case 2:
        return script.bytes(script.word() % 5000);
    case 3:
        return QByteArray();
    default:
        return script.bytes(script.byte());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize([](const QString&) {});
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    Script script(data, size);
    ContentDownloader downloader(w.hub);
    const ProjectStoreType metadata(w.descriptor.get(), ProjectStoreType::Metadata);
    const ProjectStoreType content(w.descriptor.get(), ProjectStoreType::Content);
    std::vector<Batch> batches;
    std::vector<PendingStore> stores;

    for (int steps = 0; !script.atEnd() && steps < 300; ++steps) {
        const unsigned op = script.byte();
        switch (op % 7) {
        case 0:
        case 1: {
            Batch batch;
            batch.plaintext = op % 7 == 1;
            const unsigned count = script.byte() % 6;
            for (unsigned i = 0; i < count; ++i) {
                const unsigned pick = script.byte();
                if (pick % 8 == 7)
                    batch.keys.append(script.bytes(batch.plaintext ? 64 : 32));
                else if (batch.plaintext)
                    batch.keys.append(w.chunks[pick % w.chunks.size()].key);
                else
                    batch.keys.append(w.keys[pick % w.keys.size()]);
            }
            if (batch.plaintext)
                batch.job = std::make_unique<BatchSyncPlaintext>(content, batch.keys, List<PeerKey>{w.peer}, "fuzz");
            else
                batch.job = std::make_unique<BatchSyncCiphertext>(metadata, batch.keys, List<PeerKey>{w.peer}, "fuzz",
                                                                  downloader);
            batches.push_back(std::move(batch));
            break;
        }
        case 2:
            if (!batches.empty()) {
                Batch& batch = batches[script.byte() % batches.size()];
                const QByteArray key = batch.job->takeNext();
                if (!key.isEmpty())
                    batch.taken.append(key);
            }
            break;
        case 3:
        case 4:
            if (!batches.empty()) {
                const size_t index = script.byte() % batches.size();
                Batch& batch = batches[index];
                if (batch.job->isFinished())
                    break;
                const QByteArray key = pickKey(script, batch);
                const QByteArray value = pickValue(script, batch, key);
                try {
                    stores.push_back(PendingStore{index, key, value, batch.job->storeValue(key, value, w.peer)});
                } catch (const Exception& e) {
                    batch.job->processFailure(key, e.message());
                }
            }
            break;
        case 5:
            if (!batches.empty())
                batches[script.byte() % batches.size()].job->abort();
            break;
        case 6:
            settle(batches, stores, script.byte() % 4 == 0);
            break;
        }
        pump();
    }
    settle(batches, stores, true);

    // Commits of finished ciphertext batches end through the downloader.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool running = false;
        for (const Batch& batch : batches)
            running = running || (!batch.job->isFinished() && batch.job->future().progressValue() == 100 &&
                                  !batch.plaintext);
        if (!running)
            break;
        check(!waited.hasExpired(60000), "a commit did not end");
        QThreadPool::globalInstance()->waitForDone(10);
        pump();
    }

    ContentAddressed::Store stored = w.descriptor->store()->metadata().ciphertext();
    MerkleBuffer& buffer = w.descriptor->store()->merkleBuffer();
    for (const Batch& batch : batches) {
        const QFuture<void> future = batch.job->future();
        if (future.isFinished() && !future.isCanceled()) {
            for (const QByteArray& key : batch.keys)
                check(batch.plaintext ? buffer.has(key) : stored.has(key).result(),
                      "a batch succeeded without its values");
        }
    }
    // Whatever a batch stored is under its own address.
    for (const Batch& batch : batches) {
        if (batch.plaintext)
            continue;
        for (const QByteArray& key : batch.keys) {
            if (stored.has(key).result())
                check(ContentAddressed::keyFor(stored.get(key).result()) == key, "a value stored under another key");
        }
    }
    batches.clear();
    QThreadPool::globalInstance()->waitForDone();
    pump();
    return 0;
}
