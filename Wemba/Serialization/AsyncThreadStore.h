#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/CreatedKeys.h"
#include "Wemba/Serialization/Store/StorageLimiter.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QByteArray>
#include <QFuture>

#include <cstddef>
#include <cstdint>
#include <memory>

class QThread;

// The base of the remote stores: every operation runs on the thread the store
// object lives on. Each AsyncStore call makes a promise, invokes the method of
// the same name with it (directly for a caller on the store's thread, queued
// for any other) and returns the promise's future. A derived store overrides
// only the promise-taking operations below and finishes each promise once,
// with a result or an exception, at once or later:
//
//   class RemoteStore : public AsyncThreadStore {
//       using AsyncThreadStore::has;
//       void has(const QByteArray& key, Promise<bool> promise) const override;
//       ...
//   };
//
// The base builds put-if-absent from has and put, the full listing from pages
// of nextKeys, and fixes commit, clean and runningOn. It starts no thread of
// its own.
class AsyncThreadStore : public AsyncStore {
    Q_OBJECT

public:
    // A limit of 0 bytes means none.
    AsyncThreadStore(unsigned long storageLimit, QObject* parent);
    ~AsyncThreadStore() override;

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    // Without overwrite, a key the store already holds is left as it is.
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<void> copy(const QByteArray& key, const AsyncStore* source) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& lastKey, unsigned long numKeys) const override;
    // Every key after 32 zero bytes, gathered in pages of 10000 until a page
    // comes back empty.
    QFuture<List<QByteArray>> keys() const override;
    // Finished at once; stores that buffer writes override it.
    QFuture<void> commit() override;
    // Fails with "Not implemented".
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override;
    // Deletes the key's object with the store's own request for it; true
    // when the store confirmed the deletion. The store keeps no record of
    // what it held: only for a caller that knows nothing uses the object.
    QFuture<bool> remove(const QByteArray& key);
    // From now on, every put-if-absent that finds its key absent (asking
    // the store itself, hasOnServer) adds the key to the record once the
    // store confirmed the write; null stops the recording. A put with
    // overwrite is never recorded: the object may have been there before.
    void recordCreatedKeys(std::shared_ptr<CreatedKeys> record);
    QFuture<unsigned long> rawStorageUsed() const override;
    // The thread the store object lives on (also invokable by name).
    Q_INVOKABLE QThread* runningOn() const override;

    // The operations a derived store implements (putMaybe and collectKeys
    // excepted). Each runs on the store's thread and must finish its promise
    // exactly once.
    Q_INVOKABLE virtual void has(const QByteArray& key, Promise<bool> promise) const = 0;
    Q_INVOKABLE virtual void get(const QByteArray& key, Promise<QByteArray> promise) const = 0;
    Q_INVOKABLE virtual void put(const QByteArray& key, const QByteArray& value, Promise<void> promise) = 0;
    // Writes the value only when has(key) answers false; while a record of
    // created keys is set, only when hasOnServer(key) does.
    Q_INVOKABLE void putMaybe(const QByteArray& key, const QByteArray& value, Promise<void> promise);
    // Fails with "AsyncThreadStore::copy() is not implemented" unless
    // overridden.
    Q_INVOKABLE virtual void copy(const QByteArray& key, const AsyncStore*, Promise<void> promise);
    // Fails with "Not implemented" unless overridden.
    Q_INVOKABLE virtual void remove(const QByteArray& key, Promise<bool> promise);
    Q_INVOKABLE virtual void keyCount(Promise<qint64> promise) const = 0;
    // Up to numKeys keys after lastKey, ascending.
    Q_INVOKABLE virtual void nextKeys(const QByteArray& lastKey, size_t numKeys,
                                      Promise<List<QByteArray>> promise) const = 0;
    // Appends every key after lastKey to keys, page by page, and finishes the
    // promise with the whole list; fails when a page does not end after its
    // start.
    Q_INVOKABLE void collectKeys(const QByteArray& lastKey, List<QByteArray> keys,
                                 Promise<List<QByteArray>> promise);
    Q_INVOKABLE virtual void rawStorageUsed(Promise<uint64_t> promise) const = 0;

    // The size of one page of the full listing.
    static constexpr size_t listingPageSize = 10000;

protected:
    // Whether the key's object is in the store, asked of the store itself,
    // never answered from a local record of what it holds (which a listing
    // that lags behind the writes may have left short); on the store's
    // thread. has() unless overridden.
    virtual void hasOnServer(const QByteArray& key, Promise<bool> promise) const;

    // For the derived store's writes; the base never consults it.
    Store::StorageLimiter _limiter;

private:
    Watcher::Bag<AsyncThreadStore> _watchers{this};
    mutable QMutex _createdKeysMutex;
    std::shared_ptr<CreatedKeys> _createdKeys;
};
