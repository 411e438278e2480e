/*
 * Works out which keys of one store a single peer holds and the local store lacks, then has their
 * values fetched. Control is a chain of answers: the constructor sends the estimate, its handler
 * picks either one request by key prefix or a listing page by page, and both ways fill _missing
 * before getValues hands it on as one batch. The handlers share _reader for every question to the
 * local store and _promise for the outcome, and they ask isCanceled() before they send more, since
 * a cancelled run must not start another request.
 */
#include "Pylvan/Download/PeerProjectMetaSyncer.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"

#include <cstdint>

const QString ProjectMetaDownloader::PeerProjectMetaSyncer::_storageDomain = QStringLiteral("metadata");

ProjectMetaDownloader::PeerProjectMetaSyncer::PeerProjectMetaSyncer(const PeerKey& peer,
                                                                    Watcher::Bag<ProjectMetaDownloader>& watcher,
                                                                    RPC::Hub& hub, ProjectDescriptor& descriptor,
                                                                    ContentDownloader& contentDownloader)
    : _peer(peer)
    , _watcher(watcher)
    , _hub(hub)
    , _descriptor(descriptor)
    , _contentDownloader(contentDownloader)
    , _store(descriptor.store())
    , _uuidHash(hub.peerKey(), peer, descriptor.projectUuid())
{
    // This failure falls inside the constructor, so the caller finds it in future() as soon as it
    // has the object. _reader stays null here, which does no harm because no request goes out and
    // so no handler runs.
    if (!_store) {
        fail(QStringLiteral("Could not get the project store pointer."));
        return;
    }
    try {
        _reader = std::make_unique<ContentAddressed::Reader>(_store->metadata().ciphertext().reader());
        const QByteArray estimator = _reader->differenceEstimator().serialize();
        const EstimateDifferenceRequest request(_uuidHash.hashForSend(), estimator, _storageDomain);
        _watcher.watch(
            _hub.send<SynchronizationService::EstimateDifference>(_peer, request),
            [this](const EstimateDifferenceResult& result) { onEstimateDifferenceFinished(result); },
            [this](const Exception& e) { fail(e); });
    } catch (const Exception& e) {
        fail(e);
    }
}

ProjectMetaDownloader::PeerProjectMetaSyncer::~PeerProjectMetaSyncer() = default;

