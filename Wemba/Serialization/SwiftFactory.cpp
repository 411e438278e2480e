/*
 * Creates and loads Swift stores and shares authentication tokens among their users. The attempts
 * are kept by credentials under _mutex: getToken() serves a finished one, and refreshToken()
 * starts, joins or replaces one. Network requests are sent on the factory's thread, while callers
 * on other threads hold or wait for futures. create() makes the directory, then the container, and
 * writes store.json last; load() checks that file before it builds a store.
 */
#include "Wemba/Serialization/SwiftFactory.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Serialization/SwiftStore.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QThread>

SwiftFactory::SwiftFactory(INetworkAccessManager& manager, std::shared_ptr<StoragePolicy> storagePolicy,
                           QObject* parent)
    : KeyValueFactory(parent), _manager(manager), _storagePolicy(std::move(storagePolicy))
{
}

SwiftFactory::~SwiftFactory() = default;

qunique_ptr<Swift::Attempt> SwiftFactory::startAttempt(const Swift::Credentials& credentials)
{
    // The attempt is born on the calling thread, and only the thread an object lives in may move
    // it to another one, as happens below.
    qunique_ptr<Swift::Attempt> attempt(new Swift::Attempt(credentials));
    if (QThread::currentThread() == thread()) {
        attempt->send(_manager);
        return attempt;
    }
    // The manager belongs to this factory's thread: the request is sent
    // there. Posted to the attempt, the call goes away with it.
    attempt->moveToThread(thread());
    Swift::Attempt* raw = attempt.get();
    INetworkAccessManager* manager = &_manager;
    QMetaObject::invokeMethod(
        raw, [raw, manager] { raw->send(*manager); }, Qt::QueuedConnection);
    return attempt;
}

QFuture<Swift::Token> SwiftFactory::getToken(const Swift::Credentials& credentials)
{
    {
        // The scope ends the lock before refreshToken(), which takes the same mutex itself.
        QMutexLocker lock(&_mutex);
        auto it = _attempts.find(credentials);
        // hasToken() is also true for a failure, hence the second test. A running attempt falls
        // through to refreshToken(), which joins it.
        if (it != _attempts.end() && it->second->hasToken()) {
            // A failure is served again only for a while: without a token
            // no request ever meets the refusal that would renew it.
            if (!it->second->hasFailed() || it->second->sinceFailure() < _waits.failedTokenRetry)
                return it->second->future();
        }
    }
    // Another thread may change the attempt between the two locks, so refreshToken() looks it up
    // anew and does not rely on what was seen here.
    return refreshToken(credentials);
}

QFuture<Swift::Token> SwiftFactory::refreshToken(const Swift::Credentials& credentials)
{
    QMutexLocker lock(&_mutex);
    // With no attempt, one is started; a finished one is replaced, whatever its outcome; a running
    // one is kept. If three stores find their token refused at once, the first call starts a
    // request and the others share its future while it runs.
    auto it = _attempts.find(credentials);
    if (it == _attempts.end())
        it = _attempts.emplace(credentials, startAttempt(credentials)).first;
    else if (it->second->hasToken())
        it->second = startAttempt(credentials);
    return it->second->future();
}

Swift::Token SwiftFactory::synchronousGetToken(const Swift::Credentials& credentials)
{
    const QFuture<Swift::Token> future = getToken(credentials);
    // Running out of time ends only this wait. The attempt stays in the map, and a later call can
    // still join it or use its token.
    if (!waitForFuture(future, _waits.token))
        throw RuntimeException("Could not get token", {}, HERE);
    return future.result();
}

