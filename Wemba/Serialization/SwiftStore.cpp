/*
 * Maps the store's operations onto HTTP requests against one Swift container: HEAD for existence
 * and counts, GET for values and listings, PUT and DELETE for changes. An operation first gets a
 * token through withToken, then goes to send, which adds the token, retries once after a 401 and
 * lets a judge turn the reply into the promise's result. Work is asynchronous on the store's
 * thread; syncNextKeys and destroy instead wait on a nested event loop, so other queued calls can
 * run in the middle of them. Clearing repeats list-and-delete passes until a listing comes back
 * empty, and destroy builds on it before deleting the container.
 */
#include "Wemba/Serialization/SwiftStore.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"
#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Success.h"
#include "Wemba/Serialization/Swift/Reply.h"
#include "Wemba/Serialization/SwiftFactory.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

// The keys of one clear pass still outstanding, and whether any of them was
// removed.
struct SwiftClearAccumulator {
    Promise<void> promise;
    List<QByteArray> keys;
    int removed = 0;
};

// These three give the manager's calls the shape of a Sender. send keeps the Sender beside the
// prepared request, so the same call can be made again with a renewed token.
QNetworkReply* swiftHead(INetworkAccessManager& manager, const QNetworkRequest& request)
{
    return manager.head(request);
}

QNetworkReply* swiftGet(INetworkAccessManager& manager, const QNetworkRequest& request)
{
    return manager.get(request);
}

QNetworkReply* swiftDelete(INetworkAccessManager& manager, const QNetworkRequest& request)
{
    return manager.deleteResource(request);
}

// Forwards a failure to the promise. The copy held in the callback must stand for the same result
// as the caller's promise, which the whole file relies on when it passes promises by value.
template <typename T>
SwiftStore::Fail swiftFailOf(Promise<T> promise)
{
    return [promise](const Exception& e) { promise.setException(e); };
}

} // namespace

// Delegates so that one reading of "store.json" supplies both the credentials and the container.
// loadFromJson runs before any base or member is built, so a missing or bad configuration throws
// without a half-made store.
SwiftStore::SwiftStore(const QString& path, SwiftFactory& factory, INetworkAccessManager& manager,
                       std::shared_ptr<StoragePolicy> storagePolicy, unsigned long storageLimit, Promise<void> ready,
                       QObject* parent)
    : SwiftStore(path, loadFromJson(path), factory, manager, std::move(storagePolicy), storageLimit,
                 std::move(ready), parent)
{
}

SwiftStore::SwiftStore(const QString& path, std::pair<Swift::Credentials, QString> loaded, SwiftFactory& factory,
                       INetworkAccessManager& manager, std::shared_ptr<StoragePolicy> storagePolicy,
                       unsigned long storageLimit, Promise<void> ready, QObject* parent)
    : AsyncThreadStore(storageLimit, parent)
    , _path(path)
    , _factory(factory)
    , _manager(manager)
    , _credentials(std::move(loaded.first))
    , _container(std::move(loaded.second))
    , _uuid(Store::UUID::fromJson(KeyValueFactory::parseConfig(QDir(path).filePath(QStringLiteral("store.json")))))
    , _storagePolicy(std::move(storagePolicy))
    , _ready(std::move(ready))
{
    // The measurement uses the manager, which belongs to the factory's
    // thread: posted to the store, it runs there once load() has moved it.
    QMetaObject::invokeMethod(this, "measureUsage", Qt::QueuedConnection);
}

