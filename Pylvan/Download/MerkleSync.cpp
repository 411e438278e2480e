/*
 * Feeds a downloader the storage keys of missing merkle chunks and puts the values that come back
 * into the project's MerkleBuffer. MerkleSync::takeNext gets a key from the first iterator that
 * has one and records it in _outstanding. storeValue looks the key up there to write the value,
 * and valueStored then erases the entry, releases the key in the iterators and drops those that
 * are done. The future finishes once no iterator is left, or earlier with the exception when an
 * iterator throws.
 */
#include "Pylvan/Download/MerkleSync.h"

#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Util/Promise.h"

#include <QObject>

namespace {

QByteArray storageKeyOf(const QByteArray& key)
{
    // QByteArray::left returns the whole array when it is no longer than the limit, so a key
    // already cut to its storage part passes through unchanged.
    return key.left(EncryptedContentAddressed::Encoder::storageKeySize());
}

} // namespace

MerkleSync::MissingKeysIterator::MissingKeysIterator(const ProjectStoreType& storeType, const QByteArray& rootKey,
                                                     unsigned long long rootSize)
    : _storeType(storeType), _rootKey(rootKey), _rootSize(rootSize)
{
}

bool MerkleSync::MissingKeysIterator::isBlocked() const
{
    // With both containers empty the iterator is not blocked: its next takeNext asks the buffer
    // again.
    return _pending.isEmpty() && !_inFlight.isEmpty();
}

// Not a plain query: with nothing pending or in flight it refills from the buffer, so a call can
// load the next wave. Without a store it returns true, which leads the caller to dropFinished,
// where the job fails.
bool MerkleSync::MissingKeysIterator::isFinished()
{
    if (_finished)
        return true;
    if (!_pending.isEmpty() || !_inFlight.isEmpty())
        return false;
    MerkleBuffer* buffer = bufferOf(_storeType);
    if (!buffer)
        return true;
    refill(*buffer);
    return _finished;
}

void MerkleSync::MissingKeysIterator::refill(MerkleBuffer& buffer)
{
    _pending = buffer.missingKeys(_rootKey, _rootSize);
    _pendingWhileFull = buffer.isFull();
    // Nothing to fetch: done once the root's write is acknowledged (on
    // disk). Until then (being written, or held back by a full buffer) the
    // iterator has nothing now and asks again on the next call.
    if (_pending.isEmpty() && buffer.isComplete(_rootKey))
        _finished = true;
}

MerkleSync::Root MerkleSync::MissingKeysIterator::takeNext()
{
    if (_finished)
        return Root(QByteArray(), 0);
    MerkleBuffer* buffer = bufferOf(_storeType);
    if (!buffer)
        throw RuntimeException(QStringLiteral("Failed to get a pointer to the ProjectStore"), {}, HERE);
    // Keys listed before the buffer filled up are not asked for while it is
    // full: the next wave is the one a full buffer lists.
    if (!_pending.isEmpty() && !_pendingWhileFull && buffer->isFull())
        _pending.clear();
    if (_pending.isEmpty()) {
        // An empty _pending with keys still in flight means the wave is not over, so the buffer is
        // not asked yet.
        if (!_inFlight.isEmpty())
            return Root(QByteArray(), 0);
        refill(*buffer);
        if (_pending.isEmpty())
            return Root(QByteArray(), 0);
    }
    const Root next = _pending.takeFirst();
    _inFlight.insert(storageKeyOf(next.first), next.second);
    return next;
}

void MerkleSync::MissingKeysIterator::returnedValue(const QByteArray& key)
{
    // Does nothing for a key this tree never handed out, which valueStored relies on when it tells
    // every iterator about each value.
    _inFlight.remove(storageKeyOf(key));
}

MerkleSync::MerkleSync(const ProjectStoreType& storeType, const List<std::pair<QByteArray, unsigned long long>>& roots,
                       const unsigned long& totalSize, const List<PeerKey>& remotes, const QString& subject)
    : ContentSync(storeType, remotes, subject), _totalSize(totalSize)
{
    for (const Root& root : roots)
        _iterators.push_back(std::make_unique<MissingKeysIterator>(storeType, root.first, root.second));
}

MerkleSync::~MerkleSync() = default;

unsigned long MerkleSync::size() const
{
    return (unsigned long)_totalSize;
}

MerkleBuffer* MerkleSync::bufferOf(const ProjectStoreType& storeType)
{
    if (!storeType.descriptor)
        return nullptr;
    // The local shared_ptr is released on return, so the raw pointer does not keep the store
    // alive; callers here look it up for each use.
    const std::shared_ptr<ProjectStore> store = storeType.descriptor->store();
    if (!store)
        return nullptr;
    return &store->merkleBuffer();
}

