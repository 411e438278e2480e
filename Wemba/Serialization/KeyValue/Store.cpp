#include "Wemba/Serialization/KeyValue/Store.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyValue/AbortableIterator.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"

#include <QThread>

namespace KeyValue {

Store::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> store)
    : _store(store.release(), DelayedDestructor<AsyncStore>())
{
}

Store::~Store() = default;

bool Store::onStoreThread() const
{
    return _store->runningOn() == QThread::currentThread();
}

QFuture<bool> Store::has(const QByteArray& key) const
{
    return _store->has(key);
}

QFuture<QByteArray> Store::get(const QByteArray& key) const
{
    return _store->get(key);
}

QFuture<long long> Store::keyCount() const
{
    return _store->keyCount();
}

QFuture<List<QByteArray>> Store::nextKeys(const QByteArray& key, int count) const
{
    // Sign extension: a negative count becomes a count beyond any store.
    return _store->nextKeys(key, static_cast<unsigned long>(static_cast<long>(count)));
}

List<QByteArray> Store::keys() const
{
    return synchronize<List<QByteArray>>(_store->keys(), onStoreThread());
}

SetDifferenceEstimator Store::differenceEstimator() const
{
    std::lock_guard<std::recursive_mutex> lock(_summaryMutex);
    return summaryLocked().estimator();
}

InvertibleBloomFilter Store::prefixFilter(unsigned int expectedDifference) const
{
    std::lock_guard<std::recursive_mutex> lock(_summaryMutex);
    return summaryLocked().filter(expectedDifference);
}

List<QByteArray> Store::keysWithPrefixes(const std::vector<uint64_t>& prefixes) const
{
    List<QByteArray> result;
    for (const uint64_t prefix : prefixes) {
        long long expected = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(_summaryMutex);
            expected = summaryLocked().count(prefix);
        }
        if (expected == 0)
            continue;
        result.append(storedKeysWithPrefix(prefix, expected));
    }
    return result;
}

List<QByteArray> Store::storedKeysWithPrefix(uint64_t prefix, long long expected) const
{
    List<QByteArray> result;
    const QByteArray start = KeySummary::prefixBytes(prefix);
    // The keys that start with the prefix's eight bytes follow one another.
    // The range is asked for after those bytes padded with zeros to the 32
    // bytes of a content-addressed key, which a store of such keys takes as
    // a key: it holds every one but the keys of the prefix's bytes followed
    // by no more zero bytes than that, looked up below.
    constexpr int rangeKeyBytes = 32;
    const QByteArray bound = start + QByteArray(rangeKeyBytes - start.size(), '\0');
    QByteArray after = bound;
    for (;;) {
        const List<QByteArray> page = synchronize<List<QByteArray>>(_store->nextKeys(after, 16), onStoreThread());
        bool past = false;
        for (const QByteArray& key : page) {
            if (!key.startsWith(start)) {
                past = true;
                break;
            }
            result.append(key);
        }
        if (past || page.size() < 16)
            break;
        after = page.last();
    }
    if (expected >= 0 && result.size() >= expected)
        return result;
    // The keys below the range, each looked up alone: a key of n < 8 bytes
    // reads as the prefix of its bytes taken as a big-endian number, below
    // 2^(8n), so for each such length there is one key it can be; and the
    // prefix's bytes followed by up to 24 zero bytes. A store that refuses
    // such a key (one of another size) does not hold it.
    List<QByteArray> candidates;
    for (int n = 0; n < 8; ++n)
        if (prefix >> (8 * n) == 0)
            candidates.append(start.right(n));
    for (int n = start.size(); n <= rangeKeyBytes; ++n)
        candidates.append(bound.left(n));
    for (const QByteArray& candidate : candidates) {
        bool held = false;
        try {
            held = synchronize<bool>(_store->has(candidate), onStoreThread());
        } catch (const std::exception&) {
            held = false;
        }
        if (held)
            result.append(candidate);
    }
    return result;
}

long long Store::storedWithPrefix(uint64_t prefix) const
{
    return storedKeysWithPrefix(prefix).size();
}

const KeySummary& Store::summaryLocked() const
{
    const auto drops = [this] {
        std::lock_guard<std::mutex> lock(_putMutex);
        return _drops;
    };
    if (_summary && _summaryBuiltAt != drops())
        _summary.reset();
    if (!_summary) {
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(_putMutex);
            _recording = true;
            generation = _drops;
        }
        KeySummary summary;
        try {
            for (const QByteArray& key : keys())
                summary.add(KeySummary::prefixOf(key));
        } catch (...) {
            if (!_summary) {
                std::lock_guard<std::mutex> lock(_putMutex);
                _recording = false;
                _putKeys.clear();
                _committedKeys.clear();
            }
            throw;
        }
        // A nested call on the store's thread (from the scan's local event
        // loop) may have built one already: the first stays. A cleanup
        // meanwhile made the scan stale: it is still this call's answer.
        if (_summary)
            return *_summary;
        if (generation != drops()) {
            _scanned = std::move(summary);
            return *_scanned;
        }
        _summary = std::move(summary);
        _summaryBuiltAt = generation;
    }
    // The keys committed since: a new prefix counts once; for a prefix
    // already in, or a put that failed, the store says how many it holds.
    for (;;) {
        std::vector<std::pair<QByteArray, QFuture<void>>> committed;
        {
            std::lock_guard<std::mutex> lock(_putMutex);
            if (_drops != _summaryBuiltAt) {
                _summary.reset();
                return summaryLocked();
            }
            committed.swap(_committedKeys);
        }
        if (committed.empty())
            break;
        for (auto& [key, put] : committed) {
            bool stored = true;
            try {
                synchronize<void>(put, onStoreThread());
                stored = !put.isCanceled();
            } catch (const std::exception&) {
                stored = false;
            }
            const uint64_t prefix = KeySummary::prefixOf(key);
            const long long known = _summary->count(prefix);
            if (stored && known == 0)
                _summary->add(prefix);
            else
                _summary->change(prefix, storedWithPrefix(prefix) - known);
        }
    }
    return *_summary;
}