// Unregistering comes first and happens for marked and unmarked stores alike, as the policy was
// given a raw pointer to this store. The remote cleanup runs in the destructor's body, while the
// watchers and other members it needs still exist.
SwiftStore::~SwiftStore()
{
    _storagePolicy->unregisterStore(_uuid, this);
    if (!_markedForDestruction.load())
        return;
    try {
        destroy();
        _destructionPromise.setResult(Store::DestructionResult());
    } catch (const Exception& e) {
        // An exception must not leave a destructor, or the program would terminate. The failure
        // therefore travels as a DestructionResult, and whoever holds the future has to look into
        // the result instead of expecting a throw.
        const RuntimeException framed =
            RuntimeException(e.event()).withFrame(QStringLiteral("Could not destroy all resources"), {}, HERE);
        _destructionPromise.setResult(Store::DestructionResult(framed.event()));
    }
}

// The path is the store's directory, not the file. The directory and the file are checked apart,
// so that the two cases give different messages, and only a missing directory is also logged.
std::pair<Swift::Credentials, QString> SwiftStore::loadFromJson(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        LOG_WARNING("Could not load from path: {path}", path);
        throw RuntimeException("Could not load SwiftStore: Json config does not exist", {}, HERE);
    }
    const QString file = QDir(path).filePath(QStringLiteral("store.json"));
    if (!QFileInfo::exists(file))
        throw RuntimeException("Could not load SwiftStore: Could not load json config", {}, HERE);
    return SwiftFactory::loadFromJson(file);
}

// Asks the container for its byte count, and only on success sets the limiter, registers at the
// policy and then finishes _ready. Whoever waits for _ready thus finds the store already
// registered; after a failure it was never registered here.
void SwiftStore::measureUsage()
{
    Promise<uint64_t> used;
    rawStorageUsed(used);
    _watchers.watch(
        used.future(),
        [this](uint64_t bytes) {
            _limiter.updateCallFrequency(bytes);
            _storagePolicy->registerStore(_uuid, this, bytes);
            _ready.setResult();
        },
        [this](const Exception& e) {
            // The cause (the status, the missing container) stays in the
            // frames behind.
            _ready.setException(
                RuntimeException(e.event()).withFrame("Failed to get rawStorageUsed" + e.message(), {}, HERE));
        });
}

void SwiftStore::setKeyCache(std::unique_ptr<KeyCache> cache)
{
    if (_keyCache)
        throw RuntimeException("SwiftStore: Can not set KeyCache twice", {}, HERE);
    _keyCache = std::move(cache);
}

// Pages through the container, using the last key of each page as the marker of the next. Only an
// empty page ends the loop, so a short last page still costs one more request. The cache becomes
// the store's own after the flush succeeded; until then has() keeps asking the server, so a
// failure half-way leaves no incomplete cache in use.
void SwiftStore::regenerateKeyCache(const QString& path)
{
    if (_keyCache)
        throw RuntimeException("SwiftStore: KeyCache already set", {}, HERE);
    auto cache = std::make_unique<KeyCache>();
    QByteArray start;
    for (;;) {
        const List<QByteArray> page = syncNextKeys(start, QByteArray(), AsyncThreadStore::listingPageSize);
        // Swift lists names after the marker, in ascending order. Lower-case hexadecimal keeps the
        // byte order of the keys, so the comparison below agrees with the server's order.
        if (page.isEmpty())
            break;
        // A server that does not move past the marker would be asked for
        // ever.
        if (!start.isEmpty() && !(start < page.last()))
            throw RuntimeException("Could not regenerate KeyCache: the listing does not advance", {}, HERE);
        for (const QByteArray& key : page)
            cache->addKey(key);
        start = page.last();
    }
    cache->setPath(path);
    if (!cache->flush())
        throw RuntimeException("Could not regenerate KeyCache: Could not flush to disk.", {}, HERE);
    setKeyCache(std::move(cache));
}

bool SwiftStore::isEmpty() const
{
    return syncNextKeys(QByteArray(), QByteArray(), 1).isEmpty();
}

// Nothing is held back locally: a put's promise succeeds only after the server's reply was judged,
// so there is nothing left to write here.
QFuture<void> SwiftStore::commit()
{
    return success();
}

