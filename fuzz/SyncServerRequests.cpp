// Decodes random requests of the six key-value procedures of the
// synchronization server ("ListKeys", "EstimateDifference",
// "ListKeysByPrefix", "GetValues", "GetValue", "DeltaIterate") and calls the
// server's operations with them, for a member and for an outsider of a
// project that holds metadata, content and a version with files.
//
// Input: byte 0 picks the procedure, byte 1 the remote and how the request
// is patched (the right network hash or uuid put in, a real estimator
// built, the iterator id of the previous answer reused), the rest is the
// request payload as the wire carries it. Nothing may crash or hang; the
// answers keep their bounds: at most 2000 keys a "ListKeys" page, 1024 a
// "DeltaIterate" page, 30 values a "GetValues" answer, no filter above
// 200000 bytes, and every value future finishes. The same payload also goes
// through the bounded reading of SyncRequestLimits: the project's name is
// read from a bounded prefix, and what decodes keeps every bound.
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Pylvan/Sync/SyncRequestLimits.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThreadPool>

#include <optional>
#include <type_traits>

namespace {

using FuzzSupport::check;

// Gives the project database a realm lookup that finds nothing for any peer.
class SyncServerFuzzRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

// The hub, the member's invitation and the server all use this one key, so they act as the same
// device.
const PrivateKey& syncServerFuzzDeviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('s');
    return key;
}