// Asking has a side effect: a future that is cancelled but not yet finished is finished here with
// "Canceled". The isFinished() test keeps a second call from ending the promise again, so handlers
// can ask as often as they like, but must return when the answer is true.
bool ProjectMetaDownloader::PeerProjectMetaSyncer::isCanceled()
{
    const QFuture<void> future = _promise.future();
    if (!future.isCanceled())
        return false;
    if (!future.isFinished())
        fail(QStringLiteral("Canceled"));
    return true;
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::onEstimateDifferenceFinished(const EstimateDifferenceResult& result)
{
    if (isCanceled())
        return;
    // The hash was built from both peer keys and the project's uuid, so an answer that belongs to
    // another project or another pair of peers is refused before any of its contents are used.
    if (!_uuidHash.validHashForReceive(result.uuidHash()))
        throw RuntimeException(tr("Incorrect project hash."), {}, HERE);
    if (result.storageDomain() != _storageDomain)
        throw RuntimeException(tr("Incorrect storage domain."), {}, HERE);
    const long long estimate = result.estimatedDifference();
    if (estimate == 0) {
        succeed();
        return;
    }
    const QByteArray filterBytes = result.invertibleBloomFilter();
    if (filterBytes.isEmpty()) {
        sendListKeys();
        return;
    }
    // A length that is not a whole number of buckets fails the run, while a whole number that is
    // merely the wrong one falls back to the listing. In that later condition the range tests
    // stand before the cast, so an estimate of -1 is rejected there and is not turned into a huge
    // unsigned number for numBuckets().
    if (filterBytes.size() % InvertibleBloomFilter::BucketSize != 0)
        throw RuntimeException(tr("The peer's invertible Bloom filter cannot be decoded."), {}, HERE);
    // A filter is only usable when it was built for an estimate peers send
    // filters for and has the buckets that estimate calls for: the local
    // filter is sized from the estimate, and only filters of one size
    // subtract.
    if (estimate < 1 || estimate > maxFilterEstimate || filterBytes.size() > maxFilterBytes
        || filterBytes.size() / InvertibleBloomFilter::BucketSize
               != InvertibleBloomFilter::numBuckets(static_cast<unsigned int>(estimate))) {
        LOG_WARNING("The peer's invertible Bloom filter does not fit its estimate; listing its keys.", estimate,
                    filterBytes.size());
        sendListKeys();
        return;
    }
    InvertibleBloomFilter difference;
    if (!difference.deserialize(filterBytes))
        throw RuntimeException(tr("The peer's invertible Bloom filter cannot be decoded."), {}, HERE);

    // From the store's summary of its keys, without reading them.
    const InvertibleBloomFilter local = _reader->prefixFilter(static_cast<unsigned int>(estimate));
    // After peer minus local, positives are prefixes the peer alone holds and negatives those held
    // here alone. The negatives have to be collected for the inversion but are then left unused,
    // because this run only downloads.
    QList<std::uint64_t> positives;
    QList<std::uint64_t> negatives;
    if (!difference.subtract(local) || !difference.invertInPlace(&positives, &negatives)) {
        sendListKeys();
        return;
    }
    // The request carries signed numbers, and the cast keeps the 64 bits: a prefix with all bits
    // set travels as -1.
    Set<qint64> prefixes;
    for (const std::uint64_t prefix : positives)
        prefixes.insert(static_cast<qint64>(prefix));
    const ListKeysByPrefixRequest request(_uuidHash.hashForSend(), prefixes, _storageDomain);
    _watcher.watch(
        _hub.send<SynchronizationService::ListKeysByPrefix>(_peer, request),
        [this](const ListKeysResult& answer) { onListKeysByPrefixFinished(answer); },
        [this](const Exception& e) { fail(e); });
}

// The prefix answer is taken as complete, with no further pages. If the run was cancelled,
// addMissingKeys() ends it and getValues() then returns without a batch.
void ProjectMetaDownloader::PeerProjectMetaSyncer::onListKeysByPrefixFinished(const ListKeysResult& result)
{
    if (!_uuidHash.validHashForReceive(result.uuidHash()))
        throw RuntimeException(tr("Incorrect project hash."), {}, HERE);
    if (result.storageDomain() != _storageDomain)
        throw RuntimeException(tr("Key synchronization failed on an incorrect storage domain."), {}, HERE);
    addMissingKeys(result.keySet());
    getValues();
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::sendListKeys()
{
    if (isCanceled())
        return;
    sendListKeysAfter(QByteArray());
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::sendListKeysAfter(const QByteArray& after)
{
    // Remembered before sending, because onListKeysFinished() compares the page that arrives
    // against it. Empty means the listing starts at the first key.
    _listedAfter = after;
    const ListKeysRequest request(_uuidHash.hashForSend(), after.isEmpty() ? Key() : Key(after), _storageDomain);
    _watcher.watch(
        _hub.send<SynchronizationService::ListKeys>(_peer, request),
        [this](const ListKeysResult& answer) { onListKeysFinished(answer); },
        [this](const Exception& e) { fail(e); });
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::onListKeysFinished(const ListKeysResult& result)
{
    if (isCanceled())
        return;
    if (!_uuidHash.validHashForReceive(result.uuidHash()))
        throw RuntimeException(tr("Incorrect project hash."), {}, HERE);
    if (result.storageDomain() != _storageDomain)
        throw RuntimeException(tr("Incorrect storage domain."), {}, HERE);
    const Set<Key> keys = result.keySet().keys();
    // An empty page marks the end of the listing, so a listing costs one request more than it has
    // pages with keys.
    if (keys.isEmpty()) {
        getValues();
        return;
    }
    addMissingKeys(result.keySet());
    // addMissingKeys() may have ended the run on a cancel and cannot say so by a return value;
    // without this test the next page would still be requested.
    if (_promise.future().isFinished())
        return;
    // Only keys of full length count towards the next starting point. After a page requested from
    // 40…, one whose highest key is 41… goes on from there, while one that stops at 40…, or holds
    // nothing but keys of a wrong length, ends in the exception below.
    QByteArray highest;
    for (const Key& key : keys) {
        const QByteArray bytes = key.key();
        if (bytes.size() == ContentAddressed::keySize && bytes > highest)
            highest = bytes;
    }
    // A page must move the listing on; one that does not would be asked for
    // again and again.
    if (highest.isEmpty() || highest <= _listedAfter)
        throw RuntimeException(tr("The peer's key listing does not advance."), {}, HERE);
    sendListKeysAfter(highest);
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::addMissingKeys(const KeySet& keySet)
{
    if (isCanceled())
        return;
    // _missing is kept in ascending order, so its last entry is its highest, and a key above it
    // cannot be in the list yet. The bound is the last missing key, not the last listed one: if a
    // page brought A and B and only A was missing, the next page is measured against A. For the
    // first page the bound is empty and every full-length key lies above it.
    const QByteArray bound = _missing.isEmpty() ? QByteArray() : _missing.last();
    long long keyTooLowCount = 0;
    long long wrongSizeCount = 0;
    // In byte order, so that the bound holds whatever order the set keeps.
    for (const Key& key : keySet.keys().sorted()) {
        // Asked again for each key, so that a cancel in the middle of a large page stops the
        // look-ups at the next key.
        if (isCanceled())
            return;
        const QByteArray bytes = key.key();
        if (bytes.size() != ContentAddressed::keySize) {
            ++wrongSizeCount;
            continue;
        }
        if (bytes > bound) {
            if (!_reader->has(bytes).result())
                _missing.append(bytes);
        } else {
            ++keyTooLowCount;
        }
    }
    if (keyTooLowCount > 0)
        LOG_ERROR("Received key is not higher than requested minimum, weird.", keyTooLowCount);
    if (wrongSizeCount > 0)
        LOG_WARNING("Received keys that are not 32 bytes long; dropped them.", wrongSizeCount);
}

// Both the prefix answer and the last listing page end here. With nothing missing the run succeeds
// without a batch; otherwise the batch names this one peer as its source, since only its keys were
// compared.
void ProjectMetaDownloader::PeerProjectMetaSyncer::getValues()
{
    if (isCanceled())
        return;
    if (_missing.isEmpty()) {
        succeed();
        return;
    }
    const QFuture<void> batch = _contentDownloader.syncCiphertextBatch(
        ProjectStoreType(&_descriptor, ProjectStoreType::Metadata), _missing, List<PeerKey>{_peer}, QString());
    _watcher.watch(
        batch, [this] { succeed(); }, [this](const Exception& e) { fail(e); });
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::fail(const Exception& e)
{
    _promise.setException(e);
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::fail(const QString& message)
{
    fail(RuntimeException(message, {}, HERE));
}

void ProjectMetaDownloader::PeerProjectMetaSyncer::succeed()
{
    _promise.setResult();
}
