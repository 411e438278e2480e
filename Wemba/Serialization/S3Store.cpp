/*
 * Serves key-value requests from the objects of one bucket through an S3Client. A put passes the
 * storage policy and the limiter, then upload() and trackWrite(), which counts it until it is
 * answered. The constructor queues start(), whose listing fills the key cache and registers the
 * store at the policy before the load's future finishes. The destructor unregisters the store and,
 * if it was marked, runs destroy(), which relies on the write count and the _destroying flag to
 * keep late writes out. The count, the flag and the cache have no lock and belong to the store's
 * thread.
 */
#include "Wemba/Serialization/S3Store.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"
#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Success.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <climits>

namespace {

// The object of "store.json"; empty when the file is missing or no object.
QJsonObject s3StoreJson(const QString& configPath)
{
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    // A store.json is a few hundred bytes; nothing larger is one.
    return QJsonDocument::fromJson(file.read(1 << 20)).object();
}

QByteArray s3StoreBucket(const QString& configPath)
{
    // Called from the constructor's initialiser list, so a missing file or an empty entry throws
    // before a client is made.
    const QByteArray bucket = s3StoreJson(configPath).value(QStringLiteral("bucket")).toString().toLatin1();
    if (bucket.isEmpty())
        throw RuntimeException("bucket identifier is empty", {}, HERE);
    return bucket;
}

} // namespace

S3Store::S3Store(INetworkAccessManager& manager, const AwsCredentials& credentials, const QString& configPath,
                 const AWSProvider& provider, std::shared_ptr<StoragePolicy> policy, unsigned long storageLimit,
                 Promise<void> ready, QObject* parent)
    : AsyncThreadStore(storageLimit, parent)
    , _configPath(configPath)
    , _client(std::make_unique<S3Client>(
          manager, credentials, s3StoreBucket(configPath),
          provider, s3StoreJson(configPath).value(QStringLiteral("prefix")).toString().toLatin1()))
    // Never bound to a file: the cache starts empty on every run and is
    // filled from the first listing.
    , _keyCache(std::make_unique<KeyCache>())
    , _uuid(Store::UUID::fromJson(KeyValueFactory::parseConfig(configPath)))
    , _storagePolicy(std::move(policy))
{
    // The listing goes through the manager, which belongs to the thread the
    // store is made to live on: posted to the store, it runs there once the
    // factory has moved it.
    QMetaObject::invokeMethod(
        this, [this, ready] { start(ready); }, Qt::QueuedConnection);
}

S3Store::~S3Store()
{
    // Unregistered first, so the policy no longer lists this object while the removal below
    // processes events.
    _storagePolicy->unregisterStore(_uuid, this);
    if (_markedForDestruction.load()) {
        // A destructor must not throw: the outcome, good or bad, goes to the future that
        // markForDestruction() handed out.
        try {
            destroy();
            _destruction.setResult(Store::DestructionResult());
        } catch (const Exception& e) {
            const RuntimeException framed =
                RuntimeException(e.event()).withFrame(QStringLiteral("Could not destroy all resources"), {}, HERE);
            _destruction.setResult(Store::DestructionResult(framed.event()));
        }
    }
}

void S3Store::start(Promise<void> ready)
{
    Promise<uint64_t> used;
    // recordKey() may drop the cache while the listing is still running. The callback compares
    // this pointer with the current one, so it never writes to a freed cache.
    KeyCache* cache = _keyCache.get();
    _client->rawStorageUsed(used, [this, cache](const QByteArray& key) {
        if (_keyCache.get() == cache && cache)
            cache->addKey(key);
    });
    _storeWatchers.watch(
        used.future(),
        [this, ready](uint64_t bytes) {
            // From here on has() may trust an absent key. The promise is finished last, so whoever
            // waits for the load finds the cache complete and the store registered.
            _keyCacheComplete = true;
            _limiter.updateCallFrequency(bytes);
            _storagePolicy->registerStore(_uuid, this, bytes);
            ready.setResult();
        },
        [ready](const Exception& e) {
            // The first frame's description, if there is one, replaces the plain message as the
            // cause. After a failure the cache stays incomplete, so has() keeps asking the
            // service.
            QString cause = e.message();
            const auto frames = e.event().frames();
            if (!frames.empty())
                cause = frames.front().description();
            ready.setException(RuntimeException("Failed to get rawStorageUsed" + cause, {}, HERE));
        });
}

QFuture<void> S3Store::commit()
{
    return success();
}

QFuture<Store::DestructionResult> S3Store::markForDestruction()
{
    // Only sets the flag. The future finishes in the destructor, so waiting for it while keeping
    // the store alive would not end.
    _markedForDestruction.store(true);
    return _destruction.future();
}

QByteArray S3Store::name() const
{
    return _client->name();
}

QByteArray S3Store::prefix() const
{
    return _client->prefix();
}

QJsonObject S3Store::credentials() const
{
    return _client->credentials().toObject();
}

void S3Store::has(const QByteArray& key, Promise<bool> promise) const
{
    // Only absence is answered locally. remove() leaves its key in the cache, so a key found there
    // may be gone and the service has to decide.
    if (_keyCache && _keyCacheComplete && !_keyCache->hasKey(key)) {
        promise.setResult(false);
        return;
    }
    _client->has(key, promise);
}

void S3Store::hasOnServer(const QByteArray& key, Promise<bool> promise) const
{
    _client->has(key, promise);
}

void S3Store::get(const QByteArray& key, Promise<QByteArray> promise) const
{
    _client->get(key, promise);
}

void S3Store::remove(const QByteArray& key, Promise<bool> promise)
{
    // Deletes are not counted as writes in flight: one that lands late cannot bring an object
    // back.
    _client->remove(key, promise, _uuid, _storagePolicy);
}