std::optional<QNetworkReply::NetworkError> SwiftFactory::putContainer(const QUrl& url, const QByteArray& token)
{
    QNetworkRequest request(url);
    request.setRawHeader("X-Auth-Token", token);
    // The lambdas capture the promise by value, so a reply that finishes after the wait has run
    // out does not touch this function's locals.
    Promise<int> outcome;
    // Holds the reply on the factory's thread; deleting it aborts the
    // request and deletes the reply.
    auto* holder = new QObject;
    holder->moveToThread(thread());
    INetworkAccessManager* manager = &_manager;
    QMetaObject::invokeMethod(
        holder,
        [holder, manager, request, outcome] {
            QNetworkReply* reply = manager->put(request, QByteArray());
            reply->setParent(holder);
            QObject::connect(reply, &QNetworkReply::finished, holder,
                             [reply, outcome] { outcome.setResult(int(reply->error())); });
        },
        Qt::QueuedConnection);
    const QFuture<int> future = outcome.future();
    const bool finished = waitForFuture(future, _waits.createRequest);
    // Needed on both paths: it disposes of a finished reply and aborts one that took too long. The
    // holder lives on the factory's thread, so its deletion is left to that thread's event loop.
    holder->deleteLater();
    // No value means that no answer came in time. A refusal by the server is an answer and is
    // returned as its error code.
    if (!finished || future.resultCount() == 0)
        return std::nullopt;
    return QNetworkReply::NetworkError(future.result());
}

void SwiftFactory::create(const QString& path, const QJsonValue& config)
{
    // Credentials and limit are read before anything is created, so a bad configuration leaves no
    // directory behind.
    const Swift::Credentials credentials(config);
    const uint64_t storageLimit = getStorageLimit(config.toObject());
    // exists() follows links and is false for a link whose target is gone; isSymLink() catches
    // that case.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    if (!QDir().mkpath(path))
        throw RuntimeException("Could not create SwiftStore path", {}, HERE);
    KeyCache::startFresh(QDir(path).filePath(QStringLiteral("KeyCache")));

    // Sixteen random bytes give 22 characters once the two padding signs are dropped. The URL
    // alphabet uses "-" and "_" in place of "+" and "/", so the name fits into a URL path as a
    // single segment.
    const QString container =
        QString::fromLatin1(EntropyPool::randomBytes(16).toBase64(QByteArray::Base64UrlEncoding |
                                                                   QByteArray::OmitTrailingEquals));
    bool created = false;
    // Makes up to three tries with the same container name. If the first PUT is refused for its
    // token, refreshToken() starts a new attempt, the second round waits for that one, and success
    // ends the loop. Other network errors are retried too, but a PUT without an answer in time
    // throws at once.
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        const Swift::Token token = synchronousGetToken(credentials);
        const QUrl url(token.storageUrl() + QLatin1Char('/') + container, QUrl::TolerantMode);
        const std::optional<QNetworkReply::NetworkError> error = putContainer(url, token.token());
        if (!error)
            throw RuntimeException("create() timed out. Could not open SwiftStore for url: " + url.toString(), {},
                                   HERE);
        if (*error == QNetworkReply::AuthenticationRequiredError)
            refreshToken(credentials);
        else if (*error == QNetworkReply::NoError)
            created = true;
    }
    if (!created)
        throw RuntimeException("Could not get Token", {}, HERE);

    // The limit is stored as text because a JSON number is commonly held as a double, which is
    // exact only up to 2^53, while the limit uses 64 bits. "hex" is the only key encoding that
    // loadFromJson() accepts.
    const QJsonObject file{{"type", "Swift"},
                           {"container", container},
                           {"credentials", credentials.toJson()},
                           {"key_encoding", "hex"},
                           {"storageLimit", QString::number(storageLimit)},
                           {"uuid", Store::UUID::generate().toString()}};
    // Written last, once the container exists: load() refuses a directory without this file, so an
    // interrupted creation is not taken for a store.
    writeStoreJson(QDir(path).filePath(QStringLiteral("store.json")), file);
}

void SwiftFactory::writeStoreJson(const QString& path, const QJsonObject& config)
{
    // The file holds the account's password: its owner alone may read it.
    const QString error = DurableFile::replace(path, QJsonDocument(config).toJson(QJsonDocument::Indented), 0600);
    // An empty text means success.
    if (error.isEmpty())
        return;
    // The wording of the error picks the message, so a change of the texts in DurableFile shifts
    // the cases here. Order matters: a text that starts with "Could not create" and also mentions
    // "write" counts as a failure to open.
    if (error.startsWith(QLatin1String("Could not open")) || error.startsWith(QLatin1String("Could not create")))
        throw RuntimeException("Could not open " + path, {{"error", error}}, HERE);
    if (error.contains(QLatin1String("write"), Qt::CaseInsensitive))
        throw RuntimeException("Could not write config to " + path, {{"error", error}}, HERE);
    throw RuntimeException("Could not commit config to " + path, {{"error", error}}, HERE);
}

