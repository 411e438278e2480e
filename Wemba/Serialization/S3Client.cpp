/*
 * Stores keys as objects in an S3 bucket, each named by the optional prefix, a slash and the key
 * in hex, and talks to the service with signed HTTP requests. The operations on single keys and
 * the listings settle a promise from a handler that runs when the reply has finished, while
 * emptying, creating and deleting buckets and prefixes waits in a local event loop. Both ways pass
 * through send(), which builds and signs the request, and through a shared check that tells
 * success, a tolerated status and an exception apart. Long listings are walked page by page with a
 * continuation token. The total key count is cached until a call that may change the stored
 * objects clears its flag.
 */
#include "Wemba/Serialization/S3Client.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Util/Aws/ErrorDocument.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <limits>

namespace {

// The reply of one asynchronous operation and what finishes it. The reply
// is deleted (later) once the handler has run, or with the holder when it
// never finished; a reply its manager deleted first is left alone.
struct S3PendingReply {
    // Turns null by itself when the manager deletes the reply, so neither run() nor the destructor
    // touches a dead object.
    QPointer<QNetworkReply> reply;
    std::function<void(QNetworkReply&)> handler;
    // Gets what the handler throws, so that a promise ends with the exception instead of staying
    // open.
    std::function<void(const Exception&)> fail;

    ~S3PendingReply()
    {
        if (reply)
            reply->deleteLater();
    }

