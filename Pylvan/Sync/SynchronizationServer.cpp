/*
 * Answers the synchronization requests of peers: key listings, difference estimates, values,
 * version deltas, head states and invitations. expose() binds the procedures to the handlers;
 * those that read a store are put behind mayServe, then find the descriptor, require an active
 * project and check the remote's access again before reading. Value reads run on a small pool of
 * their own and come back as futures, while the key listings take their results at once. Delta
 * iteration keeps one lister per remote and project between calls, guarded by a mutex. An
 * invitation reply is merged into a copy of the access control first and into the head versions
 * last.
 */
#include "Pylvan/Sync/SynchronizationServer.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/NetworkTestHook.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/AsyncFetch.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/KeyLister.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/MemberRequestHandler.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/PylvanEventLog.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"

#include <QMetaType>
#include <QMutexLocker>
#include <QtConcurrent>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The key listing procedures accept the metadata domain alone. getValues accepts both domains and
// reads an empty one as content.
const QString syncServerMetadataDomain = QStringLiteral("metadata");
const QString syncServerContentDomain = QStringLiteral("content");

// The project's store, which a loaded project always has.
std::shared_ptr<ProjectStore> syncServerStoreOf(const ProjectDescriptor& descriptor)
{
    // Callers use the returned pointer without a check of their own, so a missing store has to end
    // in the exception here.
    std::shared_ptr<ProjectStore> store = descriptor.store();
    if (!store)
        throw RuntimeException(QStringLiteral("Can't get a pointer to the ProjectStore"), {}, HERE);
    return store;
}

// The first 8 base64url characters of the project uuid.
QString syncServerProjectTag(const QByteArray& uuid)
{
    // Eight base64url characters carry 48 bits, so the tag shows the first 6 bytes of the uuid:
    // enough to tell projects apart in a log line, not to identify one for certain.
    return toBase64Url(uuid).left(8);
}

// The exception's event with one more frame in front, as an error of the
// default category.
void syncServerRecordError(PylvanEventLog& eventLog, const Exception& e, const QString& frame,
                           const EventLog::SourceCodeLocation& location)
{
    EventLog::Event event = e.event();
    event.insertFrame(EventLog::Frame(frame, {}, location));
    eventLog.addError(event);
}

// A failure that names the remote by its tag.
RuntimeException syncServerRemoteFailure(const QString& message, const PeerKey& remote,
                                         const EventLog::SourceCodeLocation& location)
{
    return RuntimeException(message, {{QStringLiteral("remote"), remote.toTag()}}, location);
}

} // namespace

namespace {

// The reads of one value request, made on the pool: the values of the reads
// that ended at once (every read of a store on this device), the keys whose
// read failed, and the reads still running (those of a remote store), which
// the server's thread watches.
struct ValueReads {
    std::vector<std::pair<KeyOffset, QByteArray>> values;
    std::vector<QByteArray> failed;
    std::vector<std::pair<KeyOffset, QFuture<QByteArray>>> running;
};

// Threads that read values at once: enough to keep a few peers' requests
// apart without taking the cores the checks of downloads run on.
constexpr int valueReadThreads = 4;

// Sorts each key offset into one of the three lists, so the caller can account for every key it
// waits for. A failure costs its own key and the loop goes on with the next.
ValueReads readValues(const ContentAddressed::Store& store, const std::vector<KeyOffset>& keyOffsets)
{
    ValueReads reads;
    reads.values.reserve(keyOffsets.size());
    for (const KeyOffset& keyOffset : keyOffsets) {
        QFuture<QByteArray> read;
        try {
            read = store.get(keyOffset.key());
        } catch (...) {
            reads.failed.push_back(keyOffset.key());
            continue;
        }
        // Asked before anything touches the result, because result() blocks on a read that is
        // still running. With four pool threads, four slow reads would otherwise hold up the
        // values of every other request.
        if (!read.isFinished()) {
            reads.running.emplace_back(keyOffset, std::move(read));
            continue;
        }
        // A finished future may hold no result, and result() must not be called on it then. A
        // canceled read counts as failed even if it left a result.
        if (read.isCanceled() || read.resultCount() == 0) {
            reads.failed.push_back(keyOffset.key());
            continue;
        }
        try {
            // result() rethrows an exception stored in the future, so this call needs its own try
            // even though the read has ended.
            reads.values.emplace_back(keyOffset, read.result());
        } catch (...) {
            reads.failed.push_back(keyOffset.key());
        }
    }
    return reads;
}

} // namespace

SynchronizationServer::SynchronizationServer(const PrivateKey& privateKey, ProjectDatabase& projectDatabase,
                                             PylvanEventLog& eventLog, StatisticsCollector& statistics,
                                             SynchronizationClient& client, QObject* parent)
    : RPC::Server(parent)
    , _privateKey(privateKey)
    , _ownKey(privateKey.publicKey())
    , _projectDatabase(projectDatabase)
    , _eventLog(eventLog)
    , _statistics(statistics)
    , _client(client)
    , _watchers(this)
{
    qRegisterMetaType<Set<QByteArray>>("Set<QByteArray>");
    // Reads beyond this many wait in the pool's queue. The pool is separate from the one the RPC
    // map hands to the listing procedures, so value reads and listings do not take threads from
    // each other.
    _valueReads.setMaxThreadCount(valueReadThreads);
    _valueReads.setObjectName(QStringLiteral("Value reads"));
}

// Destroying the value pool waits for the tasks already running on it, so this can block until
// those reads return.
SynchronizationServer::~SynchronizationServer() = default;

