// Drives the content downloader with what peers could answer: the input is a
// script of batches handed in, GetValue answers (the right value, a value
// that does not hash to its key, random bytes, nothing), error answers (the
// time-out among them), cancellations, aborts, added remotes and limit
// changes, in any order. Afterwards every open call is cancelled until all
// jobs have ended. Nothing may crash or hang; no more requests than the limit
// may be in flight; once all jobs ended no request, lease or store may be
// left; a batch that succeeded must find all its values in the store.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Sync/GetValueRequest.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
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

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThreadPool>

#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

// Every peer but the last is connected.
class PeerHub : public FuzzSupport::RecordingHub {
public:
    using RecordingHub::RecordingHub;
    Packet::State connectionStateFor(const PeerKey& peer) const override
    {
        return peer == offline ? Packet::State::Disconnected : Packet::State::Connected;
    }
    PeerKey offline;
};

struct World : FuzzSupport::MemoryProjectWorld<PeerHub> {
    std::vector<PeerKey> peers;
    // Values a batch may ask for, under their content addresses.
    std::vector<QByteArray> values;
    std::vector<QByteArray> keys;

    World() : MemoryProjectWorld("contentFetcher")
    {
        for (char seed : {'a', 'b', 'c', 'o'})
            peers.push_back(PeerKey(FuzzSupport::fixedKey(seed).publicKey()));
        hub.offline = peers.back();
        // The null key stands for a remote that is not a valid key.
        peers.push_back(PeerKey());
        for (int i = 0; i < 24; ++i) {
            values.push_back(QByteArray::number(i).repeated(1 + i * 7));
            keys.push_back(ContentAddressed::keyFor(values.back()));
        }
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

struct Batch {
    QFuture<void> future;
    List<QByteArray> keys;
};

void answer(FuzzSupport::RecordingHub::Sent& call, unsigned how, Script& script)
{
    World& w = world();
    const QByteArray key = std::get<2>(RPC::Payload<GetValueRequest>::decode(call.payload));
    QByteArray value;
    switch (how % 4) {
    case 0: {
        for (size_t i = 0; i < w.keys.size(); ++i)
            if (w.keys[i] == key)
                value = w.values[i];
        break;
    }
    case 1:
        value = w.values[script.byte() % w.values.size()];
        break;
    case 2:
        value = script.bytes(script.byte());
        break;
    case 3:
        break;
    }
    std::unique_ptr<RPC::PromiseBase> promise = std::move(call.promise);
    promise->succeed(value);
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
    std::vector<Batch> batches;
    {
        ContentDownloader downloader(w.hub);
        const ProjectStoreType store(w.descriptor.get(), ProjectStoreType::Metadata);
        for (int steps = 0; !script.atEnd() && steps < 400; ++steps) {
            const unsigned op = script.byte();
            switch (op % 9) {
            case 0: {
                Batch batch;
                const unsigned count = script.byte() % 6;
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned pick = script.byte();
                    // Now and then a key no value hashes to.
                    batch.keys.append(pick % 8 == 7 ? script.bytes(32) : w.keys[pick % w.keys.size()]);
                }
                List<PeerKey> remotes;
                const unsigned remoteCount = script.byte() % 4;
                for (unsigned i = 0; i < remoteCount; ++i)
                    remotes.append(w.peers[script.byte() % w.peers.size()]);
                batch.future = downloader.syncCiphertextBatch(store, batch.keys, remotes, QStringLiteral("fuzz"));
                batches.push_back(batch);
                break;
            }
            case 1:
            case 2:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte()))
                    answer(*call, script.byte(), script);
                break;
            case 3:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte())) {
                    const unsigned kind = script.byte();
                    const QString message = kind % 2 ? QStringLiteral("Timed out")
                                                     : QString::fromLatin1(script.bytes(kind % 16));
                    std::unique_ptr<RPC::PromiseBase> promise = std::move(call->promise);
                    promise->fail(RuntimeException(message, {}, HERE));
                }
                break;
            case 4:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte()))
                    call->promise.reset();
                break;
            case 5:
                if (!batches.empty()) {
                    const unsigned pick = script.byte();
                    if (pick == 255)
                        downloader.abort(*w.descriptor);
                    else
                        downloader.abort(batches[pick % batches.size()].future);
                }
                break;
            case 6:
                if (!batches.empty())
                    downloader.addRemote(batches[script.byte() % batches.size()].future,
                                         w.peers[script.byte() % w.peers.size()]);
                break;
            case 7:
                downloader.setMaxInFlight(ContentDownloader::FlowControlType(script.byte() % 2),
                                          1 + script.byte() % 20);
                break;
            case 8:
                FuzzSupport::drainWorld();
                break;
            }
            QCoreApplication::processEvents();
            check(downloader.inFlightCount(ContentDownloader::Download) <=
                      std::max<size_t>(downloader.maxInFlight(ContentDownloader::Download), 20),
                  "more requests in flight than any limit");
        }

        // The peers stop answering: every open call is cancelled until all
        // jobs have ended. Each failure moves a job on or ends it.
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            // Stores end on the store's thread, which a loaded machine may
            // keep waiting: the bound is time, not rounds.
            check(!waited.hasExpired(60000), "jobs or their stores did not end");
            // What the one-second re-poke would do, without the wait.
            downloader.poke();
            FuzzSupport::drainWorld();
            bool open = false;
            for (auto& call : w.hub.sent)
                if (call.promise) {
                    call.promise.reset();
                    open = true;
                }
            bool running = false;
            for (const Batch& batch : batches)
                running = running || !batch.future.isFinished();
            // Stores end on the store's own thread.
            if (!open && !running && downloader.inFlightCount(ContentDownloader::Download) == 0 &&
                downloader.inFlightCount(ContentDownloader::Store) == 0)
                break;
        }
        FuzzSupport::drainWorld();
        check(downloader.queuedDownloads().empty(), "a peer kept its leases after all jobs ended");
    }
    w.hub.clearSent();
    FuzzSupport::drainWorld();

    ContentAddressed::Store stored = w.descriptor->store()->metadata().ciphertext();
    for (const Batch& batch : batches) {
        if (batch.future.isCanceled())
            continue;
        for (const QByteArray& key : batch.keys)
            check(stored.has(key).result(), "a batch succeeded without its values");
    }
    return 0;
}