    void run()
    {
        QPointer<QNetworkReply> finished = reply;
        // Cleared before the handler runs: a second run() then returns at once, and the destructor
        // finds nothing left to delete.
        reply.clear();
        if (!finished)
            return;
        try {
            handler(*finished);
        } catch (const Exception& e) {
            fail(e);
        } catch (const std::exception& e) {
            fail(RuntimeException(QString::fromLocal8Bit(e.what()), {}, HERE));
        }
        // Not deleted directly, because run() may be executing inside the reply's own finished
        // signal, and an object must not be destroyed while it emits.
        finished->deleteLater();
        // Releases what the handler captured, such as a promise or a storage policy, now rather
        // than when the connection goes away with the reply.
        handler = nullptr;
    }
};

// Wraps a promise of any result type in one callback type, so that s3WhenFinished() need not be a
// template.
template <typename T>
std::function<void(const Exception&)> s3FailOf(Promise<T> promise)
{
    return [promise](const Exception& e) { promise.setException(e); };
}

// Runs the handler when the reply has finished: at once when it already
// has, else from its finished signal.
void s3WhenFinished(S3Client::ReplyPointer owned, std::function<void(const Exception&)> fail,
                    std::function<void(QNetworkReply&)> handler)
{
    // Shared between this call and the connection's lambda. After the return the lambda alone
    // keeps it alive, at the longest until the reply is destroyed.
    auto pending = std::make_shared<S3PendingReply>();
    // The holder takes the reply over from the smart pointer and ends it with deleteLater().
    QNetworkReply* reply = owned.release();
    pending->reply = reply;
    pending->handler = std::move(handler);
    pending->fail = std::move(fail);
    // A finished reply does not emit its signal again, so a handler that was merely connected
    // would never run.
    if (reply->isFinished()) {
        pending->run();
        return;
    }
    // The reply is also the context object, so the lambda goes with it. The direct connection runs
    // the handler within the emission, before control returns to the event loop.
    QObject::connect(reply, &QNetworkReply::finished, reply, [pending] { pending->run(); }, Qt::DirectConnection);
}

// Gives 0 when no HTTP answer came, since the missing attribute converts to 0.
int s3Status(QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// At most the cap of the reply's body. Asks for what the finished reply
// holds: read(cap) alone sets aside the whole cap (16 MiB for a page) first.
QByteArray s3ReadBody(QNetworkReply& reply, qint64 cap)
{
    // With 300 bytes available and a cap of 16 MiB this asks for 300 bytes; a negative count is
    // raised to 0.
    return reply.read(std::min(cap, std::max<qint64>(reply.bytesAvailable(), 0)));
}

// The reply's failure text: "Error: " + error text + ", " + the error
// document's code and message.
QString s3ErrorText(QNetworkReply& reply)
{
    // Reads the error document out of the reply, so the body can be used for one such text only.
    return QStringLiteral("Error: ") + reply.errorString() + QStringLiteral(", ") +
           Aws::extractError(s3ReadBody(reply, S3Client::pageBodyCap));
}

// True without a network error; false for a tolerated status; throws
// otherwise.
bool isSuccessful(QNetworkReply& reply, const std::vector<int>& tolerated)
{
    if (reply.error() == QNetworkReply::NoError)
        return true;
    // Callers list the statuses that are answers rather than failures: with {404} a missing object
    // gives false, while a 403 throws.
    const int status = s3Status(reply);
    if (std::find(tolerated.begin(), tolerated.end(), status) != tolerated.end())
        return false;
    // The status (0 without an answer) beside the error text.
    throw RuntimeException(s3ErrorText(reply), {{"status", QString::number(status)}}, HERE);
}

// The whole listing page; a larger one is refused.
QByteArray s3ReadPage(QNetworkReply& reply)
{
    const QByteArray body = s3ReadBody(reply, S3Client::pageBodyCap);
    // A body of exactly the cap is accepted; it is refused only when more bytes wait behind it.
    // Cutting it off instead would leave broken XML.
    if (body.size() >= S3Client::pageBodyCap && reply.bytesAvailable() > 0)
        throw RuntimeException("The listing page is too large", {}, HERE);
    return body;
}

// The listing's document element; the document owns it.
QDomElement s3ParseListing(const QByteArray& body, QDomDocument& document)
{
    if (!Aws::parseDocument(body, document))
        throw RuntimeException("Failed to parse XML data", {}, HERE);
    return document.documentElement();
}

// The parsers of one parsed listing page (parsed once per page: a page may
// hold many thousands of objects).
bool extractTruncatedFlag(const QDomElement& root)
{
    // A missing element reads as empty text and therefore as the last page.
    return root.firstChildElement(QStringLiteral("IsTruncated")).text() == QLatin1String("true");
}

QString extractContinuationToken(const QDomElement& root)
{
    const QString token = root.firstChildElement(QStringLiteral("NextContinuationToken")).text();
    // QUrlQuery leaves a plus sign as it is, which a server may read as a space; encoded, it goes
    // out as %2B. An empty token stays empty, which the callers test for.
    return QString::fromLatin1(QUrl::toPercentEncoding(token));
}

// A decimal count; 0 when missing, negative or out of range.
long long s3Decimal(const QString& text)
{
    // "1000" gives 1000, while "-5" and "abc" give 0, so a damaged count cannot lower a total.
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok, 10);
    return ok && value > 0 ? value : 0;
}

// A decimal size; 0 when missing, negative or beyond 64 bits.
unsigned long s3Size(const QString& text)
{
    const QString trimmed = text.trimmed();
    // A leading minus is turned away before the unsigned conversion. An unreadable size counts as
    // 0 and does not fail the whole listing.
    if (trimmed.startsWith(QLatin1Char('-')))
        return 0;
    bool ok = false;
    const qulonglong value = trimmed.toULongLong(&ok, 10);
    return ok ? (unsigned long)value : 0;
}

// KeyCount is the number of keys in this page, not in the bucket, so the caller adds up the pages.
long long extractKeyCount(const QDomElement& root)
{
    return s3Decimal(root.firstChildElement(QStringLiteral("KeyCount")).text());
}

bool s3IsKeyHex(const QByteArray& text)
{
    // Two digits make a byte, so an odd length cannot be a key. Upper-case digits are refused as
    // well, because objectName() writes lower case: the name "AB" is not taken for the key ab.
    if (text.isEmpty() || text.size() % 2 != 0)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key of a listed object name below the listing prefix; empty for the
// folder marker and for names that are no key's.
QByteArray s3KeyOfName(const QByteArray& name, const QByteArray& listingPrefix)
{
    if (!name.startsWith(listingPrefix))
        return QByteArray();
    // With the listing prefix "a/", the name "a/0aff" leaves "0aff" and gives the two bytes 0a and
    // ff; the folder marker "a/" leaves nothing.
    const QByteArray rest = name.mid(listingPrefix.size());
    // fromHex() skips characters that are no hex digits, so without this check a name such as
    // "zz0a" would pass as the key 0a.
    if (!s3IsKeyHex(rest))
        return QByteArray();
    return QByteArray::fromHex(rest);
}

// The keys of a listing page. The service echoes the listing prefix in
// "Prefix"; names are taken only when they start with both that echo and the
// client's own prefix, so an echo that differs never shifts a name into
// another store's key.
List<QByteArray> extractKeys(const QByteArray& body, const QByteArray& ownPrefix)
{
    QDomDocument document;
    const QDomElement root = s3ParseListing(body, document);
    const QByteArray echoed = root.firstChildElement(QStringLiteral("Prefix")).text().toLatin1();
    const QByteArray listingPrefix = echoed.size() > ownPrefix.size() ? echoed : ownPrefix;
    List<QByteArray> keys;
    for (QDomElement contents = root.firstChildElement(QStringLiteral("Contents")); !contents.isNull();
         contents = contents.nextSiblingElement(QStringLiteral("Contents"))) {
        const QByteArray name = contents.firstChildElement(QStringLiteral("Key")).text().toLatin1();
        if (!name.startsWith(ownPrefix))
            continue;
        const QByteArray key = s3KeyOfName(name, listingPrefix);
        // Names that are no key's drop out here, so the result can be shorter than the page.
        if (!key.isEmpty())
            keys.append(key);
    }
    return keys;
}

unsigned long s3SaturatingAdd(unsigned long a, unsigned long b)
{
    // Tests by subtraction, which cannot wrap, because a + b itself could. In an 8-bit type, 250 +
    // 10 would give 255 here instead of 4.
    return a > std::numeric_limits<unsigned long>::max() - b ? std::numeric_limits<unsigned long>::max() : a + b;
}

// The sum of one page's sizes; each key below the prefix goes to keySink.
unsigned long accumulateObjectSize(const QDomElement& root, const QByteArray& listingPrefix,
                                   const std::function<void(const QByteArray&)>& keySink)
{
    unsigned long sum = 0;
    for (QDomElement contents = root.firstChildElement(QStringLiteral("Contents")); !contents.isNull();
         contents = contents.nextSiblingElement(QStringLiteral("Contents"))) {
        // The size counts before the name is looked at, so objects whose names are no key's add to
        // the sum although the key sink does not get them.
        sum = s3SaturatingAdd(sum, s3Size(contents.firstChildElement(QStringLiteral("Size")).text()));
        if (keySink) {
            const QByteArray key =
                s3KeyOfName(contents.firstChildElement(QStringLiteral("Key")).text().toLatin1(), listingPrefix);
            if (!key.isEmpty())
                keySink(key);
        }
    }
    return sum;
}

// True when a multi-object delete reply reports a key it could not delete.
bool s3DeleteReportsError(const QByteArray& body)
{
    QDomDocument document;
    // A body that does not parse reports no error, so the HTTP status checked by the caller
    // decides alone.
    if (!Aws::parseDocument(body, document))
        return false;
    const QDomElement root = document.documentElement();
    // Error is the document element when the request failed as a whole, and a child of the result
    // when single keys could not be deleted.
    return root.tagName() == QLatin1String("Error") || !root.firstChildElement(QStringLiteral("Error")).isNull();
}

// These are the unreserved characters of URLs: a name made of them goes into the path and the
// signature without percent-encoding.
bool s3IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

S3Client::S3Client(INetworkAccessManager& manager, const AwsCredentials& credentials, const QByteArray& name,
                   const AWSProvider& provider, const QByteArray& prefix)
    : _manager(manager), _credentials(credentials), _name(name), _provider(provider), _prefix(prefix)
{
    // The three parts are checked before a request can be built, because buildRequest() joins them
    // into the URL as plain text: a "?" or ".." in one would change what the request addresses. An
    // error shows at most 100 bytes of the refused text.
    if (!isSafeEndPoint(_credentials.endPoint()))
        throw RuntimeException("Invalid end point", {{"endPoint", QString::fromLatin1(_credentials.endPoint().left(100))}},
                               HERE);
    if (!isSafeBucketName(name))
        throw RuntimeException("Invalid bucket name", {{"bucket", QString::fromLatin1(name.left(100))}}, HERE);
    // isSafePrefix() refuses an empty text, in which split() finds one empty segment. Having no
    // prefix is allowed, though, and puts the keys at the top of the bucket.
    if (!prefix.isEmpty() && !isSafePrefix(prefix))
        throw RuntimeException("Invalid prefix", {{"prefix", QString::fromLatin1(prefix.left(100))}}, HERE);
}

bool S3Client::isSafeEndPoint(const QByteArray& endPoint)
{
    // Strict parsing rejects malformed text that the tolerant mode would repair on its own.
    const QUrl url(QString::fromLatin1(endPoint), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return false;
    const QString path = url.path();
    return !path.contains(QLatin1String("..")) && !path.endsWith(QLatin1Char('/'));
}

bool S3Client::isSafeBucketName(const QByteArray& name)
{
    // S3 bucket names have at most 63 characters. The names "." and ".." would act as steps in the
    // path instead of naming a bucket.
    if (name.isEmpty() || name.size() > 63 || name.contains("..") || name == ".")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return s3IsNameCharacter(c); });
}

bool S3Client::isSafePrefix(const QByteArray& prefix)
{
    if (prefix.size() > 512)
        return false;
    // A leading, trailing or doubled slash shows up as an empty segment: "a/b" passes, while "/a",
    // "a/" and "a//b" fail. The closing slash is added by prependString().
    for (const QByteArray& segment : prefix.split('/')) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
        if (!std::all_of(segment.begin(), segment.end(), [](char c) { return s3IsNameCharacter(c); }))
            return false;
    }
    return true;
}