// A null project is a caller's mistake and throws, rather than reading as "not a member". Handlers
// therefore test the result of activeProject before they call this.
bool SynchronizationServer::remoteIsInProject(const PeerKey& remote, const QSharedPointer<Project>& project) const
{
    if (!project)
        throw RuntimeException(QStringLiteral("nullptr project argument"), {}, HERE);
    return project->accessControl().maySync(remote);
}

ProjectDescriptor* SynchronizationServer::descriptorFor(const PeerKey& remote, const QByteArray& uuidHash) const
{
    return _projectDatabase.projectDescriptorByNetworkHash(remote, _ownKey, uuidHash);
}

// Folds "not in the Active state" into a null pointer, so callers need one null check for both
// that and a descriptor without a loaded project.
QSharedPointer<Project> SynchronizationServer::activeProject(const ProjectDescriptor& descriptor)
{
    if (descriptor.state() != ProjectDescriptor::Active)
        return QSharedPointer<Project>();
    return descriptor.project();
}

// Decides from the project's name alone, before the rest of a request is decoded. The name is the
// plain project uuid when byUuid is set, otherwise the network hash, which is resolved with both
// peers' keys. An unknown project, an inactive one and a remote without access all give false. The
// handlers repeat these checks, since the project's state can change between this call and theirs.
bool SynchronizationServer::mayServe(const PeerKey& remote, const QByteArray& name, bool byUuid) const
{
    // SyncRequestLimits::projectName gives the empty name for one that is too long or does not
    // read, so this refuses such requests without a look-up.
    if (name.isEmpty())
        return false;
    const ProjectDescriptor* descriptor =
        byUuid ? _projectDatabase.projectDescriptorByUuid(name) : descriptorFor(remote, name);
    if (!descriptor)
        return false;
    const QSharedPointer<Project> project = activeProject(*descriptor);
    return project && project->accessControl().maySync(remote);
}

// A name the collector does not know is skipped, so a missing statistic never makes a request
// fail.
void SynchronizationServer::countStatistic(const QString& name)
{
    if (auto* statistic = _statistics.getStatisticByName<StatisticsCollector::IntegerStatistic>(name))
        statistic->addValue(1);
}

// Gives one page of metadata keys. Refusals return an empty result instead of throwing, so the
// remote sees the same answer for an unknown project, an inactive one and missing access; the
// difference shows in the local log and, for two of them, in the statistics.
ListKeysResult SynchronizationServer::listKeys(const PeerKey& remote, const ListKeysRequest& request)
{
    ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        LOG_WARNING("Could not find project with this hashed project uuid.");
        countStatistic(QStringLiteral("syncserver.listkeys.projecthash.mismatch"));
        return ListKeysResult();
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project) {
        LOG_NOTICE("List keys request on a project that is not in the 'Active' state.");
        return ListKeysResult();
    }
    if (!remoteIsInProject(remote, project)) {
        LOG_ERROR("{remote} is not in project", remote);
        countStatistic(QStringLiteral("syncserver.listkeys.remote.not.in.project"));
        return ListKeysResult();
    }
    if (request.storageDomain() != syncServerMetadataDomain) {
        LOG_ERROR("Invalid storage domain.", remote);
        return ListKeysResult();
    }
    const ContentAddressed::Reader reader = syncServerStoreOf(*descriptor)->metadata().ciphertext().reader();
    // The key in the request is where the page starts, and listKeysPageSize bounds its length. No
    // place is kept here between calls: the remote carries it in the key it sends, with an empty
    // key for the first page. result() blocks until the page is read, which is why expose() runs
    // this on the pool.
    const List<QByteArray> keys = reader.nextKeys(request.key().key(), listKeysPageSize).result();
    Set<Key> keySet;
    keySet.reserve(keys.size());
    for (const QByteArray& key : keys)
        keySet.insert(Key(key));
    // The hash is computed anew with this device's key first and the remote's second, so the
    // answer carries the hash for this direction rather than an echo of the one received.
    return ListKeysResult(NetworkUuidHash::hash(_ownKey, remote, descriptor->projectUuid()), KeySet(keySet),
                          request.storageDomain());
}

// Compares the remote's estimator with the one the store keeps and answers with the estimated
// number of differing keys, plus a filter when invertibleBloomFilterFor gives one. Unlike
// listKeys, refusals throw here: an empty result would carry an estimate the remote could take for
// a real one.
EstimateDifferenceResult SynchronizationServer::estimateDifference(const PeerKey& remote,
                                                                   const EstimateDifferenceRequest& request)
{
    ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        countStatistic(QStringLiteral("syncserver.estimatedifference.projecthash.mismatch"));
        throw RuntimeException(
            QStringLiteral("Received an estimateDifference RPC from remote but the project is unknown to us."), {},
            HERE);
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project)
        throw RuntimeException(
            QStringLiteral("Received an estimateDifference RPC for a project that is not in the Active state."), {},
            HERE);
    EstimateDifferenceResult result;
    result.uuidHash(NetworkUuidHash::hash(_ownKey, remote, descriptor->projectUuid()));
    result.storageDomain(request.storageDomain());

    if (!remoteIsInProject(remote, project)) {
        countStatistic(QStringLiteral("syncserver.estimatedifference.remote.not.in.project"));
        throw RuntimeException(QStringLiteral("Remote is not in project"), {}, HERE);
    }
    // The estimator comes from the remote, so it must deserialize before estimate() may use it.
    SetDifferenceEstimator theirs;
    if (!theirs.deserialize(request.differenceEstimator()))
        throw RuntimeException(QStringLiteral("Could not read difference estimator."), {}, HERE);
    if (request.storageDomain() != syncServerMetadataDomain)
        throw RuntimeException(QStringLiteral("Invalid storage domain."), {}, HERE);

    const ContentAddressed::Reader reader = syncServerStoreOf(*descriptor)->metadata().ciphertext().reader();
    const long long count = reader.keyCount().result();
    // Above this size the store's whole key count is sent as the difference and no filter is
    // built. With a count one above the limit, that count itself is the answer, whatever the
    // remote already holds.
    if (count > maxEstimatedStoreKeys) {
        result.estimatedDifference(count);
        return result;
    }
    // The estimator over the prefix of every key, as the store keeps it.
    const SetDifferenceEstimator ours = reader.differenceEstimator();
    const quint32 estimate = quint32(theirs.estimate(ours));
    result.estimatedDifference(qint64(estimate));
    // No value leaves the filter field at its default; an empty array is still a value and is set
    // as such.
    if (const std::optional<QByteArray> filter = invertibleBloomFilterFor(estimate, reader))
        result.invertibleBloomFilter(*filter);
    return result;
}