// Only sets the flag and hands out the future. The work starts in the destructor, so the future
// stays unfinished until the store is deleted; blocking on it in the thread that must delete the
// store would never end.
QFuture<Store::DestructionResult> SwiftStore::markForDestruction()
{
    _markedForDestruction.exchange(true);
    return _destructionPromise.future();
}

QNetworkRequest SwiftStore::containerRequest(const Swift::Token& token, const QUrlQuery& query) const
{
    QUrl url(token.storageUrl() + QLatin1Char('/') + _container);
    url.setQuery(query);
    return QNetworkRequest(url);
}

// The hexadecimal name keeps any key within one path segment: the key "a/b" becomes "612f62", so
// its slash can't split the URL. The listing markers use the same encoding and must change
// together with this one.
QNetworkRequest SwiftStore::objectRequest(const Swift::Token& token, const QByteArray& key) const
{
    return QNetworkRequest(
        QUrl(token.storageUrl() + QLatin1Char('/') + _container + QLatin1Char('/') + QString::fromLatin1(key.toHex())));
}

// The token may come at once from the factory's cache or later from a request, so the callbacks
// must own what they use. Captured keys, values and promises are copies for that reason.
void SwiftStore::withToken(Fail fail, std::function<void(const Swift::Token&)> then) const
{
    _watchers.watch(
        _factory.getToken(_credentials), [then](const Swift::Token& token) { then(token); },
        [fail](const Exception& e) { fail(RuntimeException("Could not renew token: " + e.message(), {}, HERE)); });
}

// Sends one request and sees it through to the judge or to fail. The judge is expected to finish
// the promise itself; send only handles what the judge throws. A bodyCap of 0 means no limit on
// the body.
void SwiftStore::send(const Swift::Token& token, const QNetworkRequest& prepared, Sender sender, Judge judge,
                      Fail fail, qint64 bodyCap, bool retried) const
{
    // The token goes into a copy. The prepared request stays without one, so the retry can set the
    // renewed token on it.
    QNetworkRequest request(prepared);
    request.setRawHeader("X-Auth-Token", token.token());
    QNetworkReply* reply = sender(_manager, request);
    auto* self = const_cast<SwiftStore*>(this);
    // A store that goes away takes its replies with it; their outcome goes
    // nowhere.
    connect(self, &QObject::destroyed, reply, &QObject::deleteLater);
    if (bodyCap > 0) {
        connect(reply, &QNetworkReply::downloadProgress, self, [reply, bodyCap](qint64 received, qint64) {
            if (received > bodyCap && !reply->property(Swift::Reply::overCapProperty).toBool()) {
                // Marked before the abort, because abort() also emits finished and the judge may
                // run from there. The mark also keeps later progress signals from aborting again.
                reply->setProperty(Swift::Reply::overCapProperty, true);
                reply->abort();
            }
        });
    }
    // A store that answers nothing shows in the log long before the
    // manager's time-out ends the request: once, until an answer comes.
    auto* unanswered = new QTimer(reply);
    unanswered->setSingleShot(true);
    connect(unanswered, &QTimer::timeout, self, [self] {
        if (self->_unansweredWarned)
            return;
        self->_unansweredWarned = true;
        const QString container = self->_container;
        const std::chrono::seconds waited(unansweredWarningMs / 1000);
        LOG_WARNING("The Swift store has not answered a request for {waited}.", waited, container);
    });
    unanswered->start(unansweredWarningMs);
    connect(reply, &QNetworkReply::finished, self, [self, reply, prepared, sender, judge, fail, bodyCap, retried] {
        reply->disconnect(self);
        reply->deleteLater();
        // Any HTTP status, even an error, counts as an answer and arms the warning again. Status 0
        // means that none came, so a series of dead requests logs the warning once.
        if (Swift::Reply::status(*reply) != 0)
            self->_unansweredWarned = false;
        // Only the first 401 leads here. The second send passes retried as true, so another 401
        // goes to the judge as an ordinary failure instead of renewing tokens without end.
        if (!retried && reply->error() == QNetworkReply::AuthenticationRequiredError) {
            self->_watchers.watch(
                self->_factory.refreshToken(self->_credentials),
                [self, prepared, sender, judge, fail, bodyCap](const Swift::Token& renewed) {
                    self->send(renewed, prepared, sender, judge, fail, bodyCap, true);
                },
                [fail](const Exception& e) {
                    fail(RuntimeException("Could not renew token: " + e.message(), {}, HERE));
                });
            return;
        }
        try {
            judge(*reply);
        } catch (const RuntimeException& e) {
            // The judge's text names the status, or the network error when
            // no answer came (status 0).
            const QString container = self->_container;
            const QString cause = e.message();
            LOG_WARNING("A Swift request failed: {cause}", cause, container);
            fail(e.withFrame(QStringLiteral("SwiftStore parseReply() failed"), {{"containerId", self->_container}},
                             HERE));
        }
    });
}