KeyValueFactory::LoadResult SwiftFactory::load(const QString& path, QObject* parent)
{
    // The store gets the promise and the caller gets its future, through which it learns when the
    // store is ready.
    Promise<void> ready;
    if (!QFileInfo::exists(path))
        throw RuntimeException("Could not load SwiftStore: Path does not exist", {}, HERE);
    // Checked before store.json, so a marked directory is refused even if its configuration is
    // intact.
    if (QFileInfo::exists(QDir(path).filePath(QStringLiteral("destroy"))))
        throw RuntimeException("Could not load SwiftStore: Destroy marker file present", {}, HERE);
    // Called for its checks alone; the returned credentials and container are not used here.
    loadFromJson(QDir(path).filePath(QStringLiteral("store.json")));
    const QJsonObject config = parseConfig(QDir(path).filePath(QStringLiteral("store.json")));
    bool ok = false;
    // A limit that is missing, not a string or not a number becomes 0. The minus sign is tested
    // separately, so "-5" gives 0 whatever the number parser makes of it.
    uint64_t storageLimit = config.value(QStringLiteral("storageLimit")).toString().toULongLong(&ok, 10);
    if (!ok || config.value(QStringLiteral("storageLimit")).toString().trimmed().startsWith(QLatin1Char('-')))
        storageLimit = 0;
    StorePointer store(new SwiftStore(path, *this, _manager, _storagePolicy, storageLimit, ready, parent));
    // Qt cannot move an object that has a parent to another thread, so such a store stays on the
    // calling thread; without a parent it joins the factory's thread.
    if (!parent)
        store->moveToThread(thread());
    return LoadResult(ready.future(), std::move(store));
}

std::pair<Swift::Credentials, QString> SwiftFactory::loadFromJson(const QString& jsonPath)
{
    if (!QFileInfo::exists(jsonPath)) {
        LOG_WARNING("Could not load from path: {jsonPath}", jsonPath);
        throw RuntimeException("Could not load SwiftStore: Json config does not exist", {}, HERE);
    }
    QFile file(jsonPath);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not load SwiftStore: Could not load json config", {}, HERE);
    // A store.json is a few hundred bytes; nothing larger is one.
    const QByteArray content = file.read(1 << 20);
    // A document cut short by the size limit fails to parse and is refused as not being an object.
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject())
        throw RuntimeException("Could not load SwiftStore: Json is not an object", {}, HERE);
    const QJsonObject json = document.object();
    // Type and version come before the other fields, so a foreign or differently versioned file is
    // named as such and not reported for a missing key.
    if (json.value(QStringLiteral("type")).toString() != QLatin1String("Swift"))
        throw RuntimeException("Could not load SwiftStore: Json is not a valid Swift config", {}, HERE);
    // The mere presence of the key is refused, whatever its value.
    if (json.contains(QStringLiteral("version")))
        throw RuntimeException("Could not load SwiftStore: Json is unknown version", {}, HERE);
    const QString container = json.value(QStringLiteral("container")).toString();
    if (container.isEmpty())
        throw RuntimeException("Could not load SwiftStore: Json container is not valid", {}, HERE);
    if (!json.contains(QStringLiteral("key_encoding")))
        throw RuntimeException("Could not load SwiftStore: key-encoding missing", {}, HERE);
    // A value that is not a string reads as empty text and is reported as unsupported, not as
    // missing.
    const QString encoding = json.value(QStringLiteral("key_encoding")).toString();
    if (encoding != QLatin1String("hex"))
        throw RuntimeException(QStringLiteral("Could not load SwiftStore: Unsupported key-encoding (%1)").arg(encoding),
                               {}, HERE);
    if (!json.contains(QStringLiteral("credentials")))
        throw RuntimeException("Could not load SwiftStore: Json container has no credentials", {}, HERE);
    if (!json.value(QStringLiteral("credentials")).isObject())
        throw RuntimeException("Could not load SwiftStore: Json credentials invalid", {}, HERE);
    // The constructor checks the nested object's own type and keys, and its exceptions reach the
    // caller with their own messages.
    return {Swift::Credentials(json.value(QStringLiteral("credentials"))), container};
}