// Builds the filter that lets the remote work out the differing key prefixes. It returns nothing
// when no filter is tried (an estimate of zero or above maxFilterEstimate), an empty array when
// one was built but is too large to send, and the serialized filter otherwise. An estimate equal
// to maxFilterEstimate still gets one.
std::optional<QByteArray> SynchronizationServer::invertibleBloomFilterFor(quint32 estimate,
                                                                          const ContentAddressed::Reader& reader)
{
    const qint64 estimatedDifference = estimate;
    if (estimate == 0)
        return std::nullopt;
    if (estimate > maxFilterEstimate) {
        LOG_VERBOSE("Difference is larger than 10000, not trying IBF", estimatedDifference);
        return std::nullopt;
    }
    if (estimate > largeFilterEstimate)
        LOG_VERBOSE("Difference is larger than 2000, IBF will get large", estimatedDifference);
    // From the store's summary of its keys, without reading them.
    const QByteArray ibfb = reader.prefixFilter(estimate).serialize();
    // The size is known only after serializing, because the estimate sets the filter's size only
    // indirectly. A filter of exactly maxFilterBytes is still sent.
    if (ibfb.size() > maxFilterBytes) {
        LOG_WARNING("Invertible bloom filter is very large, not transmitting", ibfb.size());
        return QByteArray();
    }
    return ibfb;
}

// Looks up the metadata keys that start with the given 64-bit prefixes. An unknown or inactive
// project gets a wholly empty result; the later refusals return one that already carries the
// project's hash but no keys.
ListKeysResult SynchronizationServer::listKeysByPrefix(const PeerKey& remote, const ListKeysByPrefixRequest& request)
{
    ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        countStatistic(QStringLiteral("syncserver.listkeysbyprefix.projecthash.mismatch"));
        LOG_WARNING("Received an listKeysByPrefix RPC from remote but the project is unknown to us.", remote);
        return ListKeysResult();
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project) {
        LOG_NOTICE("Received an listKeysByPrefix RPC for a project that is not 'Active'.", remote);
        return ListKeysResult();
    }
    ListKeysResult result;
    result.uuidHash(NetworkUuidHash::hash(_ownKey, remote, descriptor->projectUuid()));
    if (!remoteIsInProject(remote, project)) {
        LOG_ERROR("{remote} is not in project", remote);
        countStatistic(QStringLiteral("syncserver.listkeysbyprefix.remote.not.in.project"));
        return result;
    }
    static_assert(maxRequestedPrefixes == 6000, "the logged condition names the bound");
    // Logged, then served all the same.
    INVARIANT_FAILED(request.prefixes().size() > 6000);
    if (request.storageDomain() != syncServerMetadataDomain) {
        LOG_ERROR("Invalid storage domain.", remote);
        return result;
    }
    const Set<qint64>& prefixes = request.prefixes();
    const ContentAddressed::Reader reader = syncServerStoreOf(*descriptor)->metadata().ciphertext().reader();
    Set<Key> keys;
    if (!prefixes.isEmpty()) {
        // A look-up per prefix the store holds, not a scan of every key.
        std::vector<std::uint64_t> wanted;
        wanted.reserve(std::size_t(prefixes.size()));
        // Prefixes arrive signed and are looked up unsigned. The conversion has to come before the
        // sort: -1 becomes 18446744073709551615 and belongs last, while sorted as a signed number
        // it would come first.
        for (const qint64 prefix : prefixes)
            wanted.push_back(std::uint64_t(prefix));
        std::sort(wanted.begin(), wanted.end());
        for (const QByteArray& key : reader.keysWithPrefixes(wanted))
            keys.insert(Key(key));
    }
    // A shortfall is logged and nothing more; the remote gets the keys that were found. A prefix
    // can be missing because the store lacks that key by now.
    if (keys.size() < prefixes.size())
        LOG_WARNING("Not all keys client requested could be found");
    result.keySet(KeySet(keys));
    result.storageDomain(request.storageDomain());
    return result;
}

