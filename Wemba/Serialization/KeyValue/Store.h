#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/KeyValue/Cleaner.h"
#include "Wemba/Serialization/KeyValue/Reader.h"
#include "Wemba/Serialization/KeyValue/Writer.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace KeyValue {

// The synchronous facade over an AsyncStore. It hands out readers, one shared
// writer and one shared cleaner, and never lets a writer and a running cleanup
// overlap: a cleaner is refused while a writer lives, and taking a writer
// aborts a running cleanup and waits for its end. Always owned by a
// std::shared_ptr.
class Store : public std::enable_shared_from_this<KeyValue::Store> {
public:
    explicit Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> store);
    ~Store();

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    // A negative count lists without bound.
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, int count) const;
    // Every key, waited for.
    List<QByteArray> keys() const;
    // The estimator over every key, built by one scan and reused until the
    // next commit().
    SetDifferenceEstimator differenceEstimator() const;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite);
    QFuture<void> commit();
    QFuture<void> compact();
    bool clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator);
    bool isAborted() const;
    void abortCleanup();
    QThread* runningOn() const;
    QFuture<::Store::DestructionResult> markForDestruction();
    QFuture<unsigned long> rawStorageUsed() const;
    bool isCleanupAborted() const;

    KeyValue::Reader reader() const;
    std::shared_ptr<KeyValue::Writer> writer();
    // Null while a writer lives.
    std::shared_ptr<KeyValue::Cleaner> cleaner();

private:
    // Drops the abort promise and waits until no cleanup runs; _mutex is held.
    void abortCleanupLocked();
    bool onStoreThread() const;

    std::shared_ptr<AsyncStore> _store;
    mutable std::mutex _mutex;
    std::weak_ptr<KeyValue::Writer> _writer;
    std::weak_ptr<KeyValue::Cleaner> _cleaner;
    std::mutex _cleanupMutex;
    std::condition_variable _cleanupDone;
    std::optional<Promise<void>> _abortPromise;
    std::atomic<bool> _cleaning{false};
    // The thread running the cleanup, so that a nested call on it (from a
    // local event loop) neither waits for itself nor starts a second cleanup.
    std::atomic<QThread*> _cleaningThread{nullptr};
    // Recursive: a scan on the store's own thread spins a local event loop, in
    // which this thread may ask for the estimator or commit again.
    mutable std::recursive_mutex _estimatorMutex;
    mutable std::optional<SetDifferenceEstimator> _estimator;
    // Counts commits, so that a scan overtaken by a commit is not cached.
    mutable uint64_t _estimatorGeneration = 0;
};

} // namespace KeyValue
