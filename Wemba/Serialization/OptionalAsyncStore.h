#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/CreatedKeys.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"

#include <memory>
#include <mutex>
#include <optional>

// Forwards every operation to a child store that can be taken back at any
// time with reset(); afterwards every operation fails cleanly, and a cleanup
// running through the wrapper stops at its next batch.
class OptionalAsyncStore : public AsyncStore {
public:
    // Throws for a null child or one that lives on another thread; the caller
    // then still owns it.
    explicit OptionalAsyncStore(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>&& store);
    ~OptionalAsyncStore() override;

    // The child, handed back; null when it was already taken.
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> reset();

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<void> copy(const QByteArray& key, const AsyncStore* source) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const override;
    QFuture<List<QByteArray>> keys() const override;
    QFuture<void> commit() override;
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override;
    QFuture<Store::DestructionResult> markForDestruction() override;
    QFuture<unsigned long> rawStorageUsed() const override;
    QThread* runningOn() const override;
    // AsyncThreadStore::remove of a remote child; fails with "Not
    // implemented" for any other child.
    QFuture<bool> remove(const QByteArray& key);
    // AsyncThreadStore::recordCreatedKeys of a remote child; false, with
    // nothing recorded, for any other child or none.
    bool recordCreatedKeys(std::shared_ptr<CreatedKeys> record);

private:
    // Recursive: a child that cleans on the calling thread asks the keep
    // iterator while clean() holds the lock, and an iterator may read this
    // very store.
    mutable std::recursive_mutex _mutex;
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> _store;
    std::optional<Promise<void>> _abortPromise;
};