// Checks the request, starts the reads on the value pool and returns a future that completes once
// each distinct key has been received or has failed. Refusals throw before any read starts. The
// hash and the storage domain are set on the result before AsyncFetch takes it, as the later steps
// add values and failures only.
QFuture<QByteArray> SynchronizationServer::getValues(const PeerKey& remote, const GetValuesRequest& request)
{
    ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        LOG_WARNING("Could not find project with this hashed project uuid.");
        countStatistic(QStringLiteral("syncserver.getvalues.projecthash.mismatch"));
        throw RuntimeException(QStringLiteral("Could not find project with this hashed project uuid."), {}, HERE);
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project)
        throw RuntimeException(QStringLiteral("Project isn't active"), {}, HERE);
    GetValuesResult result;
    result.uuidHash(NetworkUuidHash::hash(_ownKey, remote, descriptor->projectUuid()));
    if (!remoteIsInProject(remote, project)) {
        LOG_ERROR("{remote} is not in project", remote);
        countStatistic(QStringLiteral("syncserver.getvalues.remote.not.in.project"));
        throw RuntimeException(QStringLiteral("Remote is not in project"), {}, HERE);
    }
    const Set<KeyOffset> keyOffsets = request.keyOffsetSet().keyOffsets();
    // Checked before the store is touched. Exactly maxGetValuesKeys offsets are accepted; one more
    // refuses the whole request instead of cutting it short.
    if (keyOffsets.size() > maxGetValuesKeys) {
        LOG_ERROR("Client is asking for too many keys, reduce batch size.", remote);
        throw RuntimeException(QStringLiteral("Client is asking for too many keys, reduce batch size."), {}, HERE);
    }
    QString storageDomain = request.storageDomain();
    // The default is written back into the local name, so the answer names the domain that was
    // really read, not the empty one that was asked for.
    if (storageDomain.isEmpty())
        storageDomain = syncServerContentDomain;
    if (storageDomain != syncServerMetadataDomain && storageDomain != syncServerContentDomain) {
        LOG_ERROR("Invalid storage domain.", remote, storageDomain);
        throw RuntimeException(QStringLiteral("Invalid storage domain"), {}, HERE);
    }
    result.storageDomain(storageDomain);
    const std::shared_ptr<ProjectStore> projectStore = syncServerStoreOf(*descriptor);
    const ContentAddressed::Store store = storageDomain == syncServerMetadataDomain
                                              ? projectStore->metadata().ciphertext()
                                              : projectStore->content(false).ciphertext();

    // Collects keys rather than key offsets: offsets that share a key make one entry. The fetch
    // made from this set is shared by the callbacks below, and the last of them to go releases it.
    Set<QByteArray> pending;
    for (const KeyOffset& keyOffset : keyOffsets)
        pending.insert(keyOffset.key());
    // Without key offsets the answer is complete at once.
    const auto fetch = std::make_shared<AsyncFetch>(result, pending);
    if (fetch->isFinished())
        return fetch->future();
    // The task outlives this call, so it gets copies of its own. It also holds projectStore, which
    // it does not read, to keep the project's store alive while readValues works.
    const std::vector<KeyOffset> toRead(keyOffsets.begin(), keyOffsets.end());
    // The reads run on the pool together; the answer is put together here.
    _watchers.watch(
        QtConcurrent::run(&_valueReads, [store, toRead, projectStore] { return readValues(store, toRead); }),
        [this, fetch](const ValueReads& reads) {
            for (const auto& [keyOffset, value] : reads.values)
                fetch->received(keyOffset, value);
            for (const QByteArray& key : reads.failed)
                fetch->failed(key);
            // These reads outlast the callback, while the reads structure does not. The key and
            // the offset are therefore copied into the inner callbacks, and each read then settles
            // its own key whenever it ends.
            for (const auto& [keyOffset, read] : reads.running) {
                const QByteArray key = keyOffset.key();
                _watchers.watch(
                    read, [fetch, keyOffset = keyOffset](const QByteArray& value) { fetch->received(keyOffset, value); },
                    [fetch, key]() { fetch->failed(key); });
            }
        },
        [fetch, toRead]() {
            // Runs when the pool task as a whole fails and there are no lists to go by. Each key
            // is marked failed, since the fetch would otherwise wait for keys that nobody reads
            // any more.
            for (const KeyOffset& keyOffset : toRead)
                fetch->failed(keyOffset.key());
        });
    return fetch->future();
}