// A key absent from the cache is answered without a request. This holds only while the cache knows
// every key in the container, which is why upload() adds keys before sending and drops a cache
// that can't take one.
void SwiftStore::has(const QByteArray& key, Promise<bool> promise) const
{
    // The cache's "true" only means "maybe": the server decides.
    if (_keyCache && !_keyCache->hasKey(key)) {
        promise.setResult(false);
        return;
    }
    withToken(swiftFailOf(promise), [this, key, promise](const Swift::Token& token) {
        delayCall(promise, token, objectRequest(token, key), &swiftHead,
                  [promise](QNetworkReply& reply) { promise.setResult(Swift::Reply::hasResult(reply)); });
    });
}

// Differs from has() in never looking at the key cache, so it finds an object even when the cache
// lacks its key.
void SwiftStore::hasOnServer(const QByteArray& key, Promise<bool> promise) const
{
    withToken(swiftFailOf(promise), [this, key, promise](const Swift::Token& token) {
        delayCall(promise, token, objectRequest(token, key), &swiftHead,
                  [promise](QNetworkReply& reply) { promise.setResult(Swift::Reply::hasResult(reply)); });
    });
}

void SwiftStore::get(const QByteArray& key, Promise<QByteArray> promise) const
{
    withToken(swiftFailOf(promise), [this, key, promise](const Swift::Token& token) {
        delayCall(
            promise, token, objectRequest(token, key), &swiftGet,
            [promise](QNetworkReply& reply) { promise.setResult(Swift::Reply::getResult(reply)); },
            Swift::Reply::objectBodyCap);
    });
}

// Refusals come in order of cost: destruction and the policy are checked locally, and the
// container is measured only when the limiter asks for it. In that case the upload starts from the
// measurement's success callback, so a failed measurement uploads nothing.
void SwiftStore::put(const QByteArray& key, const QByteArray& value, Promise<void> promise)
{
    // destroy() waits on nested event loops, in which puts already queued can still arrive.
    // Letting them through could fill the container again and make its deletion fail.
    if (_destroying) {
        promise.setException(RuntimeException("SwiftStore is being destroyed", {}, HERE));
        return;
    }
    if (!_storagePolicy->mayWrite(uint64_t(value.size()))) {
        promise.setException(RuntimeException("May not write", {}, HERE));
        return;
    }
    if (!_limiter.isCheckNeeded()) {
        upload(key, value, promise);
        return;
    }
    Promise<uint64_t> used;
    rawStorageUsed(used);
    _watchers.watch(
        used.future(),
        [this, key, value, promise](uint64_t bytes) {
            _storagePolicy->updateUsage(_uuid, bytes);
            // The figure is what the container held before this put; the size of the new value is
            // not part of it.
            if (_limiter.isLimitReached(bytes)) {
                promise.setException(
                    RuntimeException(QStringLiteral("Storage limit has reached. Used space: %1").arg(bytes), {}, HERE));
                return;
            }
            upload(key, value, promise);
        },
        promise);
}