QByteArray MerkleSync::takeNext()
{
    if (_futureInterface.isFinished())
        return QByteArray();
    if (!_futureInterface.isStarted())
        _futureInterface.reportStarted();

    // Back-pressure: while the buffer's writes hold too many bytes, nothing
    // new is fetched; the writes drain by themselves.
    if (MerkleBuffer* buffer = bufferOf(storeType())) {
        if (buffer->isBusy())
            return QByteArray();
    }

    for (const std::unique_ptr<MissingKeysIterator>& iterator : _iterators) {
        if (iterator->isBlocked())
            continue;
        Root next;
        try {
            next = iterator->takeNext();
        } catch (const RuntimeException& e) {
            // A later iterator in this loop may throw as well; only the first exception is
            // reported.
            if (!_futureInterface.isFinished()) {
                _futureInterface.reportException(e);
                _futureInterface.reportFinished();
            }
            continue;
        }
        if (next.first.isEmpty())
            continue;
        const QByteArray storageKey = storageKeyOf(next.first);
        // The value comes back under its storage key alone, while the buffer needs the full key
        // and the size.
        _outstanding.insert(storageKey, next);
        return storageKey;
    }

    for (auto iterator = _iterators.begin(); iterator != _iterators.end();) {
        if (!(*iterator)->isFinished()) {
            ++iterator;
            continue;
        }
        if (!dropFinished(iterator))
            return QByteArray();
    }
    finishIfDone();
    return QByteArray();
}

QFuture<void> MerkleSync::storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote)
{
    Q_UNUSED(remote);
    if (key.isEmpty())
        throw RuntimeException(QObject::tr("Received key is empty."), {}, HERE);
    // The entry stays in place here, because valueStored still needs it.
    const auto entry = _outstanding.constFind(key);
    if (entry == _outstanding.constEnd())
        return failure<void>(QStringLiteral("Could not find key"));
    if (_futureInterface.isFinished())
        throw RuntimeException(QObject::tr("Merkle sync is already finshed."), {}, HERE);
    MerkleBuffer* buffer = bufferOf(storeType());
    if (!buffer)
        throw RuntimeException(QStringLiteral("Could not get a pointer to the project store."), {}, HERE);
    return buffer->bufferedPut(entry.value().first, value, entry.value().second);
}

void MerkleSync::valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                             const PeerKey& remote)
{
    if (relation == Unrelated)
        return;
    if (key.isEmpty())
        throw RuntimeException(QObject::tr("Received key is empty."), {}, HERE);
    const auto entry = _outstanding.find(key);
    if (entry == _outstanding.end())
        return;
    addBytes(remote, (unsigned long)value.size());
    if (_futureInterface.isFinished())
        throw RuntimeException(QObject::tr("Merkle sync is already finshed."), {}, HERE);

    // Copied because the erase below invalidates the entry.
    const Root returned = entry.value();
    // A value is 32 bytes longer than the chunk size it stands for: a chunk of 1000 bytes counts
    // when 1032 arrive. Other lengths leave the progress unchanged.
    if (value.size() >= 32 && returned.second == (unsigned long long)(value.size() - 32)) {
        _receivedBytes += returned.second;
        updateProgress();
    }
    _outstanding.erase(entry);

    // Trees can share a chunk, so each iterator is told. isFinished comes after returnedValue,
    // since a key still in flight would keep the tree unfinished.
    for (auto iterator = _iterators.begin(); iterator != _iterators.end();) {
        (*iterator)->returnedValue(returned.first);
        if (!(*iterator)->isFinished()) {
            ++iterator;
            continue;
        }
        if (!dropFinished(iterator))
            return;
    }
    finishIfDone();
}

void MerkleSync::updateProgress()
{
    const int maximum = _futureInterface.progressMaximum();
    int progress = maximum;
    // A total of zero takes the maximum and never reaches the division. With 300 of 1200 bytes and
    // a maximum of 100, progress is 25.
    if (_receivedBytes < _totalSize)
        progress = int(double(_receivedBytes) / double(_totalSize) * double(maximum));
    _futureInterface.setProgressValueAndText(progress, subject());
}

bool MerkleSync::dropFinished(std::list<std::unique_ptr<MissingKeysIterator>>::iterator& iterator)
{
    // Moves the caller's iterator to the next element, so its loop must not advance it again.
    iterator = _iterators.erase(iterator);
    MerkleBuffer* buffer = bufferOf(storeType());
    if (!buffer) {
        fail(QStringLiteral("Could not get a pointer to the ProjectStore."));
        return false;
    }
    // No commit here: every chunk of the tree was acknowledged only after
    // the batch that holds it was committed.
    return true;
}

void MerkleSync::finishIfDone()
{
    if (!_iterators.empty())
        return;
    // Only logged: the future is still reported finished below.
    if (!_outstanding.isEmpty())
        LOG_BUG("Iterators are finished but _outstanding is not empty.", _outstanding.size());
    if (!_futureInterface.isFinished())
        _futureInterface.reportFinished();
}