// Reads a single value for a request that is a plain tuple: the project uuid, a number for the
// domain, and the key. The project is found by its uuid rather than by the network hash, which is
// why expose() registers this procedure with member(true).
QFuture<QByteArray> SynchronizationServer::getValue(const PeerKey& remote, const GetValueRequest& request)
{
    if (NetworkTestHook::leavesValuesUnanswered())
        return NetworkTestHook::unansweredValue();
    ProjectDescriptor* descriptor = _projectDatabase.projectDescriptorByUuid(std::get<0>(request));
    if (!descriptor) {
        LOG_WARNING("Could not find project with this hashed project uuid.");
        countStatistic(QStringLiteral("syncserver.getvalues.projecthash.mismatch"));
        throw RuntimeException(remote.toTag() + QStringLiteral(" project is not active"), {}, HERE);
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project)
        throw RuntimeException(QStringLiteral("Project is not active"), {}, HERE);
    if (!remoteIsInProject(remote, project)) {
        LOG_ERROR("{remote} is not in project", remote);
        countStatistic(QStringLiteral("syncserver.getvalues.remote.not.in.project"));
        throw RuntimeException(QStringLiteral("Client is not in project"), {}, HERE);
    }
    // Zero in the tuple's second element selects metadata; any other number reads content.
    const std::shared_ptr<ProjectStore> projectStore = syncServerStoreOf(*descriptor);
    const ContentAddressed::Store store =
        std::get<1>(request) == 0 ? projectStore->metadata().ciphertext() : projectStore->content(false).ciphertext();
    // Copied out because the request is a reference and the pool task may run after this call has
    // returned.
    const QByteArray key = std::get<2>(request);
    // The read runs on the pool, which also gives the answer of a read that
    // ends at once (every read of a store on this device); a remote store's
    // read goes on from there and is watched here. The answer fails with the
    // read's own exception.
    const Promise<QByteArray> answer;
    // Through QtConcurrent, as every task on this pool: its hand-over to the
    // pool thread is one the thread sanitizer's Qt layer sees.
    QtConcurrent::run(&_valueReads, [this, store, key, projectStore, answer] {
        QFuture<QByteArray> read;
        try {
            read = store.get(key);
        } catch (const Exception& e) {
            answer.setException(e);
            return;
        }
        if (!read.isFinished()) {
            // The watchers belong to the server, so the watching is set up by a queued call on its
            // thread, not on this pool thread. The future and the promise travel in the lambda as
            // copies that share their state, so the pool thread is free at once.
            QMetaObject::invokeMethod(
                this,
                [this, read, answer] {
                    _watchers.watch(
                        read, [answer](const QByteArray& value) { answer.setResult(value); }, answer);
                },
                Qt::QueuedConnection);
            return;
        }
        try {
            // A read that failed shows up as canceled without a result, and waitForFinished()
            // rethrows the exception it stored. If it was canceled without one, the call returns
            // and the next check reports "Canceled".
            if (read.isCanceled() && read.resultCount() == 0)
                read.waitForFinished(); // throws the read's exception, if it has one
            if (read.resultCount() == 0)
                throw RuntimeException(QStringLiteral("Canceled"), {}, HERE);
            answer.setResult(read.result());
        } catch (const Exception& e) {
            answer.setException(e);
        } catch (...) {
            // Without this branch such an exception would end in the future that QtConcurrent::run
            // returns, which is dropped here, and the remote's answer would stay open.
            answer.setException(RuntimeException(QStringLiteral("Could not read the value"), {}, HERE));
        }
    });
    return answer.future();
}

// Pages through the keys of one project version. A request with a version id and no iterator id
// starts a listing and gets an iterator id with the first page; sending that id back gets the next
// page. An id that does not match restarts the stored version and returns its first page under the
// new lister's id. Refusals give an empty result.
DeltaIteratorResult SynchronizationServer::deltaIterate(const PeerKey& remote, const DeltaIterator& request)
{
    ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        LOG_WARNING("Received a deltaIterate RPC from remote but the project is unknown to us.", remote);
        return DeltaIteratorResult();
    }
    const QSharedPointer<Project> project = activeProject(*descriptor);
    if (!project)
        return DeltaIteratorResult();
    if (!remoteIsInProject(remote, project)) {
        LOG_ERROR("{remote} is not in project", remote);
        countStatistic(QStringLiteral("syncserver.deltaiterate.remote.not.in.project"));
        return DeltaIteratorResult();
    }
    // Only for members: a refusal takes no lock that a listing holds.
    cleanupIterators();
    // One lister per remote and project: different peers can list the same project side by side,
    // but a peer that starts a second listing of a project replaces its first.
    const KeyListerKey listerKey(remote, descriptor->projectUuid());

    if (!request.iteratorId().isEmpty()) {
        // Held until the page has been read, because another call's cleanupIterators could
        // otherwise erase the lister in use. Listings of all peers therefore take turns.
        QMutexLocker lock(&_keyListersMutex);
        auto lister = _keyListers.find(listerKey);
        if (lister == _keyListers.end()) {
            LOG_ERROR("{remote} is asking for non-existing iterator", remote, toBase64Url(project->uuid()).mid(0,8));
            return DeltaIteratorResult();
        }
        if (lister->second.id() != request.iteratorId()) {
            // The remote lost its place: the same version again, from the
            // start, under a new id.
            const QByteArray versionId = lister->second.versionId();
            _keyListers.erase(lister);
            const std::shared_ptr<ProjectStore> store = descriptor->store();
            if (!store) {
                LOG_ERROR("Can't get a pointer to the ProjectStore, returning empty DeltaIteratorResult.");
                return DeltaIteratorResult();
            }
            lister = _keyListers.emplace(listerKey, KeyLister(store, versionId)).first;
        }
        try {
            // Each call moves the lister forward by at most deltaIteratePageSize keys. If it
            // throws, the lister stays in the map, unlike in the first request below.
            const Set<QByteArray> keys = lister->second.nextKeys(deltaIteratePageSize);
            return DeltaIteratorResult(lister->second.id(), keys);
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed getting keys from project for {remote} ", remote, e.message());
            return DeltaIteratorResult();
        }
    }

    if (request.versionId().isEmpty()) {
        LOG_ERROR("{remote} is asking for empty version id", remote);
        return DeltaIteratorResult();
    }
    // The version is looked up before the lock is taken and before the old lister is dropped, so a
    // request for an unknown version leaves a running listing as it was.
    try {
        if (!project->getVersionById(request.versionId()))
            throw NotFoundException(QStringLiteral("ProjectVersion is not found."), {}, HERE);
    } catch (const RuntimeException& e) {
        LOG_ERROR("{remote} is asking for unknown version", remote, toBase64Url(request.versionId()).mid(0,8),
                  request.versionId().size(), e.message());
        return DeltaIteratorResult();
    }

    QMutexLocker lock(&_keyListersMutex);
    // Needed before the emplace below: std::map::emplace keeps an existing entry, and the remote
    // would go on with the old version's lister.
    _keyListers.erase(listerKey);
    const QString projectId = toBase64Url(descriptor->projectUuid()).mid(0, 8);
    const QString versionId = toBase64Url(request.versionId()).mid(0, 8);
    try {
        const std::shared_ptr<ProjectStore> store = syncServerStoreOf(*descriptor);
        const auto lister = _keyListers.emplace(listerKey, KeyLister(store, request.versionId())).first;
        const Set<QByteArray> keys = lister->second.nextKeys(deltaIteratePageSize);
        return DeltaIteratorResult(lister->second.id(), keys);
    } catch (const RuntimeException& e) {
        // Takes back a lister that was inserted but could not give its first page, since the
        // remote never learned its id. If the failure came before the insertion, erasing by key
        // does nothing. The mutex is still held, as it was locked outside the try.
        _keyListers.erase(listerKey);
        LOG_ERROR("Failed getting keys from project for remote {remote} ", remote, e.message(), projectId, versionId);
        return DeltaIteratorResult();
    }
}