void S3Store::recordKey(const QByteArray& key)
{
    if (!_keyCache)
        return;
    try {
        _keyCache->addKey(key);
    } catch (const RuntimeException&) {
        _log->log(Severity::Error,
                  QStringLiteral("KeyCache could not add key to KeyCache at path: %1")
                      .arg(QFileInfo(_configPath).absoluteFilePath() + QStringLiteral("/.keyCache")),
                  __PRETTY_FUNCTION__, __LINE__, {});
        // A cache that lacks a stored key would make has() deny an existing object. It is dropped
        // whole, and has() asks the service from then on.
        _keyCache.reset();
    }
}

void S3Store::put(const QByteArray& key, const QByteArray& value, Promise<void> promise)
{
    // Recorded before the checks: a key whose put is then refused costs one needless request,
    // while a stored key missing from the cache would give a wrong answer.
    recordKey(key);
    if (!_storagePolicy->mayWrite(uint64_t(value.size()))) {
        promise.setException(RuntimeException("May not write", {}, HERE));
        return;
    }
    if (!_limiter.isCheckNeeded()) {
        upload(key, value, promise);
        return;
    }
    // The limiter asks for a fresh figure, which takes another listing; the put goes on in the
    // watcher once the sum has arrived.
    Promise<uint64_t> used;
    _client->rawStorageUsed(used);
    _storeWatchers.watch(
        used.future(),
        [this, key, value, promise](uint64_t bytes) {
            _storagePolicy->updateUsage(_uuid, bytes);
            if (_limiter.isLimitReached(bytes)) {
                promise.setException(
                    RuntimeException(QStringLiteral("Storage limit has reached. Used space: %1").arg(bytes), {}, HERE));
                return;
            }
            // destroy() may have begun while the listing ran; upload() tests for that again.
            upload(key, value, promise);
        },
        promise);
}

Promise<void> S3Store::trackWrite(Promise<void> promise)
{
    // The client finishes this inner promise, and the watcher passes the result on to the
    // caller's. The count drops on success and on failure alike, before the caller hears of it; a
    // promise left unfinished would keep destroy() waiting.
    Promise<void> inner;
    ++_writesInFlight;
    _storeWatchers.watch(
        inner.future(),
        [this, promise] {
            --_writesInFlight;
            promise.setResult();
        },
        [this, promise](const Exception& e) {
            --_writesInFlight;
            promise.setException(e);
        });
    return inner;
}

void S3Store::upload(const QByteArray& key, const QByteArray& value, Promise<void> promise)
{
    if (_destroying) {
        promise.setException(RuntimeException("S3Store is being destroyed", {}, HERE));
        return;
    }
    _client->put(key, value, trackWrite(promise), _uuid, _storagePolicy);
}

void S3Store::copy(const QByteArray& key, const AsyncStore* source, Promise<void> promise)
{
    if (!source) {
        promise.setException(RuntimeException("No source store to copy from", {}, HERE));
        return;
    }
    // The cast gives null for another kind of store. The whole credentials objects are compared,
    // so a difference in any field leads to the general copy below.
    const auto* s3Source = dynamic_cast<const S3Store*>(source);
    if (s3Source && s3Source->credentials() == credentials()) {
        if (_destroying) {
            promise.setException(RuntimeException("S3Store is being destroyed", {}, HERE));
            return;
        }
        // The copy adds an object the key cache must know of.
        recordKey(key);
        // With bucket "b", prefix "p" and key bytes 0A FF the source is "b/p/0aff", or "b/0aff"
        // without a prefix.
        QByteArray from = s3Source->name() + '/';
        if (!s3Source->prefix().isEmpty())
            from += s3Source->prefix() + '/';
        _client->copy(key, from + key.toHex(), trackWrite(promise));
        return;
    }
    _storeWatchers.watch(
        AsyncStore::copy(key, source), [promise] { promise.setResult(); }, promise);
}

void S3Store::keyCount(Promise<qint64> promise) const
{
    _client->keyCount(promise);
}

void S3Store::nextKeys(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise) const
{
    // Clamped before narrowing: a request for 3000000000 keys becomes 2147483647 and not a
    // negative number.
    _client->nextKeys(lastKey, int(std::min<size_t>(numKeys, size_t(INT_MAX))), promise);
}

void S3Store::rawStorageUsed(Promise<uint64_t> promise) const
{
    _client->rawStorageUsed(promise);
}

void S3Store::destroy()
{
    const QString directory = QFileInfo(_configPath).absolutePath();
    // The marker comes first, so that a removal cut short is recognised and S3Factory::load()
    // refuses the directory.
    AsyncStore::createDestroyFile(directory);
    // Writes still on their way would land after the emptying: they are
    // waited for (the manager's time-out ends each), and no new one starts.
    _destroying = true;
    // The replies that lower the count arrive as events on this thread, so sleeping without
    // processing them would never end. Other handlers run here too, which is why the flag is set
    // before the loop.
    while (_writesInFlight > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // With a prefix only its own objects go, as other stores may share the bucket.
    if (_client->hasPrefix()) {
        if (!_client->deletePrefix())
            throw RuntimeException("Failed to delete Prefix", {{"Prefix", QString::fromLatin1(_client->prefix())}},
                                   HERE);
    } else if (!_client->deleteBucket()) {
        throw RuntimeException("Failed to delete Bucket", {{"Bucket", QString::fromLatin1(_client->name())}}, HERE);
    }
    // Reached only after the remote objects are gone: until then store.json is needed, as it holds
    // the account and the bucket name.
    AsyncStore::cleanDirectory(directory);
    _storagePolicy->removeStore(_uuid);
}