// The end of _alive tells listing handlers that still wait for a reply that the client is gone;
// they hold weak references to it.
S3Client::~S3Client() = default;

QByteArray S3Client::prependString() const
{
    return _prefix.isEmpty() ? QByteArray() : _prefix + '/';
}

QString S3Client::provider() const
{
    switch (_provider) {
    case AWSProvider::S3:
        return QStringLiteral("S3");
    case AWSProvider::Wasabi:
        return QStringLiteral("Wasabi");
    case AWSProvider::Amazon:
        return QStringLiteral("Amazon");
    }
    // Reached only by a value outside the three enumerators. Without a default label, a compiler
    // can warn when a new one is not handled.
    throw RuntimeException("Unknown Provider", {}, HERE);
}

QByteArray S3Client::objectName(const QByteArray& key) const
{
    // Below the prefix "a", the key bytes 0a and ff are named "a/0aff". Hex keeps the keys' byte
    // order, so names sort as keys do, and a listing can go on after a given key.
    return prependString() + key.toHex();
}

// The region is fixed: the body names eu-central-1 whatever the end point is.
QByteArray S3Client::createBucketBody()
{
    return QByteArrayLiteral("<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                             "<LocationConstraint>eu-central-1</LocationConstraint>"
                             "</CreateBucketConfiguration >");
}