void SynchronizationServer::cleanupIterators()
{
    QMutexLocker lock(&_keyListersMutex);
    purgeIdleKeyListers(_keyListers, QDateTime::currentDateTimeUtc());
}

// Removes the listers that remotes have stopped asking for and returns how many. It takes no lock
// itself; cleanupIterators holds the mutex around it. The time is a parameter, so the outcome
// depends only on the arguments.
int SynchronizationServer::purgeIdleKeyListers(KeyListers& listers, const QDateTime& now)
{
    // Below this count idle listers stay, so with few of them a slow remote can continue after a
    // long pause.
    if (listers.size() < std::size_t(keyListerPurgeCount))
        return 0;
    const QDateTime idleBefore = now.addSecs(-keyListerIdleSeconds);
    int removed = 0;
    for (auto lister = listers.begin(); lister != listers.end();) {
        // Strictly older: a lister last used exactly keyListerIdleSeconds ago is kept. The erase
        // returns the next position, so the loop advances only in the other branch.
        if (lister->second.lastUse() < idleBefore) {
            lister = listers.erase(lister);
            ++removed;
        } else {
            ++lister;
        }
    }
    return removed;
}

int SynchronizationServer::keyListerCount() const
{
    QMutexLocker lock(&_keyListersMutex);
    return int(_keyListers.size());
}

// Registers the handlers, which all capture this object, so the server must outlive their use by
// the map. GetValues and GetValue hand back futures of their own and are registered inline; the
// four listing and estimating procedures block while they read, so they go to the map's pool.
void SynchronizationServer::expose(RPC::Protocol::Map& map)
{
    map.addAsync<ProveUuid>([this](const PeerKey& remote, const ProveUuidRequest& request) {
        return proveUuid(remote, request);
    });
    map.addAsync<PushInvitation>([this](const PeerKey& remote, const PushInvitationRequest& request) {
        return pushInvitation(remote, request);
    });
    map.addAsync<PushProjectInvitation>([this](const PeerKey& remote, const QJsonObject& request) {
        pushProjectInvitation(remote, request);
    });
    map.addAsync<PushInvitationReply>([this](const PeerKey& remote, const InvitationReply& request) {
        return pushInvitationReply(remote, request);
    });
    // The store procedures: a caller that may not synchronize the project
    // is answered from the project's name alone.
    const auto member = [this](bool byUuid) {
        // The inner lambda copies byUuid, because it is stored with the handler and lives on after
        // member() has returned. False means the request starts with a network hash, true that it
        // starts with the bare uuid.
        return [this, byUuid](const PeerKey& remote, const QByteArray& name) { return mayServe(remote, name, byUuid); };
    };
    QThreadPool& pool = map.threadPool();
    map.insert(GetValues::identifier(),
               MemberRequestHandler<GetValues>::inlineFuture(
                   member(false),
                   [this](const PeerKey& remote, const GetValuesRequest& request) { return getValues(remote, request); }));
    map.insert(GetValue::identifier(),
               MemberRequestHandler<GetValue>::inlineFuture(
                   member(true),
                   [this](const PeerKey& remote, const GetValueRequest& request) { return getValue(remote, request); }));
    map.insert(ListKeys::identifier(),
               MemberRequestHandler<ListKeys>::onPool(
                   pool, member(false),
                   [this](const PeerKey& remote, const ListKeysRequest& request) { return listKeys(remote, request); }));
    map.addAsync<HeadUpdated>(
        [this](const PeerKey& remote, const HeadState& request) { return headUpdated(remote, request); });
    map.insert(EstimateDifference::identifier(),
               MemberRequestHandler<EstimateDifference>::onPool(
                   pool, member(false), [this](const PeerKey& remote, const EstimateDifferenceRequest& request) {
                       return estimateDifference(remote, request);
                   }));
    map.insert(ListKeysByPrefix::identifier(),
               MemberRequestHandler<ListKeysByPrefix>::onPool(
                   pool, member(false), [this](const PeerKey& remote, const ListKeysByPrefixRequest& request) {
                       return listKeysByPrefix(remote, request);
                   }));
    map.addAsync<GetDeltaSize>(
        [this](const PeerKey& remote, const DeltaSizeRequest& request) { return getDeltaSize(remote, request); });
    map.insert(DeltaIterate::identifier(),
               MemberRequestHandler<DeltaIterate>::onPool(
                   pool, member(false),
                   [this](const PeerKey& remote, const DeltaIterator& request) { return deltaIterate(remote, request); }));
    map.addAsync<GetHeadState>(
        [this](const PeerKey& remote, const HeadStateRequest& request) { return getHeadState(remote, request); });
    map.addAsync<GetIdentity>(
        [this](const PeerKey& remote, const GetIdentityRequest& request) { return getIdentity(remote, request); });
    map.addAsync<IdentityUpdated>([this](const PeerKey& remote, const IdentityUpdatedEvent& request) {
        return identityUpdated(remote, request);
    });
    map.addAsync<GetAvatar>(
        [this](const PeerKey& remote, const GetAvatarRequest& request) { return getAvatar(remote, request); });
    LOG_INFO("Synchronization service server is started.");
}