void SwiftStore::upload(const QByteArray& key, const QByteArray& value, Promise<void> promise)
{
    // The key enters the cache before the PUT. If the upload then fails, the extra key costs has()
    // a needless HEAD, whereas a missing key would make it deny an existing object.
    if (_keyCache) {
        try {
            _keyCache->addKey(key);
        } catch (const RuntimeException&) {
            LOG_ERROR("KeyCache could not add key to KeyCache at path: {_path}", _path);
            // A cache lacking this key would give wrong answers, so it is dropped altogether and
            // has() asks the server from here on.
            _keyCache.reset();
        }
    }
    withToken(swiftFailOf(promise), [this, key, value, promise](const Swift::Token& token) {
        QNetworkRequest request = objectRequest(token, key);
        request.setRawHeader("Content-length", QByteArray::number(value.size()));
        const uint64_t size = uint64_t(value.size());
        delayCall(
            promise, token, request,
            [value](INetworkAccessManager& manager, const QNetworkRequest& prepared) {
                return manager.put(prepared, value);
            },
            [this, promise, size](QNetworkReply& reply) {
                Swift::Reply::putResult(reply);
                // Reached only if putResult did not throw, so a refused upload adds nothing to the
                // usage.
                _storagePolicy->incUsage(_uuid, size);
                promise.setResult();
            });
    });
}

// The key stays in the key cache. That is harmless, as a hit there only sends has() on to the
// server.
void SwiftStore::remove(const QByteArray& key, Promise<bool> promise)
{
    withToken(swiftFailOf(promise), [this, key, promise](const Swift::Token& token) {
        delayCall(promise, token, objectRequest(token, key), &swiftDelete,
                  [promise](QNetworkReply& reply) { promise.setResult(Swift::Reply::removeResult(reply)); });
    });
}

// Reads one numeric header from a HEAD of the container, so no listing is needed. It takes plain
// callbacks instead of a promise because its callers convert the number to different types.
void SwiftStore::count(const QByteArray& header, std::function<void(uint64_t)> result, Fail fail) const
{
    withToken(fail, [this, header, result, fail](const Swift::Token& token) {
        send(token, containerRequest(token, QUrlQuery()), &swiftHead,
             [this, header, result](QNetworkReply& reply) {
                 result(Swift::Reply::countResult(reply, header, _container));
             },
             fail, 0,
             false);
    });
}

void SwiftStore::keyCount(Promise<qint64> promise) const
{
    // The header's value is unsigned, so it is capped before the cast: anything above
    // 9223372036854775807 is reported as that number instead of turning negative.
    count(
        "X-Container-Object-Count",
        [promise](uint64_t value) { promise.setResult(qint64(std::min<uint64_t>(value, uint64_t(LLONG_MAX)))); },
        swiftFailOf(promise));
}

void SwiftStore::rawStorageUsed(Promise<uint64_t> promise) const
{
    count(
        "X-Container-Bytes-Used", [promise](uint64_t value) { promise.setResult(value); }, swiftFailOf(promise));
}

void SwiftStore::nextKeys(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise) const
{
    // Capped before narrowing: with a 64-bit size_t, 5000000000 becomes 2147483647, where a bare
    // cast would give 705032704.
    internalNextKeys(lastKey, QByteArray(), int(std::min<size_t>(numKeys, size_t(INT_MAX))), promise);
}

// A limit of 0 or less counts as one line, since a cap of 0 would switch the check in send() off.
// The widening to qint64 comes before the multiplication, so a large limit does not overflow an
// int.
qint64 SwiftStore::listingCap(int limit)
{
    return qint64(std::max(limit, 1)) * Swift::Reply::listingLineCap;
}

