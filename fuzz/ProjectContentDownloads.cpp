// Drives a project's content downloader over trees a peer could have made
// up, with answers a peer could give. The input is a script: versions made
// of files whose content keys are real merkle keys or random 64-byte keys
// (keys of other lengths the model refuses), of random sizes, some sharing a
// content; heads
// handed to the downloader; answers to the open GetValue calls (the right
// ciphertext, random bytes, nothing), error answers and dropped calls;
// version key listings started and their DeltaIterate pages answered with
// random ids and key sets of random counts and lengths, endlessly; the
// downloader destroyed mid-run. Afterwards every open call is dropped until
// everything has ended. Nothing may crash, hang or grow without bound; every
// head future must end; no file entry may stay listed once its version has
// ended; a head may only succeed when every content its versions named with
// a real key is stored.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/KeysFileDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThreadPool>

#include <memory>
#include <vector>

namespace {

using FuzzSupport::check;
using ContentFuzzScript = FuzzSupport::Script;

class ContentFuzzNoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

const PrivateKey& contentFuzzDeviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('c');
    return key;
}

class ContentFuzzHub : public FuzzSupport::RecordingHub {
public:
    using RecordingHub::RecordingHub;
    // Every peer counts as connected though there is no connection, so calls are made and wait in
    // the hub's list for the script to answer.
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Connected; }
};

// One content chunk a peer may serve: its 64-byte key, ciphertext and size.
struct ContentFuzzChunk {
    // The first 32 bytes are what a GetValue call asks for, so answers are found by that half
    // alone. The size counts the plain bytes without the identifier put before them for
    // encryption.
    QByteArray key;
    QByteArray ciphertext;
    unsigned long long size;
};

// The project with its stores; made afresh now and then, so that the
// versions the inputs add do not pile up.
struct ContentFuzzWorld {
    // The order matters: the map takes the pool, the hub takes the map, and the descriptor further
    // down takes the hub, factory, settings, realms and event log. All of them have to be built
    // before it and outlive it.
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    ContentFuzzHub hub{contentFuzzDeviceKey(), map};
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}},
                         contentFuzzDeviceKey().publicKey(), std::make_shared<StoragePolicy>(0)};
    // A version can hold 39 files, well above this limit of 8, so that files have to wait for
    // their turn.
    Settings::FromMap settings{{{ProjectContentDownloader::maxFileDownloadsSetting(), 8}}};
    ContentFuzzNoRealms realms;
    PylvanEventLog eventLog;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::vector<PeerKey> peers;
    std::vector<ContentFuzzChunk> chunks;
    int inputs = 0;

    ContentFuzzWorld()
    {
        for (char seed : {'a', 'b', 'e'})
            peers.push_back(PeerKey(FuzzSupport::fixedKey(seed).publicKey()));
        renew();
    }

    void renew()
    {
        // The old project goes first, because the new one is given a directory of the same name.
        descriptor.reset();
        const QString root = FuzzFiles::freshDirectory("projectContentDownloads");
        QDir(root).mkpath("projects");
        descriptor = std::make_unique<ProjectDescriptor>(
            "fuzz", "", QDir(root).filePath("projects/p"), QDir(root).filePath("storeCleaner"), factory,
            QJsonObject{{"type", "Memory"}}, hub, QDir(QDir(root).filePath("projects")), settings, realms,
            StreamChunker::smallChunks(), std::nullopt, eventLog);
        // The chunks are encrypted with the encoder of the new project's store, so they are made
        // again along with it.
        const EncryptedContentAddressed::Encoder encoder = descriptor->store()->merkleBuffer().encoder();
        chunks.clear();
        for (int i = 0; i < 24; ++i) {
            // Gives 24 different contents of 1 to 49 bytes. For i = 8 the number 837832 is
            // repeated twice, which makes 12 bytes.
            const QByteArray bytes = QByteArray::number(i * 104729).repeated(1 + i % 7);
            const EncryptedContentAddressed::Encoder::Pair pair =
                encoder.encrypt(MerkleTree::contentIdentifier() + bytes);
            chunks.push_back({pair.keyFor(ContentAddressed::keyFor(pair.ciphertext())), pair.ciphertext(),
                              (unsigned long long)bytes.size()});
        }
    }
};

ContentFuzzWorld& contentFuzzWorld()
{
    static ContentFuzzWorld* instance = new ContentFuzzWorld();
    return *instance;
}

