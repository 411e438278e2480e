#pragma once

#include "Wemba/Serialization/AsyncThreadStore.h"
#include "Wemba/Serialization/Store/DestructionResult.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Serialization/Swift/Credentials.h"
#include "Wemba/Serialization/Swift/Token.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class INetworkAccessManager;
class KeyCache;
class StoragePolicy;
class SwiftFactory;

// A store whose values are the objects of one OpenStack Swift container,
// each named by its key in lower-case hexadecimal. Its directory holds only
// "store.json" (and, while it is being destroyed, "destroy"). Made by
// SwiftFactory::load, it lives on the factory's thread and asks the factory
// for its tokens; every request carries "X-Auth-Token", and a request
// refused with 401 is sent once more with a renewed token.
//
// At construction the store measures the container's bytes (on its own
// thread) and registers them at the storage policy; the load's future
// finishes then. Marked for destruction, the store empties and deletes the
// container and removes its directory when it is destroyed, blocking its
// thread meanwhile; puts arriving then are refused.
class SwiftStore : public AsyncThreadStore {
    Q_OBJECT

public:
    SwiftStore(const QString& path, SwiftFactory& factory, INetworkAccessManager& manager,
               std::shared_ptr<StoragePolicy> storagePolicy, unsigned long storageLimit, Promise<void> ready,
               QObject* parent);
    ~SwiftStore() override;

    // The credentials and container of the store directory's "store.json".
    static std::pair<Swift::Credentials, QString> loadFromJson(const QString& path);

    using AsyncThreadStore::get;
    using AsyncThreadStore::has;
    using AsyncThreadStore::keyCount;
    using AsyncThreadStore::nextKeys;
    using AsyncThreadStore::put;
    using AsyncThreadStore::rawStorageUsed;
    using AsyncThreadStore::copy;
    using AsyncThreadStore::remove;

    // Throws "SwiftStore: Can not set KeyCache twice".
    void setKeyCache(std::unique_ptr<KeyCache> cache);
    // Lists the whole container into a new cache written to path; on the
    // store's thread. Throws "SwiftStore: KeyCache already set".
    void regenerateKeyCache(const QString& path);
    // One listing of one key; on the store's thread.
    bool isEmpty() const;

    QFuture<void> commit() override;
    QFuture<Store::DestructionResult> markForDestruction() override;

    const QString& container() const { return _container; }
    const Store::UUID& uuid() const { return _uuid; }

    QNetworkRequest containerRequest(const Swift::Token& token, const QUrlQuery& query) const;
    QNetworkRequest objectRequest(const Swift::Token& token, const QByteArray& key) const;

    void has(const QByteArray& key, Promise<bool> promise) const override;
    void get(const QByteArray& key, Promise<QByteArray> promise) const override;
    void put(const QByteArray& key, const QByteArray& value, Promise<void> promise) override;
    // True when the DELETE succeeded; fails only without a token.
    void remove(const QByteArray& key, Promise<bool> promise) override;
    void keyCount(Promise<qint64> promise) const override;
    void nextKeys(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise) const override;
    void rawStorageUsed(Promise<uint64_t> promise) const override;

    // Up to limit keys after start and before end (empty: no bound).
    void internalNextKeys(const QByteArray& start, const QByteArray& end, int limit,
                          Promise<List<QByteArray>> promise) const;
    // internalNextKeys, waited for on a local event loop (at most the
    // factory's emptyCheck wait); throws its failure or "Could not perform
    // empty check".
    List<QByteArray> syncNextKeys(const QByteArray& start, const QByteArray& end, unsigned long limit) const;
    // Removes every object, in passes of 1000 keys.
    Q_INVOKABLE void clear(Promise<void> promise);

    // How a request is sent and how its reply is judged. The judge finishes
    // the promise or throws RuntimeException, which fails the promise behind
    // the frame "SwiftStore parseReply() failed".
    // How long a request goes unanswered before the store warns, once, that
    // it does not answer (the manager's own time-out is a minute).
    static constexpr int unansweredWarningMs = 15000;

    using Sender = std::function<QNetworkReply*(INetworkAccessManager&, const QNetworkRequest&)>;
    using Judge = std::function<void(QNetworkReply&)>;
    using Fail = std::function<void(const Exception&)>;

    template <typename T, typename Method, typename Handler>
    void delayCall(Promise<T> promise, const Swift::Token& token, const QNetworkRequest& request, Method method,
                   Handler handler, qint64 bodyCap = 0) const
    {
        send(token, request, Sender(method), Judge(handler), [promise](const Exception& e) { promise.setException(e); },
             bodyCap, false);
    }

protected:
    // A HEAD of the object, past the key cache.
    void hasOnServer(const QByteArray& key, Promise<bool> promise) const override;

private:
    SwiftStore(const QString& path, std::pair<Swift::Credentials, QString> loaded, SwiftFactory& factory,
               INetworkAccessManager& manager, std::shared_ptr<StoragePolicy> storagePolicy,
               unsigned long storageLimit, Promise<void> ready, QObject* parent);

    // The body cap of a listing of limit keys.
    static qint64 listingCap(int limit);

    Q_INVOKABLE void measureUsage();
    void send(const Swift::Token& token, const QNetworkRequest& prepared, Sender sender, Judge judge, Fail fail,
              qint64 bodyCap, bool retried) const;
    // Calls then with the factory's token, or fails with "Could not renew
    // token: " and the token failure.
    void withToken(Fail fail, std::function<void(const Swift::Token&)> then) const;
    void count(const QByteArray& header, std::function<void(uint64_t)> result, Fail fail) const;
    void upload(const QByteArray& key, const QByteArray& value, Promise<void> promise);
    void clearPass(Promise<void> promise);
    void destroy();

    QString _path;
    SwiftFactory& _factory;
    INetworkAccessManager& _manager;
    Swift::Credentials _credentials;
    QString _container;
    mutable Watcher::Bag<SwiftStore> _watchers{this};
    std::unique_ptr<KeyCache> _keyCache;
    std::atomic<bool> _markedForDestruction{false};
    Promise<Store::DestructionResult> _destructionPromise;
    Store::UUID _uuid;
    std::shared_ptr<StoragePolicy> _storagePolicy;
    Promise<void> _ready;
    // Set once destroy() starts: writes would recreate objects.
    bool _destroying = false;
    // Whether the store warned of a request without answer since the last
    // answer.
    bool _unansweredWarned = false;
};
