#pragma once

#include "Wemba/Serialization/AsyncLocalStore.h"
#include "Wemba/Util/Promise.h"

#include <atomic>
#include <map>
#include <mutex>

// A store that keeps every entry in process memory and answers every
// operation before the call returns. Nothing is persisted.
class MemoryStore : public AsyncLocalStore {
public:
    explicit MemoryStore(QObject* parent = nullptr);
    ~MemoryStore() override;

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

    void destroy() {}

private:
    std::map<QByteArray, QByteArray> _entries;
    // A standard recursive mutex rather than a QMutex, whose futex the
    // thread sanitizer cannot see.
    mutable std::recursive_mutex _mutex;
    std::atomic<bool> _marked{false};
    Promise<Store::DestructionResult> _destructionPromise;
};