ProveUuidResponse SynchronizationServer::proveUuid(const PeerKey& remote, const ProveUuidRequest& request)
{
    const ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    // For an unknown project the answer looks like a real one and matches
    // nothing on the caller's side.
    const QByteArray uuid = descriptor ? descriptor->projectUuid() : EntropyPool::randomBytes(64);
    return ProveUuidResponse(NetworkUuidHash::hash(_ownKey, remote, uuid));
}

// Passes the state to the client, which queues it to its own thread when called from another one.
// The answer therefore says that the state arrived, not that it was acted on.
PylvanNone SynchronizationServer::headUpdated(const PeerKey& remote, const HeadState& state)
{
    _client.receivedProjectHeadState(remote, state);
    return PylvanNone();
}

// Answers with the descriptor's head state for this remote. An idle or joining project is only
// noted in the log and still answered; an unknown one throws.
HeadState SynchronizationServer::getHeadState(const PeerKey& remote, const HeadStateRequest& request)
{
    const ProjectDescriptor* descriptor = descriptorFor(remote, request.uuidHash());
    if (!descriptor) {
        countStatistic(QStringLiteral("syncserver.getHeadState.unknown.project"));
        throw RuntimeException(QStringLiteral("Unknown project."), {}, HERE);
    }
    const QString projectUuidString = syncServerProjectTag(descriptor->projectUuid());
    const ProjectDescriptor::State state = descriptor->state();
    if (state == ProjectDescriptor::Idle)
        LOG_NOTICE("Received HeadState request but we're in an Idle project state.", projectUuidString);
    else if (state == ProjectDescriptor::Joining)
        LOG_NOTICE("Received HeadState request but we're still joining the project.", projectUuidString);

    HeadState answer = descriptor->headState(remote);
    // The set is changed as a local copy and written back, which keeps the extensions the head
    // state already had and adds the one that announces "LazySync".
    Set<QByteArray> extensions = answer.extensions();
    extensions.insert(ModelToBix::convert(Extension(QStringLiteral("LazySync"), QByteArray(), 0), true));
    answer.extensions(extensions);
    return answer;
}

PylvanNone SynchronizationServer::pushInvitation(const PeerKey&, const PushInvitationRequest&)
{
    return PylvanNone();
}