QNetworkRequest S3Client::buildRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                                       const QUrlQuery& query, const QByteArray& copySource)
{
    QByteArray text = _credentials.endPoint() + '/' + _name;
    if (!path.isEmpty())
        text += '/' + path;
    QUrl url(QString::fromLatin1(text), QUrl::TolerantMode);
    url.setQuery(query);
    QNetworkRequest request(url);
    // Set in ascending order of their lower-case names, the order the
    // signature takes them in.
    if ((method == "PUT" || method == "POST") && path.isEmpty())
        request.setRawHeader("Content-MD5", QCryptographicHash::hash(body, QCryptographicHash::Md5).toBase64());
    if (method == "POST")
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setRawHeader("Host", _credentials.host());
    // The same constant for each body, so a large value need not be hashed before it is sent.
    request.setRawHeader("X-Amz-Content-SHA256", AwsCredentials::unsignedPayload);
    // S3 reads this header as "/bucket/object", so the source must name its bucket; the leading
    // slash is added here.
    if (!copySource.isEmpty())
        request.setRawHeader("X-Amz-Copy-Source", '/' + copySource);
    // The time must be UTC, since the Z is written literally, and S3 refuses requests whose time
    // is too far from its own clock.
    request.setRawHeader("X-Amz-Date",
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'hhmmss'Z'")).toLatin1());
    // Comes last because the signature is made from the request as it stands; a signed header
    // changed afterwards would no longer match it.
    request.setRawHeader("Authorization", _credentials.makeAuthorizationHeader(method, request));
    return request;
}

S3Client::ReplyPointer S3Client::send(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                                      const QUrlQuery& query, const QByteArray& copySource)
{
    const QNetworkRequest request = buildRequest(method, path, body, query, copySource);
    // A method name other than the four tested below goes out as POST. The body is passed on for
    // PUT and POST alone.
    QNetworkReply* reply = nullptr;
    if (method == "GET")
        reply = _manager.get(request);
    else if (method == "PUT")
        reply = _manager.put(request, body);
    else if (method == "HEAD")
        reply = _manager.head(request);
    else if (method == "DELETE")
        reply = _manager.deleteResource(request);
    else
        reply = _manager.post(request, body);
    // Callers dereference the result without testing it, so a missing reply has to become an
    // exception here.
    if (!reply)
        throw RuntimeException("The network access manager gave no reply", {}, HERE);
    // A service that answers nothing shows in the log long before the
    // manager's time-out ends the request: once, until an answer comes.
    if (!reply->isFinished()) {
        // The lambdas hold a weak reference and a copy of the bucket name instead of this, because
        // a reply can outlive the client.
        const std::weak_ptr<Alive> alive = _alive;
        const QByteArray bucket = _name;
        // A child of the reply, so it is deleted together with it.
        auto* unanswered = new QTimer(reply);
        unanswered->setSingleShot(true);
        QObject::connect(unanswered, &QTimer::timeout, reply, [alive, bucket] {
            const std::shared_ptr<Alive> state = alive.lock();
            // The flag is shared by the client's requests: ten that hang at the same time write
            // one warning.
            if (!state || state->unansweredWarned)
                return;
            state->unansweredWarned = true;
            const std::chrono::seconds waited(unansweredWarningMs / 1000);
            LOG_WARNING("The S3 service has not answered a request for {waited}.", waited, bucket);
        });
        QObject::connect(reply, &QNetworkReply::finished, unanswered, [alive, unanswered, reply] {
            unanswered->stop();
            const std::shared_ptr<Alive> state = alive.lock();
            // Only an HTTP status allows the next warning. A request that ended by time-out or
            // without a connection has status 0 and leaves the flag set.
            if (state && s3Status(*reply) != 0)
                state->unansweredWarned = false;
        });
        unanswered->start(unansweredWarningMs);
    }
    return ReplyPointer(reply);
}

S3Client::ReplyPointer S3Client::getRequest(const QByteArray& path, const QUrlQuery& query)
{
    return send("GET", path, QByteArray(), query);
}

S3Client::ReplyPointer S3Client::putRequest(const QByteArray& path, const QByteArray& body, const QUrlQuery& query)
{
    return send("PUT", path, body, query);
}

S3Client::ReplyPointer S3Client::copyRequest(const QByteArray& path, const QByteArray& source, const QUrlQuery& query)
{
    // The service copies by itself: the PUT has no body, and its header names the source, so the
    // value does not travel through this program.
    return send("PUT", path, QByteArray(), query, source);
}

S3Client::ReplyPointer S3Client::headRequest(const QByteArray& path, const QUrlQuery& query)
{
    return send("HEAD", path, QByteArray(), query);
}

S3Client::ReplyPointer S3Client::deleteRequest(const QByteArray& path, const QUrlQuery& query)
{
    return send("DELETE", path, QByteArray(), query);
}

S3Client::ReplyPointer S3Client::postRequest(const QByteArray& path, const QByteArray& body, const QUrlQuery& query)
{
    return send("POST", path, body, query);
}

void S3Client::has(const QByteArray& key, Promise<bool> promise)
{
    // The catch below takes what is thrown before a handler is in place, such as a missing reply;
    // later errors reach the promise through s3FailOf(). The same split holds for the other
    // single-key operations and the listings.
    try {
        // HEAD brings no body, so the value is not downloaded just to learn whether it exists.
        s3WhenFinished(headRequest(objectName(key)), s3FailOf(promise),
                       [promise](QNetworkReply& reply) { promise.setResult(isSuccessful(reply, {404})); });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::get(const QByteArray& key, Promise<QByteArray> promise)
{
    try {
        s3WhenFinished(getRequest(objectName(key)), s3FailOf(promise), [promise](QNetworkReply& reply) {
            if (reply.error() != QNetworkReply::NoError) {
                // A missing object is an answer and not a failure. It gives an empty array, which
                // a caller cannot tell from a stored empty value.
                if (s3Status(reply) == 404) {
                    promise.setResult(QByteArray());
                    return;
                }
                throw RuntimeException(s3ErrorText(reply), {{"status", QString::number(s3Status(reply))}}, HERE);
            }
            // The value is read whole, without the cap that holds for listing pages and error
            // documents.
            promise.setResult(reply.readAll());
        });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::put(const QByteArray& key, const QByteArray& value, Promise<void> promise, const Store::UUID& store,
                   std::shared_ptr<StoragePolicy> policy)
{
    // Cleared before the request is sent, not on success: a put whose answer is lost may still
    // have stored the object.
    _keyCountValid = false;
    // Taken now so that the handler captures a number instead of the value.
    const uint64_t length = uint64_t(value.size());
    try {
        s3WhenFinished(putRequest(objectName(key), value), s3FailOf(promise),
                       [promise, store, policy, length](QNetworkReply& reply) {
                           // Only a 409 enters this branch. Other failures have already thrown in
                           // isSuccessful(), so the body is still unread and can supply the
                           // message.
                           if (!isSuccessful(reply, {409}))
                               throw RuntimeException(QStringLiteral("Could not put: ") + reply.errorString() +
                                                          QStringLiteral(", ") +
                                                          Aws::extractError(s3ReadBody(reply, pageBodyCap)),
                                                      {}, HERE);
                           // The policy hears of the bytes only after the service has confirmed
                           // the write, and before the promise's receiver can act on it.
                           if (policy)
                               policy->incUsage(store, length);
                           promise.setResult();
                       });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::copy(const QByteArray& key, const QByteArray& source, Promise<void> promise)
{
    // A copy adds an object the cached count does not hold.
    _keyCountValid = false;
    try {
        s3WhenFinished(copyRequest(objectName(key), source), s3FailOf(promise), [promise](QNetworkReply& reply) {
            // With nothing tolerated, the call returns true or throws, so its result can be
            // ignored; a missing source becomes an exception.
            isSuccessful(reply, {});
            promise.setResult();
        });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::remove(const QByteArray& key, Promise<bool> promise, const Store::UUID&, std::shared_ptr<StoragePolicy>)
{
    _keyCountValid = false;
    try {
        // S3 also answers a delete of a missing key with success, so true does not prove that the
        // object existed.
        s3WhenFinished(deleteRequest(objectName(key)), s3FailOf(promise),
                       [promise](QNetworkReply& reply) { promise.setResult(isSuccessful(reply, {404})); });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

QString S3Client::listingPrefix() const
{
    if (_prefix.isEmpty())
        return QString();
    // The slash is encoded too: "a" becomes "a%2F". It belongs to the prefix because "a" alone
    // would also match names below "ab".
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(_prefix + '/')));
}

void S3Client::nextKeys(const QByteArray& lastKey, int count, Promise<List<QByteArray>> promise)
{
    const QString pfx = listingPrefix();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("list-type"), QStringLiteral("2"));
    // S3 returns at most 1000 keys per page, even when count is higher.
    query.addQueryItem(QStringLiteral("max-keys"), QString::number(count));
    if (!pfx.isEmpty())
        query.addQueryItem(QStringLiteral("prefix"), pfx);
    // The listing starts behind this name, so lastKey itself is not returned. With an empty
    // lastKey and the prefix "a" the value is "a%2F", which skips the folder marker; without a
    // prefix the item is left out and the listing starts at the top.
    const QString startAfter = pfx + QString::fromLatin1(lastKey.toHex());
    if (!startAfter.isEmpty())
        query.addQueryItem(QStringLiteral("start-after"), startAfter);
    // Captured in place of this, so the handler can run even after the client is gone.
    const QByteArray own = prependString();
    try {
        s3WhenFinished(getRequest(QByteArray(), query), s3FailOf(promise), [promise, own](QNetworkReply& reply) {
            isSuccessful(reply, {});
            promise.setResult(extractKeys(s3ReadPage(reply), own));
        });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

QUrlQuery S3Client::pageQuery(const QString& continuationToken) const
{
    QUrlQuery query;
    // The items go in by ascending name, the order in which the signature's canonical query lists
    // them. The first page has no token.
    if (!continuationToken.isEmpty())
        query.addQueryItem(QStringLiteral("continuation-token"), continuationToken);
    query.addQueryItem(QStringLiteral("list-type"), QStringLiteral("2"));
    const QString pfx = listingPrefix();
    if (!pfx.isEmpty()) {
        query.addQueryItem(QStringLiteral("prefix"), pfx);
        // Starting after the prefix itself keeps the folder marker out of the counts and sums.
        query.addQueryItem(QStringLiteral("start-after"), pfx);
    }
    return query;
}

void S3Client::keyCount(Promise<long long> promise)
{
    // Changes made through another client are not noticed while the flag stays set.
    if (_keyCountValid) {
        promise.setResult(_keyCount);
        return;
    }
    asyncFetchTotalKeyCount(promise, 0, QString());
}

void S3Client::asyncFetchTotalKeyCount(Promise<long long> promise, long long accumulated, QString continuationToken)
{
    std::weak_ptr<Alive> alive = _alive;
    try {
        s3WhenFinished(
            getRequest(QByteArray(), pageQuery(continuationToken)), s3FailOf(promise),
            [this, alive, promise, accumulated, continuationToken](QNetworkReply& reply) {
                // Tested before a member is touched: the reply belongs to the network side and can
                // finish after the client's destruction.
                if (alive.expired())
                    throw RuntimeException("The S3 client is gone", {}, HERE);
                isSuccessful(reply, {});
                QDomDocument document;
                const QDomElement root = s3ParseListing(s3ReadPage(reply), document);
                const bool truncated = extractTruncatedFlag(root);
                const long long page = extractKeyCount(root);
                // The comparison cannot overflow itself, because s3Decimal() gives no negative
                // page count. A total beyond the range stays at LLONG_MAX.
                const long long total = accumulated > LLONG_MAX - page ? LLONG_MAX : accumulated + page;
                if (truncated) {
                    const QString token = extractContinuationToken(root);
                    // A page that names no new token would be asked for again
                    // and again.
                    if (token.isEmpty() || token == continuationToken)
                        throw RuntimeException("The listing gives no new continuation token", {}, HERE);
                    // The promise moves on to the next request and is settled by the last page:
                    // pages of 1000, 1000 and 500 keys give 2500.
                    asyncFetchTotalKeyCount(promise, total, token);
                    return;
                }
                // Stored with the last page only, so a listing that fails halfway leaves no
                // partial total in the cache.
                _keyCount = total;
                _keyCountValid = true;
                promise.setResult(total);
            });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::rawStorageUsed(Promise<unsigned long> promise, std::function<void(const QByteArray&)> keySink)
{
    // The empty token asks for the first page. The sum is not cached, so each call walks the whole
    // listing again.
    asyncFetchBucketSize(promise, 0, QString(), std::move(keySink));
}

void S3Client::asyncFetchBucketSize(Promise<unsigned long> promise, unsigned long accumulated,
                                    QString continuationToken, std::function<void(const QByteArray&)> keySink)
{
    std::weak_ptr<Alive> alive = _alive;
    // Names are cut at the client's own prefix here, not at the one echoed by the service.
    const QByteArray listed = prependString();
    try {
        s3WhenFinished(getRequest(QByteArray(), pageQuery(continuationToken)), s3FailOf(promise),
                       [this, alive, promise, accumulated, continuationToken, keySink, listed](QNetworkReply& reply) {
                           // The key sink belongs to the client's owner.
                           if (alive.expired())
                               throw RuntimeException("The S3 client is gone", {}, HERE);
                           isSuccessful(reply, {});
                           QDomDocument document;
                           const QDomElement root = s3ParseListing(s3ReadPage(reply), document);
                           const bool truncated = extractTruncatedFlag(root);
                           // The key sink gets this page's keys before the next page is requested.
                           // If a later page fails, it has already seen keys although the promise
                           // ends with an exception.
                           const unsigned long total =
                               s3SaturatingAdd(accumulated, accumulateObjectSize(root, listed, keySink));
                           if (!truncated) {
                               promise.setResult(total);
                               return;
                           }
                           const QString token = extractContinuationToken(root);
                           if (token.isEmpty() || token == continuationToken)
                               throw RuntimeException("The listing gives no new continuation token", {}, HERE);
                           asyncFetchBucketSize(promise, total, token, keySink);
                       });
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

void S3Client::waitFor(QNetworkReply& reply)
{
    if (reply.isFinished())
        return;
    // The reply needs this thread's events to make progress, so they are processed here. Other
    // handlers can therefore run during the wait, and the caller's state may change.
    QEventLoop loop;
    QObject::connect(&reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply deleted meanwhile (with its manager) ends the wait too.
    QObject::connect(&reply, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Asked again after connecting, since a quit() before exec() has no effect and the loop would
    // then have nothing to end it.
    if (!reply.isFinished())
        loop.exec();
}

List<QByteArray> S3Client::syncNextKeys(const QByteArray& lastKey, int count)
{
    Promise<List<QByteArray>> promise;
    nextKeys(lastKey, count, promise);
    QFuture<List<QByteArray>> future = promise.future();
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<List<QByteArray>> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    // Does not block any more at this point, but rethrows an exception stored in the future, which
    // is how a failed listing reaches the caller.
    future.waitForFinished();
    // A canceled future finishes without a result, and result() must not be called on it.
    if (future.resultCount() == 0)
        throw RuntimeException("Canceled", {}, HERE);
    return future.result();
}

bool S3Client::deleteKeys(const List<QByteArray>& keys)
{
    _keyCountValid = false;
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("Delete"));
    document.appendChild(root);
    for (const QByteArray& key : keys) {
        QDomElement object = document.createElement(QStringLiteral("Object"));
        QDomElement name = document.createElement(QStringLiteral("Key"));
        // The request takes full object names, prefix included, and not the bare hex of the keys.
        name.appendChild(document.createTextNode(QString::fromLatin1(objectName(key))));
        object.appendChild(name);
        root.appendChild(object);
    }
    QUrlQuery query;
    // This item turns a POST on the bucket into a multi-object delete.
    query.addQueryItem(QStringLiteral("delete"), QString(""));
    // The empty path also makes buildRequest() add the Content-MD5 header, which ties the body to
    // the request.
    ReplyPointer reply = postRequest(QByteArray(), document.toByteArray(1), query);
    waitFor(*reply);
    // A 404, as for a missing bucket, gives false; other failures throw.
    if (!reply || !isSuccessful(*reply, {404}))
        return false;
    // The service answers 200 and names in the body each key it could not
    // delete.
    return !s3DeleteReportsError(s3ReadBody(*reply, pageBodyCap));
}

bool S3Client::clear()
{
    _keyCountValid = false;
    List<QByteArray> page = syncNextKeys(QByteArray(), deleteBatchSize);
    while (!page.isEmpty()) {
        // Stops at the first batch that fails; the batches before it stay deleted.
        if (!deleteKeys(page))
            return false;
        // The next page starts behind the last key instead of at the top, so it does not depend on
        // deleted names having left the listing already.
        const QByteArray last = page.last();
        page = syncNextKeys(last, deleteBatchSize);
        // A listing that does not move past its start would be emptied for
        // ever.
        const QByteArray lastName = last.toHex();
        // Compares in hex, the order of the object names. After the key 0aff, a page that holds
        // 0aff again or 0a00 throws, while 0b passes.
        if (std::any_of(page.begin(), page.end(), [&](const QByteArray& key) { return !(lastName < key.toHex()); }))
            throw RuntimeException("The listing does not advance", {}, HERE);
    }
    return true;
}

void S3Client::clear(Promise<void> promise, const Store::UUID& store, std::shared_ptr<StoragePolicy> policy)
{
    _keyCountValid = false;
    try {
        // This overload waits in nested event loops until the store is empty, so the promise is
        // settled only after the work, although the signature looks asynchronous.
        if (!clear()) {
            promise.setException(RuntimeException("Could not clear", {}, HERE));
            return;
        }
        // The usage drops to 0 only once each batch has been deleted; after a failure it stays as
        // it was.
        if (policy)
            policy->updateUsage(store, 0);
        if (_provider == AWSProvider::Wasabi) {
            // For this provider success is reported ten seconds later. The timer captures the
            // promise alone, so the client may be destroyed in the meantime.
            QTimer::singleShot(10000, Qt::CoarseTimer, [promise] { promise.setResult(); });
            return;
        }
        promise.setResult();
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

bool S3Client::deletePrefix()
{
    // Without a prefix, clear() would empty the whole bucket, so the call is refused before
    // anything is deleted.
    if (_prefix.isEmpty()) {
        LOG_ERROR("The prefix is not suppose to be empty for bucket : {_name}", _name);
        throw RuntimeException("The prefix is not suppose to be empty", {{"Bucket", QString::fromLatin1(_name)}},
                               HERE);
    }
    LOG_WARNING("Deleting prefix : {_prefix} bucket : {_name}", _prefix, _name);
    _keyCountValid = false;
    if (!clear()) {
        LOG_ERROR("Failed to empty folder : {_prefix}", _prefix);
        return false;
    }
    // The prefix with its closing slash names the folder marker. clear() leaves it behind because
    // its name is no key's.
    ReplyPointer reply = deleteRequest(prependString());
    waitFor(*reply);
    return isSuccessful(*reply, {404});
}

void S3Client::createPrefix()
{
    LOG_NOTICE("Creating prefix : {_name} and {_prefix}", _name, _prefix);
    // S3 has no real folders; an empty object whose name ends in a slash stands for one.
    ReplyPointer reply = putRequest(_prefix + '/', QByteArray());
    waitFor(*reply);
    // A 409 passes silently, while other failures throw.
    isSuccessful(*reply, {409});
}

bool S3Client::prefixExists()
{
    // Asks for the folder marker alone, so keys stored below the prefix do not make this true
    // without it.
    ReplyPointer reply = headRequest(_prefix + '/');
    waitFor(*reply);
    return isSuccessful(*reply, {404});
}

void S3Client::createBucket()
{
    LOG_NOTICE("Creating bucket : {_name}", _name);
    // The empty path makes this a request for the bucket itself instead of an object in it.
    ReplyPointer reply = putRequest(QByteArray(), createBucketBody());
    waitFor(*reply);
    // S3 answers 409 when the bucket name is already in use; that ends here without an exception.
    isSuccessful(*reply, {409});
}

bool S3Client::bucketExists()
{
    ReplyPointer reply = headRequest(QByteArray());
    waitFor(*reply);
    // Only a 404 means that there is no bucket. A refused access (403) throws, so it is not
    // mistaken for absence.
    return isSuccessful(*reply, {404});
}

bool S3Client::deleteBucket()
{
    LOG_WARNING("Deleting bucket : {_name}", _name);
    _keyCountValid = false;
    // S3 deletes empty buckets only, so the objects go first. With a prefix set, clear() reaches
    // just the keys below it, and the service decides about the rest.
    if (!clear()) {
        LOG_ERROR("Failed to empty bucket : {_name}", _name);
        return false;
    }
    ReplyPointer reply = deleteRequest(QByteArray());
    waitFor(*reply);
    // A bucket that has vanished meanwhile gives false; other failures, such as objects still in
    // it, throw.
    return isSuccessful(*reply, {404});
}
