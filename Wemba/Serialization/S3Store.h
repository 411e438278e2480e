#pragma once

#include "Wemba/Serialization/AsyncThreadStore.h"
#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Serialization/Store/DestructionResult.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Aws/AWSProvider.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QJsonObject>

#include <atomic>
#include <memory>

class INetworkAccessManager;
class KeyCache;
class S3Client;
class StoragePolicy;

// A store whose values are the objects of one S3 bucket, under the prefix
// its "store.json" names (or at the top of the bucket without one), each
// named by the lower-case hex of its key. Made by S3Factory::load, it works
// on the thread it lives on, which must be its manager's.
//
// At construction the store lists its objects once (on its own thread): the
// sum of their sizes registers it at the storage policy and finishes the
// load's future, and their keys fill the key cache, which from then on
// answers has() for keys never written without a request. Every put
// records its key there first.
//
// A store marked for destruction removes its objects (the prefix, or, without
// one, the bucket) and its directory when it is destroyed, blocking its
// thread meanwhile: writes in flight are waited for first, and writes
// arriving then are refused.
class S3Store : public AsyncThreadStore {
public:
    // configPath is the "store.json" file. Throws RuntimeException "bucket
    // identifier is empty" and the errors of reading the uuid.
    S3Store(INetworkAccessManager& manager, const AwsCredentials& credentials, const QString& configPath,
            const AWSProvider& provider, std::shared_ptr<StoragePolicy> policy, unsigned long storageLimit,
            Promise<void> ready, QObject* parent);
    ~S3Store() override;

    using AsyncThreadStore::copy;
    using AsyncThreadStore::get;
    using AsyncThreadStore::has;
    using AsyncThreadStore::keyCount;
    using AsyncThreadStore::nextKeys;
    using AsyncThreadStore::put;
    using AsyncThreadStore::rawStorageUsed;
    using AsyncThreadStore::remove;

    // Finished at once: every put is sent when it is made.
    QFuture<void> commit() override;
    // The same future on every call; the removal happens at destruction.
    QFuture<Store::DestructionResult> markForDestruction() override;

    QByteArray name() const;
    QByteArray prefix() const;
    QJsonObject credentials() const;
    const Store::UUID& uuid() const { return _uuid; }

    // Writes the "destroy" marker, removes the remote objects, then the
    // directory, and forgets the store at the policy. Throws "Failed to
    // delete Prefix" / "Failed to delete Bucket" or the client's errors,
    // leaving "store.json" and the marker.
    void destroy();

    void has(const QByteArray& key, Promise<bool> promise) const override;
    void get(const QByteArray& key, Promise<QByteArray> promise) const override;
    void put(const QByteArray& key, const QByteArray& value, Promise<void> promise) override;
    // On the service when the source is an S3 store of the same account,
    // else by reading the source and putting the value.
    void copy(const QByteArray& key, const AsyncStore* source, Promise<void> promise) override;
    void keyCount(Promise<qint64> promise) const override;
    void nextKeys(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise) const override;
    void rawStorageUsed(Promise<uint64_t> promise) const override;
    // Deletes the object: true when the service answered the DELETE with
    // success or 404 (S3Client::remove).
    void remove(const QByteArray& key, Promise<bool> promise) override;

protected:
    // A HEAD of the object, past the key cache.
    void hasOnServer(const QByteArray& key, Promise<bool> promise) const override;

private:
    // The first usage query; on the store's thread.
    void start(Promise<void> ready);
    void upload(const QByteArray& key, const QByteArray& value, Promise<void> promise);
    // The promise to hand the client for a write; counts it while in flight.
    Promise<void> trackWrite(Promise<void> promise);
    void recordKey(const QByteArray& key);

    QString _configPath;
    std::unique_ptr<S3Client> _client;
    std::unique_ptr<KeyCache> _keyCache;
    // True once the key cache holds every key of the construction-time
    // listing; until then its "absent" proves nothing.
    bool _keyCacheComplete = false;
    std::atomic<bool> _markedForDestruction{false};
    // Writes sent and not yet answered; on the store's thread.
    int _writesInFlight = 0;
    // Set once destroy() starts: writes would recreate objects.
    bool _destroying = false;
    Promise<Store::DestructionResult> _destruction;
    Store::UUID _uuid;
    mutable Watcher::Bag<S3Store> _storeWatchers{this};
    std::shared_ptr<StoragePolicy> _storagePolicy;
};