// Handles a device's answer to an invitation. The member is first merged into a local copy of the
// access control, which decides what the reply contains: a join kit, an encrypted join kit, a
// stripped access control or nothing extra. Only then is it merged into the project's head
// versions, so a failure while preparing the reply leaves the project unchanged.
InvitationReplyResponse SynchronizationServer::pushInvitationReply(const PeerKey& remote, const InvitationReply& reply)
{
    try {
        const AccessControlListMember member = reply.accessControlListMember();
        // An accepted invitation must come from the very device it names. A member entry that is
        // not marked as accepted may be passed on by another device.
        if (member.deviceKey().encode() != remote.encode() && member.isInvitationAccepted()) {
            countStatistic(QStringLiteral("syncserver.pushinvitationreply.remote.mismatch"));
            throw syncServerRemoteFailure(QStringLiteral("Replied device is not coming from the given remote"), remote,
                                          HERE);
        }
        const ProjectDescriptor* descriptor = descriptorFor(remote, reply.hashedUuid());
        if (!descriptor)
            throw syncServerRemoteFailure(QStringLiteral("Received invitation reply for an unknown project uuid"),
                                          remote, HERE);
        const QSharedPointer<Project> project = activeProject(*descriptor);
        if (!project)
            throw syncServerRemoteFailure(
                QStringLiteral("Received invitation reply for an unknown project that is not in an Active state"),
                remote, HERE);

        InvitationReplyResponse answer;
        answer.hashedUuid(NetworkUuidHash::hash(_ownKey, remote, descriptor->projectUuid()));

        // A copy, so that this merge does not touch the project. The checks below ask it what the
        // remote may do once the reply counts, which the project's own access control may not show
        // yet.
        AccessControl merged = project->accessControl();
        if (!merged.merge(member))
            throw syncServerRemoteFailure(QStringLiteral("Failed to merge member in acl"), remote, HERE);

        if (merged.maySync(remote)) {
            if (member.isInvitationAccepted()) {
                if (project->isDecryptable()) {
                    // The role comes from the merged copy, because the project itself may not list
                    // the device as active yet. A default JoinKit stands for failure and must not
                    // be sent as if it were a kit.
                    const JoinKit kit = project->createJoinKit(merged.activeRoleForDevice(remote));
                    if (kit == JoinKit())
                        throw syncServerRemoteFailure(QStringLiteral("Could not generate a joinkit for remote"),
                                                      remote, HERE);
                    answer.joinKit(kit);
                } else {
                    // This device cannot decrypt the project and so cannot make a kit. It looks in
                    // the project's access control extensions for one already encrypted to the
                    // invitation's public key and passes it on as it is.
                    const PublicKey invitationPublicKey = member.invitationPublicKey().toPublicKey();
                    const QByteArray encryptedJoinKit =
                        JoinKit::fromExtensions(project->accessControl().extensions(), invitationPublicKey);
                    if (encryptedJoinKit.isEmpty())
                        throw syncServerRemoteFailure(QStringLiteral("Could not find an encrypted join kit for this node"),
                                                      remote, HERE);
                    // The extension is the prefix "joinKit:", the encoded public key and the
                    // encrypted kit, one after the other with no separator or length between the
                    // last two. A reader has to know the length of the encoded key to split them.
                    answer.extensions(Set<QByteArray>{QByteArrayLiteral("joinKit:") + invitationPublicKey.encode() +
                                                      encryptedJoinKit});
                    const QString invitationKeyTag = invitationPublicKey.toTag();
                    const int encryptedJoinKitSize = encryptedJoinKit.size();
                    LOG_VERBOSE("Encrypted JoinKit for this invitation found. Adding as extension.", remote,
                                invitationKeyTag, encryptedJoinKitSize);
                }
            }
        } else {
            // The remote may not synchronize even after the merge. If its entry, found by the
            // invitation key, is marked as kicked, it gets a stripped access control, so it can
            // learn of its removal; otherwise the reply carries only the project's hash.
            const AccessControlListMember listed =
                merged.memberByInvitationPublicKey(member.invitationPublicKey().toPublicKey());
            if (listed.isKicked()) {
                const std::unique_ptr<AccessControl> stripped = merged.toStrippedAcl(listed);
                if (stripped)
                    answer.extensions(Set<QByteArray>{QByteArrayLiteral("StrippedACL:") + stripped->serialize()});
            }
        }

        // Set once a head version holds the member, whether it did before or does after the merge.
        // One such head is enough for success.
        bool mergedIntoHeads = false;
        for (const ProjectVersionPtr& version : project->headVersions()) {
            AccessControl copy = version->accessControl();
            if (!copy.merge(member))
                continue;
            // Merging changed nothing, so this head already knows the member. No new version is
            // made, which keeps a repeated reply from adding versions.
            if (copy == version->accessControl()) {
                mergedIntoHeads = true;
                continue;
            }
            const ProjectVersionPtr updated = project->updateVersionAccessControl(version, copy);
            if (!updated)
                continue;
            // A failure here is recorded and the loop goes on, so one head that cannot be merged
            // does not keep the member out of the others.
            try {
                project->merge(updated);
                mergedIntoHeads = true;
            } catch (const Exception& e) {
                syncServerRecordError(_eventLog, e, QStringLiteral("Could not merge new ACL into project"), HERE);
            }
        }
        if (!mergedIntoHeads)
            throw RuntimeException(QStringLiteral("Could not merge the received project device in the project"), {},
                                   HERE);
        return answer;
    } catch (const Exception& e) {
        // The full event with its frames stays in the local log. The remote gets a new exception
        // that carries only the message.
        syncServerRecordError(_eventLog, e, QStringLiteral("Could not process invitation reply"), HERE);
        throw RuntimeException(e.message(), {}, HERE);
    }
}

// Takes in an invitation that arrives as JSON, with the member entry serialized and base64url
// encoded under "member" and the realm's key under "realm_key". A RuntimeException on the way is
// recorded locally and not passed on to the caller.
void SynchronizationServer::pushProjectInvitation(const PeerKey& remote, const QJsonObject& request)
{
    LOG_NOTICE("Received push new device invitation from remote {remote}.", remote);
    try {
        const QByteArray memberBytes = fromBase64Url(request.value(QStringLiteral("member")).toString().toUtf8());
        const AccessControlListMember member = RPC::Payload<AccessControlListMember>::decode(memberBytes);
        // A missing or unusable "member" value can decode to a default entry, so that is refused
        // before its fields are looked at.
        if (member == AccessControlListMember())
            throw syncServerRemoteFailure(QStringLiteral("Received an empty invitation from remote"), remote, HERE);
        // The entry must name this device's own key; an invitation meant for another device is not
        // passed to the project database.
        if (!(member.deviceKey() == _ownKey))
            throw syncServerRemoteFailure(QStringLiteral("Received a push invitation that is not meant for me"),
                                          remote, HERE);
        const PeerKey realmKey(PublicKey::fromBase64(request.value(QStringLiteral("realm_key")).toString()));
        _projectDatabase.receivedInvitation(member, realmKey, remote, std::nullopt);
    } catch (const RuntimeException& e) {
        syncServerRecordError(_eventLog, e, QStringLiteral("Failed to process incoming invitation"), HERE);
    }
}

GetIdentityResponse SynchronizationServer::getIdentity(const PeerKey&, const GetIdentityRequest&)
{
    return GetIdentityResponse();
}

PylvanNone SynchronizationServer::identityUpdated(const PeerKey&, const IdentityUpdatedEvent&)
{
    return PylvanNone();
}

GetAvatarResponse SynchronizationServer::getAvatar(const PeerKey&, const GetAvatarRequest&)
{
    return GetAvatarResponse();
}

VersionDeltaSize SynchronizationServer::getDeltaSize(const PeerKey& remote, const DeltaSizeRequest&)
{
    LOG_VERBOSE("Unimplemented getDeltaSize request called by remote.", remote);
    return VersionDeltaSize();
}