// A version whose tree holds the files the script makes up; the keys of its
// real contents are added to named.
ProjectVersionPtr contentFuzzVersion(ContentFuzzScript& script, std::vector<QByteArray>& named)
{
    ContentFuzzWorld& w = contentFuzzWorld();
    // A fixed time keeps the tree the same whenever an input is run again.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
    const unsigned count = script.byte() % 40;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned how = script.byte();
        QByteArray key;
        unsigned long long size = script.word();
        // Three of four values of how pick a real chunk, and 5 and 29 both pick chunk 5, so files
        // come to share a content. 15 gives a key of 0 to 79 bytes, and 7 a made-up key of full
        // length.
        if (how % 4 != 3) {
            const ContentFuzzChunk& chunk = w.chunks[how % w.chunks.size()];
            key = chunk.key;
            size = chunk.size;
            // Only real keys are noted, since nobody can serve a made-up one and the final check
            // asks for each noted content.
            named.push_back(key);
        } else if (how % 16 == 15) {
            key = script.bytes(script.byte() % 80);
        } else {
            key = script.bytes(64);
            // The script may run out and return fewer bytes. With 10 left, 54 bytes of filler
            // still make a key of full length.
            key.append(QByteArray(64 - key.size(), '\x33'));
        }
        // The index keeps names apart within a version, while how spreads them over three
        // directories: how = 29 with i = 4 gives "/2/f4".
        const QString name = QStringLiteral("/%1/f%2").arg(how % 3).arg(i);
        // The model refuses a non-empty file whose key is no merkle key.
        try {
            root->insertEntry(name, std::make_shared<File>(QStringLiteral("f%1").arg(i), when, size, key), when);
        } catch (const RuntimeException&) {
        }
    }
    const QSharedPointer<Project> project = w.descriptor->project();
    return project->updateVersionRootDir(project->headVersion(), root);
}

// Builds up to 1099 keys from a few script bytes, so that a small input can still make a large
// page.
Set<QByteArray> contentFuzzPage(ContentFuzzScript& script)
{
    Set<QByteArray> keys;
    const unsigned count = script.word() % 1100;
    const QByteArray first = script.bytes(32);
    const bool odd = script.byte() % 8 == 7;
    for (unsigned i = 0; i < count; ++i) {
        QByteArray key = first;
        // The filler guarantees 32 bytes, so the two writes below stay in range even when the
        // script is used up.
        key.append(QByteArray(32 - std::min(32, key.size()), '\x44'));
        // The index in the first two bytes makes each key different: i = 300 writes 0x2C and 0x01.
        // Without it the set would shrink to a single key.
        key[0] = char(i);
        key[1] = char(i >> 8);
        // One key in the middle becomes 31 bytes long among good ones, which the check of the
        // store's key lengths at the end relies on.
        if (odd && i == count / 2)
            key.chop(1);
        keys.insert(key);
    }
    return keys;
}