void Store::dropSummary()
{
    std::lock_guard<std::mutex> lock(_putMutex);
    ++_drops;
    _recording = false;
    _putKeys.clear();
    _committedKeys.clear();
}

QFuture<void> Store::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    QFuture<void> put = _store->put(key, value, overwrite);
    std::lock_guard<std::mutex> lock(_putMutex);
    if (_recording)
        _putKeys.emplace_back(key, put);
    return put;
}

QFuture<void> Store::commit()
{
    {
        std::lock_guard<std::mutex> lock(_putMutex);
        _committedKeys.insert(_committedKeys.end(), std::make_move_iterator(_putKeys.begin()),
                              std::make_move_iterator(_putKeys.end()));
        _putKeys.clear();
    }
    return _store->commit();
}

QFuture<void> Store::compact()
{
    return _store->compact();
}

bool Store::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    QThread* const thread = QThread::currentThread();
    if (_cleaningThread.load() == thread) {
        // Called from a local event loop of the cleanup running on this thread:
        // waiting for that cleanup would wait for ever.
        LOG_VERBOSE("Cleanup was aborted, not cleaning.");
        return false;
    }
    // The abort signal is read before the cleanup lock is taken: the lock
    // order is _mutex before _cleanupMutex.
    std::optional<QFuture<void>> abort;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_abortPromise)
            abort = _abortPromise->future();
    }
    std::unique_lock<std::mutex> cleanupLock(_cleanupMutex);
    if (!abort) {
        LOG_VERBOSE("Cleanup was aborted, not cleaning.");
        return false;
    }
    auto wrapped = std::make_shared<AbortableIterator>(std::move(iterator), *abort);
    _cleaning.exchange(true);
    _cleaningThread.store(thread);
    bool result = false;
    auto finish = [this, &cleanupLock]() {
        // A summary built while the cleanup ran may hold removed keys.
        dropSummary();
        _cleaningThread.store(nullptr);
        _cleaning.exchange(false);
        cleanupLock.unlock();
        _cleanupDone.notify_all();
    };
    // The cleanup removes keys: the summary is built again when next asked for.
    dropSummary();
    try {
        synchronize<void>(_store->clean(wrapped), onStoreThread());
        result = true;
    } catch (const RuntimeException& e) {
        LOG_VERBOSE("cleaner pre-empted: {e.message()}", e.message());
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return result;
}

bool Store::isAborted() const
{
    return !_cleaning.load();
}

void Store::abortCleanup()
{
    std::lock_guard<std::mutex> lock(_mutex);
    abortCleanupLocked();
}

void Store::abortCleanupLocked()
{
    _abortPromise.reset();
    // A cleanup running on this very thread (this call comes from its local
    // event loop) ends only after this call returns; it stops at its next batch.
    if (_cleaningThread.load() == QThread::currentThread())
        return;
    std::unique_lock<std::mutex> cleanupLock(_cleanupMutex);
    _cleanupDone.wait(cleanupLock, [this]() { return isAborted(); });
}

QThread* Store::runningOn() const
{
    return _store->runningOn();
}

QFuture<::Store::DestructionResult> Store::markForDestruction()
{
    return _store->markForDestruction();
}

QFuture<unsigned long> Store::rawStorageUsed() const
{
    return _store->rawStorageUsed();
}

bool Store::isCleanupAborted() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const std::shared_ptr<KeyValue::Cleaner> cleaner = _cleaner.lock();
    return cleaner ? cleaner->isAborted() : true;
}

KeyValue::Reader Store::reader() const
{
    return KeyValue::Reader(shared_from_this());
}

std::shared_ptr<KeyValue::Writer> Store::writer()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _abortPromise.reset();
    if (_cleaner.lock())
        abortCleanupLocked();
    std::shared_ptr<KeyValue::Writer> writer = _writer.lock();
    if (writer)
        return writer;
    writer = std::make_shared<KeyValue::Writer>(shared_from_this());
    _writer = writer;
    return writer;
}

std::shared_ptr<KeyValue::Cleaner> Store::cleaner()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_writer.lock())
        return nullptr;
    if (!_abortPromise)
        _abortPromise.emplace("The promise was destroyed before it finished.");
    std::shared_ptr<KeyValue::Cleaner> cleaner = _cleaner.lock();
    if (cleaner)
        return cleaner;
    cleaner = std::make_shared<KeyValue::Cleaner>(shared_from_this());
    _cleaner = cleaner;
    return cleaner;
}

} // namespace KeyValue
