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
    std::lock_guard<std::recursive_mutex> lock(_estimatorMutex);
    if (!_estimator) {
        const uint64_t generation = _estimatorGeneration;
        SetDifferenceEstimator estimator;
        for (const QByteArray& key : keys())
            estimator.insert(key);
        // A commit on this thread during the scan (from a local event loop)
        // made the scan stale; it is still the answer of this call.
        if (generation != _estimatorGeneration || _estimator)
            return estimator;
        _estimator = estimator;
    }
    return *_estimator;
}

QFuture<void> Store::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    return _store->put(key, value, overwrite);
}

QFuture<void> Store::commit()
{
    std::lock_guard<std::recursive_mutex> lock(_estimatorMutex);
    _estimator.reset();
    ++_estimatorGeneration;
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
        _cleaningThread.store(nullptr);
        _cleaning.exchange(false);
        cleanupLock.unlock();
        _cleanupDone.notify_all();
    };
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