// The server under test with all it depends on, built once and shared by all inputs. Members are
// initialized in the order of declaration, which matters here: map takes pool, hub takes map and
// statistics takes settings. The three pointers are filled in the constructor body, when the rest
// exists.
struct SyncServerFuzzWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{syncServerFuzzDeviceKey(), map};
    Settings::FromMap settings{{{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    SyncServerFuzzRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<SynchronizationClient> client;
    std::unique_ptr<SynchronizationServer> server;
    ProjectDescriptor* project = nullptr;
    PeerKey member;
    PeerKey outsider;
    QByteArray versionId;
    // Carried from one input to the next, so what a "DeltaIterate" input does can depend on the
    // inputs run before it.
    QByteArray lastIteratorId;
    // Keys that are really in the metadata store, mixed into requests because random bytes would
    // hardly ever hit one.
    std::vector<QByteArray> metadataKeys;

    // Builds the world in steps that rely on each other: load the database, create the project,
    // admit the member, merge a version with files, fill the metadata store, then create client
    // and server. Each check stops the setup early, since a half-built project would make later
    // inputs meaningless.
    SyncServerFuzzWorld()
    {
        const QString dir = FuzzFiles::freshDirectory(QStringLiteral("syncServer"));
        database = std::make_unique<ProjectDatabase>(hub, eventLog, QDir(dir), settings, statistics, realms, nullptr);
        bool loaded = false;
        // Connected before load(), so that a signal sent during the call is not missed.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        FuzzSupport::pumpUntil([&loaded] { return loaded; }, 60000);
        check(loaded, "the projects did not load");
        project = &database->createProject(QStringLiteral("served"), QString(), QString(), std::nullopt, std::nullopt);
        const QSharedPointer<Project> loadedProject = project->project();
        check(bool(loadedProject), "the project did not load");

        const PrivateKey memberKey = FuzzSupport::fixedKey('m');
        member = PeerKey(memberKey.publicKey());
        outsider = PeerKey(FuzzSupport::fixedKey('o').publicKey());
        // The list is changed as a local object and takes effect only through the new version
        // merged below.
        AccessControl list = loadedProject->accessControl();
        // Admission takes two keys: the device key for the invitation and the member's own key for
        // accepting it. The outsider's key is in neither step.
        const AccessControlListMember invited = list.deviceInvitation(
            "user", "project", AccessControlListRole::Participant, memberKey.publicKey(), syncServerFuzzDeviceKey());
        check(list.merge(invited.accept(memberKey)), "the member was not admitted");
        // Merged before headVersion() is asked again for the version with files, so that one can
        // build on the member's admission.
        loadedProject->merge(loadedProject->updateVersionAccessControl(loadedProject->headVersion(), list));

        // Files for the version listing, values in both stores.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
        Merkle::Store merkle = project->store()->content(true).merkle();
        // Contents differ in bytes and length but are the same in every run: for i = 2, "15838" is
        // repeated 5 times, which gives 25 bytes.
        for (int i = 0; i < 40; ++i) {
            const QByteArray bytes = QByteArray::number(i * 7919).repeated(3 + i % 7);
            const QString name = QStringLiteral("f%1").arg(i);
            root->insertEntry("/" + name,
                              std::make_shared<File>(name, when, quint64(bytes.size()), merkle.put(bytes, StreamChunker(4096, 32768, 1))),
                              when);
        }
        // Waits for the commit before a version that names these files is created and merged.
        project->store()->content(false).ciphertext().writer().commit().waitForFinished();
        const ProjectVersionPtr version = loadedProject->updateVersionRootDir(loadedProject->headVersion(), root);
        check(bool(version), "no version with files");
        loadedProject->merge(version);
        versionId = version->versionId();
        ContentAddressed::Store metadata = project->store()->metadata().ciphertext();
        // For i = 3, "314187" is repeated 5 times, 30 bytes. Each put is waited for, so all are
        // done before the commit.
        for (int i = 0; i < 60; ++i)
            metadata.put(QByteArray::number(i * 104729).repeated(2 + i % 5), false).waitForFinished();
        metadata.writer().commit().waitForFinished();
        // Takes whatever keys the store lists, so the count need not be the 60 values put above.
        for (const QByteArray& key : metadata.reader().keys())
            metadataKeys.push_back(key);

        // The client comes first because the server is given a reference to it.
        client = std::make_unique<SynchronizationClient>(*database, hub, settings, eventLog);
        server = std::make_unique<SynchronizationServer>(syncServerFuzzDeviceKey(), *database, eventLog, statistics,
                                                         *client);
    }
};

// Built on the first call and never deleted, so no destructor of the world runs when the process
// exits.
SyncServerFuzzWorld& syncServerFuzzWorld()
{
    static SyncServerFuzzWorld* world = new SyncServerFuzzWorld();
    return *world;
}

// The request decoded from the payload; false when it does not decode.
template <typename Request>
bool syncServerFuzzDecode(const QByteArray& payload, Request* request)
{
    // If decoding throws, the assignment is not reached and the request keeps its former value;
    // the callers then give up on the input.
    try {
        *request = RPC::Payload<Request>::decode(payload);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// The bounded reading of the store procedures' requests: the project's name
// comes from a bounded prefix, and a request that decodes within the bounds
// keeps them and names the same project.
template <typename Request>
void syncServerFuzzBounds(const QByteArray& payload)
{
    // Only GetValueRequest is a tuple; its name is the first element, while the other requests
    // have uuidHash().
    constexpr bool tuple = std::is_same<Request, GetValueRequest>::value;
    const std::optional<QByteArray> name = SyncRequestLimits::projectName(payload, tuple);
    // Reading the name again from the cut payload must give the same answer, which shows that the
    // bytes behind the prefix had no part in it. A missing or empty name is not compared.
    if (name && !name->isEmpty())
        check(SyncRequestLimits::projectName(payload.left(SyncRequestLimits::maxProjectNamePrefix), tuple) == name,
              "the project's name was read past the bounded prefix");
    Request request;
    try {
        request = SyncRequestLimits::decode<Request>(payload);
    } catch (const Exception&) {
        // A refusal within the bounds is a proper answer and leaves nothing to compare.
        return;
    }
    check(payload.size() <= SyncRequestLimits::maxRequestBytes<Request>(), "a request above its size decoded");
    check(SyncRequestLimits::outOfBounds(request).isEmpty(), "a decoded argument is out of bounds");
    QByteArray decodedName;
    // Decided at compile time, because neither branch compiles for the other kind of request.
    if constexpr (tuple)
        decodedName = std::get<0>(request);
    else
        decodedName = request.uuidHash();
    // (A name that does not read decodes as the empty one.)
    check(name.has_value() && *name == decodedName, "the name read first is not the request's");
}

// The value future ends, with a result or a failure.
void syncServerFuzzAwait(const QFuture<QByteArray>& future, bool values)
{
    // Pumps events instead of blocking, so that work delivered through this thread's event loop
    // can still finish the future.
    FuzzSupport::pumpUntil([&future] { return future.isFinished(); }, 30000);
    check(future.isFinished(), "a value future did not finish");
    // A canceled future, which in Qt includes one that failed with an exception, has no result to
    // read. For "GetValue" the caller passes false, as its result is not decoded as a
    // GetValuesResult.
    if (!values || future.isCanceled())
        return;
    const GetValuesResult answer = RPC::Payload<GetValuesResult>::decode(future.result());
    check(answer.keyValueResultSet().keyValueResults().size() <= SynchronizationServer::maxGetValuesKeys,
          "more values than allowed");
}

// In flags, bit 0 picks the outsider, bit 1 puts in the right hash or uuid, bit 2 the metadata
// domain or the version id, and bit 3 real keys or the last iterator id. The upper four bits set
// the step through the keys or an index. So 0x1a is the member, with hash and real keys, at step 1
// + 1 = 2. A procedure ignores the bits it does not test.
void syncServerFuzzCall(unsigned procedure, unsigned flags, const QByteArray& payload)
{
    SyncServerFuzzWorld& w = syncServerFuzzWorld();
    SynchronizationServer& server = *w.server;
    const PeerKey remote = flags & 1 ? w.outsider : w.member;
    const bool patchHash = flags & 2;
    // Depends on the remote, so the outsider too gets the hash that belongs to its own key, and
    // being refused is not just a matter of a wrong hash.
    const QByteArray hash = NetworkUuidHash::hash(remote, server.ownKey(), w.project->projectUuid());
    try {
        // The remainder is 0 to 5, so the default case stands for 5 alone, "DeltaIterate".
        switch (procedure % 6) {
        case 0: {
            // The bounded reading sees the payload as it came; the patches below touch only the
            // separately decoded request. The other cases keep this order too.
            syncServerFuzzBounds<ListKeysRequest>(payload);
            ListKeysRequest request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            if (patchHash)
                request.uuidHash(hash);
            if (flags & 4)
                request.storageDomain(QStringLiteral("metadata"));
            const ListKeysResult result = server.listKeys(remote, request);
            check(result.keySet().keys().size() <= SynchronizationServer::listKeysPageSize, "page too long");
            break;
        }
        case 1: {
            syncServerFuzzBounds<EstimateDifferenceRequest>(payload);
            EstimateDifferenceRequest request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            if (patchHash)
                request.uuidHash(hash);
            if (flags & 4)
                request.storageDomain(QStringLiteral("metadata"));
            if (flags & 8) {
                // A real estimator over some of the keys and the payload's bytes.
                SetDifferenceEstimator estimator;
                // Only whole groups of 8 bytes are inserted: a payload of 20 bytes gives two, at 0
                // and 8, and its last 4 bytes are left out.
                for (int i = 0; i + 8 <= payload.size(); i += 8)
                    estimator.insert(payload.mid(i, 8));
                // The step runs from 1 to 16, so the upper bits decide how much of the store the
                // estimator shares with the server.
                for (std::size_t i = 0; i < w.metadataKeys.size(); i += 1 + (flags >> 4))
                    estimator.insert(w.metadataKeys[i]);
                request.differenceEstimator(estimator.serialize());
            }
            const EstimateDifferenceResult result = server.estimateDifference(remote, request);
            check(result.invertibleBloomFilter().size() <= SynchronizationServer::maxFilterBytes, "filter too large");
            break;
        }
        case 2: {
            syncServerFuzzBounds<ListKeysByPrefixRequest>(payload);
            ListKeysByPrefixRequest request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            if (patchHash)
                request.uuidHash(hash);
            if (flags & 4)
                request.storageDomain(QStringLiteral("metadata"));
            if (flags & 8) {
                // Starts from the decoded prefixes, so real and random ones are asked for
                // together.
                Set<qint64> prefixes = request.prefixes();
                for (std::size_t i = 0; i < w.metadataKeys.size(); i += 1 + (flags >> 4))
                    prefixes.insert(Key::prefix(w.metadataKeys[i]));
                request.prefixes(prefixes);
            }
            // The answer is not examined; the call only has to return or throw an Exception.
            server.listKeysByPrefix(remote, request);
            break;
        }
        case 3: {
            syncServerFuzzBounds<GetValuesRequest>(payload);
            GetValuesRequest request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            if (patchHash)
                request.uuidHash(hash);
            if (flags & 8) {
                Set<KeyOffset> offsets = request.keyOffsetSet().keyOffsets();
                // Stops at 30 offsets, and adds none if the payload already brought that many. The
                // cast to qint64 comes before the subtraction because flags is unsigned: 0x1a
                // gives 26 - 128 = -102 instead of wrapping round. With bit 3 set the offsets run
                // from -120 to 127.
                for (std::size_t i = 0; i < w.metadataKeys.size() && offsets.size() < 30; i += 1 + (flags >> 4))
                    offsets.insert(KeyOffset(w.metadataKeys[i], qint64(flags) - 128));
                request.keyOffsetSet(KeyOffsetSet(offsets));
            }
            syncServerFuzzAwait(server.getValues(remote, request), true);
            break;
        }
        case 4: {
            syncServerFuzzBounds<GetValueRequest>(payload);
            GetValueRequest request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            // This request carries the project's uuid itself, where the others carry a hash of it.
            if (patchHash)
                std::get<0>(request) = w.project->projectUuid();
            // The test for an empty list also keeps the modulo from dividing by zero. The upper
            // bits reach at most index 15.
            if ((flags & 8) && !w.metadataKeys.empty())
                std::get<2>(request) = w.metadataKeys[(flags >> 4) % w.metadataKeys.size()];
            syncServerFuzzAwait(server.getValue(remote, request), false);
            break;
        }
        default: {
            syncServerFuzzBounds<DeltaIterator>(payload);
            DeltaIterator request;
            if (!syncServerFuzzDecode(payload, &request))
                return;
            if (patchHash)
                request.uuidHash(hash);
            if (flags & 4)
                request.versionId(w.versionId);
            // Empty until an earlier answer has supplied an id.
            if (flags & 8)
                request.iteratorId(w.lastIteratorId);
            const DeltaIteratorResult result = server.deltaIterate(remote, request);
            check(result.keys().size() <= int(SynchronizationServer::deltaIteratePageSize), "page too long");
            // An answer without an id leaves the older one in place for later inputs.
            if (!result.iteratorId().isEmpty())
                w.lastIteratorId = result.iteratorId();
            break;
        }
        }
    } catch (const Exception&) {
        // A refusal: the remote gets its message.
    }
}

void syncServerFuzzSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QByteArray hash(32, 'h');
    // Each head is the procedure and the flags. The length 2 is given because the first head
    // starts with a zero byte, at which a plain C string would end. The two "DeltaIterate" seeds
    // differ in their patch: 0x06 puts in the version id, 0x0a the last iterator id.
    const QList<QPair<QByteArray, QByteArray>> seeds{
        {QByteArray("\x00\x06", 2),
         RPC::Payload<ListKeysRequest>::encode(ListKeysRequest(hash, Key(), QStringLiteral("metadata")))},
        {QByteArray("\x01\x0e", 2), RPC::Payload<EstimateDifferenceRequest>::encode(EstimateDifferenceRequest(
                                        hash, QByteArray(16, 'e'), QStringLiteral("metadata")))},
        {QByteArray("\x02\x0e", 2), RPC::Payload<ListKeysByPrefixRequest>::encode(ListKeysByPrefixRequest(
                                        hash, Set<qint64>{1, 2, -3}, QStringLiteral("metadata")))},
        {QByteArray("\x03\x1a", 2),
         RPC::Payload<GetValuesRequest>::encode(GetValuesRequest(
             hash, KeyOffsetSet(Set<KeyOffset>{KeyOffset(QByteArray(32, 'k'), 5)}), QStringLiteral("content")))},
        {QByteArray("\x04\x0a", 2),
         RPC::Payload<GetValueRequest>::encode(GetValueRequest(QByteArray(16, 'u'), 0, QByteArray(32, 'k')))},
        {QByteArray("\x05\x06", 2), RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                                        hash, QByteArray(), QStringLiteral("content"), QByteArray(), DeltaType::Diff))},
        {QByteArray("\x05\x0a", 2), RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                                        hash, QByteArray(), QStringLiteral("content"), QByteArray(), DeltaType::Full))},
    };
    int index = 0;
    for (const auto& [head, payload] : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(index++)), head + payload);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Comes first, so that a run that only writes seeds exits without building the world.
    FuzzFiles::initialize(&syncServerFuzzSeeds);
    // Static because QCoreApplication keeps a reference to argc and uses argv for as long as it
    // lives, which is beyond this function.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    // Created before the world, whose constructor already pumps events.
    new QCoreApplication(argc, argv);
    (void)syncServerFuzzWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both head bytes are needed; with exactly two the payload is empty.
    if (size < 2)
        return 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 2), int(size - 2));
    syncServerFuzzCall(data[0], data[1], payload);
    QCoreApplication::processEvents();
    // processEvents() does not carry out deleteLater() requests when no event loop is running, so
    // they are sent here; otherwise such objects would pile up from input to input.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