void SwiftStore::internalNextKeys(const QByteArray& start, const QByteArray& end, int limit,
                                  Promise<List<QByteArray>> promise) const
{
    QUrlQuery query;
    if (!start.isEmpty())
        query.addQueryItem(QStringLiteral("marker"), QString::fromLatin1(start.toHex()));
    if (!end.isEmpty())
        query.addQueryItem(QStringLiteral("end_marker"), QString::fromLatin1(end.toHex()));
    query.addQueryItem(QStringLiteral("limit"), QString::number(limit));
    withToken(swiftFailOf(promise), [this, query, limit, promise](const Swift::Token& token) {
        const qint64 cap = listingCap(limit);
        delayCall(
            promise, token, containerRequest(token, query), &swiftGet,
            [promise, cap](QNetworkReply& reply) { promise.setResult(Swift::Reply::listingResult(reply, cap)); }, cap);
    });
}

// Must run on the store's thread, where the watchers deliver the result. While it waits, other
// events of that thread are handled, so callers can't assume that the store's state is unchanged
// afterwards.
List<QByteArray> SwiftStore::syncNextKeys(const QByteArray& start, const QByteArray& end, unsigned long limit) const
{
    Promise<List<QByteArray>> promise;
    internalNextKeys(start, end, int(std::min<unsigned long>(limit, INT_MAX)), promise);
    QFuture<List<QByteArray>> future = promise.future();
    if (!SwiftFactory::waitForFuture(future, _factory.waits().emptyCheck))
        throw RuntimeException("Could not perform empty check", {}, HERE);
    // The future has finished, so this does not block; it rethrows the listing's failure. A future
    // that was cancelled finishes without a result, and reading one from it would be invalid,
    // hence the count check.
    future.waitForFinished();
    if (future.resultCount() == 0)
        throw RuntimeException("Canceled", {}, HERE);
    return future.result();
}

void SwiftStore::clear(Promise<void> promise)
{
    clearPass(promise);
}

// Lists up to 1000 keys from the start, removes them and calls itself again until a listing is
// empty. With 2500 keys and no failures that makes passes of 1000, 1000 and 500, then a fourth
// listing that finishes the promise. No marker is needed, because removed keys no longer show up,
// while those left over are tried again.
void SwiftStore::clearPass(Promise<void> promise)
{
    Promise<List<QByteArray>> page;
    nextKeys(QByteArray(), 1000, page);
    _watchers.watch(
        page.future(),
        [this, promise](const List<QByteArray>& keys) {
            if (keys.isEmpty()) {
                _storagePolicy->updateUsage(_uuid, 0);
                promise.setResult();
                return;
            }
            auto accumulator = std::make_shared<SwiftClearAccumulator>();
            // The full list is in place before the first removal is sent, so early replies can't
            // make the pass look complete. The callbacks shrink this copy, not the list the loop
            // walks.
            accumulator->keys = keys;
            for (const QByteArray& key : keys) {
                Promise<bool> removal;
                remove(key, removal);
                _watchers.watch(
                    removal.future(),
                    [accumulator, key](bool removed) {
                        if (removed)
                            ++accumulator->removed;
                        // A key the server did not remove is also struck off: the pass ends when
                        // all are answered, and the count of removed ones decides whether another
                        // pass is worthwhile.
                        accumulator->keys.removeAll(key);
                        if (accumulator->keys.isEmpty())
                            accumulator->promise.setResult();
                    },
                    [accumulator, key](const Exception&) {
                        accumulator->keys.removeAll(key);
                        _log->log(Severity::Warning, QStringLiteral("Accumulator failed"), __PRETTY_FUNCTION__,
                                  __LINE__, {{QStringLiteral("_keys.size()"), accumulator->keys.size()}});
                        accumulator->promise.setException(RuntimeException("Could not remove key", {}, HERE));
                    });
            }
            _watchers.watch(
                accumulator->promise.future(),
                [this, promise, accumulator] {
                    // A pass that removed nothing would be repeated at full
                    // speed for ever.
                    if (accumulator->removed == 0) {
                        promise.setException(RuntimeException("Could not remove all keys", {}, HERE));
                        return;
                    }
                    clearPass(promise);
                },
                [promise](const Exception&) {
                    promise.setException(RuntimeException("Could not remove all keys", {}, HERE));
                });
        },
        [promise](const Exception& e) {
            LOG_WARNING("SwiftStore::clear - nextKeysPromise failure");
            promise.setException(RuntimeException("Could not renew token: " + e.message(), {}, HERE));
        });
}

