#pragma once

#include "Wemba/Serialization/AsyncLocalStore.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Promise.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

class StoragePolicy;

// An in-memory store that behaves like a slow, fallible engine: every answer
// is computed when the call is made and delivered after a delay by a
// single-shot timer on the store's thread; a one-shot switch makes the next
// operation fail. It takes part in the storage accounting, and a store marked
// for destruction removes its directory when it is deleted. Nothing is
// persisted.
class MemoryAsyncStore : public AsyncLocalStore {
public:
    MemoryAsyncStore(const QString& configPath, std::shared_ptr<StoragePolicy> policy, Promise<void> loaded,
                     QObject* parent, std::chrono::duration<long, std::ratio<1, 1000>> delay);
    ~MemoryAsyncStore() override;

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const override;
    QFuture<List<QByteArray>> keys() const override;
    QFuture<void> commit() override;
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> keep) override;
    QFuture<Store::DestructionResult> markForDestruction() override;
    QFuture<unsigned long> rawStorageUsed() const override;
    QThread* runningOn() const override;

    // Makes the next operation (other than clean) fail.
    void setFailNext(bool failNext);

    // Writes the "destroy" marker, removes the directory and leaves the
    // storage accounting; throws on the first failure.
    void destroy();

private:
    // Fails the promise with the injected exception when the switch is set,
    // clearing it; true then. Call with the lock held.
    template <typename T>
    bool failInjected(const Promise<T>& promise, const char* function) const;
    // Finishes the promise with the value now or after the delay.
    template <typename T>
    void deliver(const Promise<T>& promise, const T& value) const;
    void deliver(const Promise<void>& promise) const;

    std::map<QByteArray, QByteArray> _entries;
    mutable std::recursive_mutex _mutex;
    std::chrono::duration<long, std::ratio<1, 1000>> _delay;
    mutable bool _failNext = false;
    QString _configPath;
    std::atomic<bool> _marked{false};
    Promise<Store::DestructionResult> _destructionPromise;
    Store::UUID _id;
    std::shared_ptr<StoragePolicy> _policy;
};