void contentFuzzAnswer(FuzzSupport::RecordingHub::Sent& call, ContentFuzzScript& script)
{
    ContentFuzzWorld& w = contentFuzzWorld();
    using RPC::Payload;
    QByteArray response;
    const unsigned how = script.byte();
    // One value in 16 answers any kind of call with raw bytes, before its procedure is looked at.
    if (how % 16 == 15) {
        response = script.bytes(script.byte());
    } else if (call.procedureId == SynchronizationService2::GetValue::identifierBytes()) {
        const QByteArray key = std::get<2>(Payload<GetValueRequest>::decode(call.payload));
        if (how % 4 == 3) {
            response = script.bytes(script.byte());
        } else {
            // When no chunk has the key, the response stays empty, which is the case of a peer
            // that answers with nothing.
            for (const ContentFuzzChunk& chunk : w.chunks)
                if (chunk.key.left(32) == key)
                    response = chunk.ciphertext;
        }
    } else if (call.procedureId == SynchronizationService::DeltaIterate::identifierBytes()) {
        // The fixed id makes it easy for page after page to carry the same one, while the others
        // are empty or up to 19 random bytes.
        const unsigned idHow = script.byte() % 4;
        const QByteArray id = idHow == 0 ? QByteArray() : idHow == 1 ? QByteArray("it") : script.bytes(script.byte() % 20);
        const Set<QByteArray> keys = script.byte() % 4 == 0 ? Set<QByteArray>() : contentFuzzPage(script);
        response = Payload<DeltaIteratorResult>::encode(DeltaIteratorResult(id, keys));
    }
    // The promise is moved out first, so the call already counts as closed and is not touched
    // again if succeeding leads to new calls.
    std::unique_ptr<RPC::PromiseBase> promise = std::move(call.promise);
    promise->succeed(response);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize([](const QString&) {});
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    // The application comes before the world, whose objects may need it, and is never deleted.
    new QCoreApplication(argc, argv);
    (void)contentFuzzWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ContentFuzzWorld& w = contentFuzzWorld();
    if (++w.inputs % 200 == 0) {
        // Work still queued for the old project has to run before renew() destroys it.
        FuzzSupport::drainWorld();
        w.renew();
    }
    ContentFuzzScript script(data, size);
    // Each head's future is kept with the real keys its version named. Both lists live outside the
    // block below because they are checked after the downloaders are gone.
    std::vector<std::pair<QFuture<void>, std::vector<QByteArray>>> heads;
    std::vector<QFuture<void>> listings;
    {
        // Declared first so that it is destroyed last: the project downloader uses it, and the key
        // listings in turn use the project downloader.
        ContentDownloader contentDownloader(w.hub);
        auto downloader = std::make_unique<ProjectContentDownloader>(w.hub, contentDownloader, *w.descriptor,
                                                                     w.settings);
        std::vector<std::unique_ptr<ProjectContentDownloader::KeysFileDownloader>> keyLists;
        for (int steps = 0; !script.atEnd() && steps < 300; ++steps) {
            const unsigned op = script.byte();
            switch (op % 9) {
            case 0:
                // Without a downloader this step reads no more of the script. The limit of six
                // keeps the work of one input small.
                if (downloader && heads.size() < 6) {
                    std::vector<QByteArray> named;
                    const ProjectVersionPtr version = contentFuzzVersion(script, named);
                    List<PeerKey> peers;
                    // Each peer is in or out by one bit, so the list may also be empty.
                    for (const PeerKey& peer : w.peers)
                        if (script.byte() % 2)
                            peers.append(peer);
                    try {
                        // If the call throws, nothing is recorded and there is no future to wait
                        // for.
                        heads.push_back({downloader->downloadHead(version, peers), named});
                    } catch (const RuntimeException&) {
                    }
                }
                break;
            case 1:
                if (downloader && keyLists.size() < 4) {
                    const ProjectVersionPtr version = w.descriptor->project()->headVersion();
                    keyLists.push_back(std::make_unique<ProjectContentDownloader::KeysFileDownloader>(
                        *downloader, version, List<PeerKey>(w.peers.begin(), w.peers.end())));
                    // The future is taken before the start, so a listing that ends at once is
                    // watched too.
                    listings.push_back(keyLists.back()->future());
                    keyLists.back()->start();
                }
                break;
            // Three of the nine steps answer a call, so that downloads get on faster than new ones
            // begin. With no open call the step does nothing.
            case 2:
            case 3:
            case 4:
                if (FuzzSupport::RecordingHub::Sent* call = contentFuzzWorld().hub.openCall(script.byte()))
                    contentFuzzAnswer(*call, script);
                break;
            case 5:
                if (FuzzSupport::RecordingHub::Sent* call = contentFuzzWorld().hub.openCall(script.byte())) {
                    std::unique_ptr<RPC::PromiseBase> promise = std::move(call->promise);
                    promise->fail(RuntimeException(QStringLiteral("refused"), {}, HERE));
                }
                break;
            case 6:
                if (FuzzSupport::RecordingHub::Sent* call = contentFuzzWorld().hub.openCall(script.byte()))
                    call->promise.reset();
                break;
            case 7:
                // Only one value in eight goes through with it, so many runs keep their
                // downloader. It does not come back, and the heads already started must end
                // without it.
                if (script.byte() % 8 == 7) {
                    keyLists.clear();
                    downloader.reset();
                }
                break;
            default:
                FuzzSupport::drainWorld();
                break;
            }
            // Handles what the step has queued before the next one, so that the script's order is
            // also the order of effects.
            QCoreApplication::processEvents();
        }

        // The peers stop answering: every open call is dropped until all
        // heads and listings have ended.
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            // Turns a download that hangs into a failure after a minute instead of an endless
            // loop.
            check(!waited.hasExpired(60000), "downloads did not end");
            contentDownloader.poke();
            FuzzSupport::drainWorld();
            // A dropped call can make the downloader ask the next peer, so a round that dropped
            // any is followed by another, even if all futures have ended.
            bool open = false;
            for (auto& call : w.hub.sent)
                if (call.promise) {
                    call.promise.reset();
                    open = true;
                }
            bool running = false;
            for (const auto& head : heads)
                running = running || !head.first.isFinished();
            for (const QFuture<void>& listing : listings)
                running = running || !listing.isFinished();
            if (!open && !running && contentDownloader.inFlightCount(ContentDownloader::Download) == 0
                && contentDownloader.inFlightCount(ContentDownloader::Store) == 0)
                break;
        }
        // The listings were given a reference to the downloader and so have to go before it.
        keyLists.clear();
        downloader.reset();
        FuzzSupport::drainWorld();
    }
    w.hub.clearSent();
    FuzzSupport::drainWorld();

    // Other kinds of entry may remain. This runs after the last drain, so that removals still
    // queued have been done.
    for (const DownloadInfoPtr& info : w.descriptor->downloads())
        check(info->type != DownloadInfo::FileDownload, "a file entry stayed listed after its version ended");
    const std::shared_ptr<EncryptedContentAddressed::StoreInterface> contents =
        w.descriptor->store()->content(false).plaintext();
    for (const auto& head : heads) {
        // A future that ended with an exception also counts as canceled in Qt, so only heads that
        // succeeded are held to their contents.
        if (head.first.isCanceled())
            continue;
        for (const QByteArray& key : head.second)
            check(contents->has(key), "a head succeeded with a content missing");
    }
    // Looks at all keys in the store, including any that came from listing pages or raw answers.
    for (const QByteArray& key : w.descriptor->store()->content(false).ciphertext().reader().keys())
        check(key.size() == 32, "the content store took a key that is not 32 bytes long");
    return 0;
}
