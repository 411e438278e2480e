// Drives metadata reconciliation runs with whatever a peer could answer: the
// input is a script of runs started, answers to the open calls (estimates
// with filters real, random or of the wrong size, listing pages and prefix
// answers of real, random and odd-sized keys, right or wrong hashes and
// domains, values right or wrong), error answers, dropped calls, cancelled
// runs and a downloader destroyed mid-run. Afterwards every open call is
// dropped until all runs have ended. Nothing may crash, hang or grow without
// bound; every run must end and be removed; no key the store took may be
// other than 32 bytes long. Bounds of an answer: a filter of at most 200000
// bytes, a page or prefix answer of at most 2000 keys (well within the keys
// of 6000 prefixes), each key 32 bytes unless drawn odd.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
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
#include <QFile>
#include <QJsonObject>
#include <QThreadPool>

#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

class PeerHub : public FuzzSupport::RecordingHub {
public:
    using RecordingHub::RecordingHub;
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Connected; }
};

struct World : FuzzSupport::MemoryProjectWorld<PeerHub> {
    std::vector<PeerKey> peers;
    // Values a peer may hold, under their content addresses.
    std::vector<QByteArray> values;
    std::vector<QByteArray> keys;

    World() : MemoryProjectWorld("metaReconciliation")
    {
        for (char seed : {'a', 'b'})
            peers.push_back(PeerKey(FuzzSupport::fixedKey(seed).publicKey()));
        for (int i = 0; i < 40; ++i) {
            values.push_back(QByteArray::number(i * 7919).repeated(1 + i % 5));
            keys.push_back(ContentAddressed::keyFor(values.back()));
        }
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

QByteArray answerHash(const FuzzSupport::RecordingHub::Sent& call, Script& script)
{
    const unsigned how = script.byte() % 8;
    if (how == 7)
        return script.bytes(script.byte() % 40);
    if (how == 6)
        return NetworkUuidHash::hash(FuzzSupport::worldDeviceKey().publicKey(), call.peer, world().descriptor->projectUuid());
    return NetworkUuidHash::hash(call.peer, FuzzSupport::worldDeviceKey().publicKey(), world().descriptor->projectUuid());
}

QString answerDomain(Script& script)
{
    return script.byte() % 8 == 7 ? QStringLiteral("content") : QStringLiteral("metadata");
}

// One key: a known one, random 32 bytes, or one of an odd length.
QByteArray someKey(Script& script)
{
    const unsigned how = script.byte();
    if (how % 4 != 3)
        return world().keys[how % world().keys.size()];
    if (how % 16 == 15)
        return script.bytes(script.byte() % 40);
    QByteArray key = script.bytes(32);
    key.append(QByteArray(32 - key.size(), '\x5a'));
    return key;
}

KeySet someKeys(Script& script, unsigned most)
{
    Set<Key> keys;
    const unsigned count = std::min(script.word() % 2048u, most);
    // A long page is made cheaply: the key given, then its successors.
    const QByteArray first = someKey(script);
    for (unsigned i = 0; i < count; ++i) {
        if (i < 16) {
            keys.insert(Key(someKey(script)));
        } else {
            QByteArray next = first;
            if (!next.isEmpty())
                next[next.size() - 1] = char(next.at(next.size() - 1) + char(i));
            if (next.size() >= 2)
                next[next.size() - 2] = char(next.at(next.size() - 2) + char(i >> 8));
            keys.insert(Key(next));
        }
    }
    return KeySet(keys);
}

QByteArray someFilter(Script& script, qint64 estimate)
{
    switch (script.byte() % 5) {
    case 0:
        return QByteArray();
    case 1: {
        // The filter a peer holding some known keys would send.
        const unsigned n = estimate >= 1 && estimate <= 10000 ? unsigned(estimate) : 1u;
        InvertibleBloomFilter filter(n);
        const unsigned count = script.byte() % 41;
        for (unsigned i = 0; i < count; ++i)
            filter.insert(quint64(Key::prefix(world().keys[script.byte() % world().keys.size()])));
        return filter.serialize();
    }
    case 2:
        return script.bytes(script.word() % 2048);
    case 3:
        return QByteArray(int(std::min(script.word() * 16u, 200000u)), '\0');
    default:
        return QByteArray(int(script.byte() % 64 * 16 + script.byte() % 16), '\1');
    }
}

qint64 someEstimate(Script& script)
{
    switch (script.byte() % 6) {
    case 0:
        return 0;
    case 1:
    case 2:
        return script.byte() % 64;
    case 3:
        return script.word();
    case 4:
        return -qint64(script.byte());
    default: {
        qint64 value = 0;
        for (int i = 0; i < 8; ++i)
            value = (value << 8) | script.byte();
        return value;
    }
    }
}

void answer(FuzzSupport::RecordingHub::Sent& call, Script& script)
{
    World& w = world();
    using RPC::Payload;
    QByteArray response;
    const unsigned how = script.byte();
    if (how % 16 == 15) {
        response = script.bytes(script.byte());
    } else if (call.procedureId == SynchronizationService::EstimateDifference::identifierBytes()) {
        // Read in this order, whatever order arguments are evaluated in.
        const qint64 estimate = someEstimate(script);
        const QByteArray hash = answerHash(call, script);
        const QByteArray filter = someFilter(script, estimate);
        const QString domain = answerDomain(script);
        response = Payload<EstimateDifferenceResult>::encode(EstimateDifferenceResult(hash, estimate, filter, domain));
    } else if (call.procedureId == SynchronizationService::ListKeys::identifierBytes()
               || call.procedureId == SynchronizationService::ListKeysByPrefix::identifierBytes()) {
        const QByteArray hash = answerHash(call, script);
        const KeySet keys = someKeys(script, 2000);
        const QString domain = answerDomain(script);
        response = Payload<ListKeysResult>::encode(ListKeysResult(hash, keys, domain));
    } else if (call.procedureId == SynchronizationService2::GetValue::identifierBytes()) {
        const QByteArray key = std::get<2>(Payload<GetValueRequest>::decode(call.payload));
        if (how % 4 == 3) {
            response = script.bytes(script.byte());
        } else {
            for (size_t i = 0; i < w.keys.size(); ++i)
                if (w.keys[i] == key)
                    response = w.values[i];
        }
    }
    std::unique_ptr<RPC::PromiseBase> promise = std::move(call.promise);
    promise->succeed(response);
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
    std::vector<QFuture<void>> runs;
    {
        ContentDownloader contentDownloader(w.hub);
        auto meta = std::make_unique<ProjectMetaDownloader>(w.hub, contentDownloader, *w.descriptor);
        for (int steps = 0; !script.atEnd() && steps < 300; ++steps) {
            const unsigned op = script.byte();
            switch (op % 8) {
            case 0:
                if (meta && runs.size() < 8)
                    runs.push_back(meta->download(w.peers[script.byte() % w.peers.size()]));
                break;
            case 1:
            case 2:
            case 3:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte()))
                    answer(*call, script);
                break;
            case 4:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte())) {
                    std::unique_ptr<RPC::PromiseBase> promise = std::move(call->promise);
                    promise->fail(RuntimeException(QStringLiteral("refused"), {}, HERE));
                }
                break;
            case 5:
                if (FuzzSupport::RecordingHub::Sent* call = world().hub.openCall(script.byte()))
                    call->promise.reset();
                break;
            case 6:
                if (!runs.empty())
                    runs[script.byte() % runs.size()].cancel();
                break;
            case 7:
                if (script.byte() % 8 == 7)
                    meta.reset();
                else
                    FuzzSupport::drainWorld();
                break;
            }
            QCoreApplication::processEvents();
        }

        // The peers stop answering: every open call is dropped until all
        // runs have ended.
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            check(!waited.hasExpired(60000), "runs did not end");
            contentDownloader.poke();
            FuzzSupport::drainWorld();
            bool open = false;
            for (auto& call : w.hub.sent)
                if (call.promise) {
                    call.promise.reset();
                    open = true;
                }
            bool running = false;
            for (const QFuture<void>& run : runs)
                running = running || !run.isFinished();
            if (!open && !running && contentDownloader.inFlightCount(ContentDownloader::Download) == 0
                && contentDownloader.inFlightCount(ContentDownloader::Store) == 0)
                break;
        }
        FuzzSupport::drainWorld();
        if (meta)
            check(meta->runCount() == 0, "a finished run was kept");
    }
    w.hub.clearSent();
    FuzzSupport::drainWorld();

    for (const QByteArray& key : w.descriptor->store()->metadata().ciphertext().reader().keys())
        check(key.size() == 32, "the store took a key that is not 32 bytes long");
    return 0;
}
