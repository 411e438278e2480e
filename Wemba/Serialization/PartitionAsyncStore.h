#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/Store/StorageLimiter.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QSharedPointer>

#include <atomic>
#include <memory>
#include <tuple>
#include <vector>

// A store that spreads one key space over a fixed list of child stores. A
// key belongs to the child chosen by its first four bytes: the children own
// consecutive ranges of equal width of those bytes, in child order, so the
// children's sorted key lists join into one sorted list. Single-key reads go
// to the key's child on the caller's thread; everything else runs on the
// store's thread and combines the children's answers. The store enforces its
// own byte limit against the children's summed usage.
class PartitionAsyncStore : public AsyncStore {
    Q_OBJECT

public:
    using Child = std::tuple<QSharedPointer<AsyncStore>, QFuture<void>>;

    // Throws "Store list is empty." or "Invalid store passed". The promise is
    // finished when every child has loaded, or fails with the first child
    // that fails to load.
    PartitionAsyncStore(std::vector<Child> children, const QString& path, unsigned long storageLimit,
                        Promise<void> promise, QObject* parent = nullptr);
    ~PartitionAsyncStore() override;

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& lastKey, unsigned long count) const override;
    QFuture<List<QByteArray>> keys() const override;
    QFuture<void> commit() override;
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override;
    QFuture<Store::DestructionResult> markForDestruction() override;
    QFuture<unsigned long> rawStorageUsed() const override;
    QThread* runningOn() const override;

    // The index of the key's child among numChildren.
    static size_t selectChild(const QByteArray& key, size_t numChildren);

    // Listing all keys asks for pages of this many keys.
    static constexpr unsigned long keysPageSize = 10000;

private:
    struct NextKeysAccumulator {
        List<QByteArray> keys;
        size_t child;
        Promise<List<QByteArray>> promise;
        size_t numChildren;
        size_t numKeys;
    };

    void completeLoadingProcess(const std::vector<QFuture<void>>& futures, Promise<void> promise);
    void validateAndPut(const QByteArray& key, const QByteArray& value, Promise<void> promise, bool skipCheck);
    void putToChild(const QByteArray& key, const QByteArray& value, Promise<void> promise, bool overwrite);
    // Asks every child with ask and finishes promise with the sum of the
    // answers, or with the first failure.
    template <typename T>
    void sumOverChildren(QFuture<T> (AsyncStore::*ask)() const, Promise<T> promise);
    void getNextKeys(const std::shared_ptr<NextKeysAccumulator>& object, const QByteArray& lastKey);
    void nextKeysImpl(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise);
    void commitImpl(Promise<void> promise);
    void keysImpl(const QByteArray& lastKey, List<QByteArray> keys, Promise<List<QByteArray>> promise);
    // Runs the function on the store's thread: at once when called there,
    // else queued to it.
    template <typename Function>
    void onStoreThread(Function function) const;
    void destroy(QList<EventLog::Event>& events);

    std::vector<QSharedPointer<AsyncStore>> _children;
    Watcher::Bag<PartitionAsyncStore>* _watchers;
    QString _path;
    std::atomic<bool> _marked{false};
    Promise<Store::DestructionResult> _destructionPromise;
    Store::StorageLimiter _limiter;
};