// Runs only from the destructor and blocks there in steps: marker file, clearing, token,
// container, then the local files. Any failure throws and skips the rest, so the directory, its
// "store.json" and the marker stay as long as the remote container was not confirmed deleted.
void SwiftStore::destroy()
{
    _destroying = true;
    const QDir directory(_path);
    {
        QFile marker(directory.filePath(QStringLiteral("destroy")));
        if (!marker.open(QIODevice::WriteOnly))
            throw RuntimeException("Could not create destruction marker file", {}, HERE);
    }
    const SwiftFactory::Waits& waits = _factory.waits();

    Promise<void> cleared;
    clear(cleared);
    QFuture<void> clearing = cleared.future();
    // Swift refuses to delete a container that still holds objects, so clearing has to finish
    // first.
    if (!SwiftFactory::waitForFuture(clearing, waits.clear))
        throw RuntimeException("Could not clear the container in time", {}, HERE);
    clearing.waitForFinished();

    // Asked for only now, as clearing may take up to ten minutes by default and may have renewed
    // the token on the way.
    const QFuture<Swift::Token> tokenFuture = _factory.getToken(_credentials);
    if (!SwiftFactory::waitForFuture(tokenFuture, waits.destroyToken))
        throw RuntimeException("Could not get a token to delete Swift container",
                               {{"path", _path}, {"containerId", _container}}, HERE);
    const Swift::Token token = tokenFuture.result();

    QNetworkRequest request(QUrl(token.storageUrl() + QLatin1Char('/') + _container));
    request.setRawHeader("X-Auth-Token", token.token());
    // This request bypasses send(), so a 401 is not retried but reported by the switch below. The
    // reply is owned here and released on the throwing paths too.
    qunique_ptr<QNetworkReply> reply(_manager.deleteResource(request));
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        timer.start(int(waits.destroyRequest.count()));
        // Checked first, because a reply already finished would not emit its signal again and the
        // loop would run until the timer.
        if (!reply->isFinished())
            loop.exec();
    }
    if (!reply->isFinished())
        throw RuntimeException("Destruction request timed out", {}, HERE);
    const int status = Swift::Reply::status(*reply);
    switch (status) {
    case 204:
        break;
    case 401:
        throw RuntimeException("Unauthorized to destroy swift container", {}, HERE);
    case 404:
        throw RuntimeException("Remote Swift container not found", {}, HERE);
    case 409:
        throw RuntimeException("Remote Swift container is not empty", {}, HERE);
    // A request that ended without any answer also lands here, with status 0. The reason phrase
    // comes from the server, so it is cut to 100 characters.
    default:
        throw RuntimeException(
            QStringLiteral("Unknown error while destroying remote Swift container: %1: %2")
                .arg(status)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().left(100)),
            {}, HERE);
    }

    // A key cache and its file would keep the directory from going.
    _keyCache.reset();
    const QString keyCacheFile = directory.filePath(QStringLiteral("KeyCache"));
    if (QFileInfo::exists(keyCacheFile) && !QFile::remove(keyCacheFile))
        throw RuntimeException("Could not remove the key cache file", {{"path", keyCacheFile}}, HERE);
    AsyncStore::cleanDirectory(_path);
    // Comes last, so the policy drops the store's entry only once both the container and the
    // directory have been dealt with.
    _storagePolicy->removeStore(_uuid);
}
