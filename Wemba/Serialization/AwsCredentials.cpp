/*
 * Keeps S3 credentials and signs network requests with them by AWS Signature Version 4. The
 * request's X-Amz-Date selects the day's signing key; method, URL and headers become a canonical
 * text, whose hash is joined with the date and scope and signed with that key. The derived key is
 * cached and replaced when a request carries another UTC date, so signing can change the object.
 * The date header must be set before signing, and so must every other header the signature is to
 * cover.
 */
#include "Wemba/Serialization/AwsCredentials.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QJsonObject>
#include <QNetworkRequest>
#include <QUrl>

#include <sodium.h>

const QByteArray AwsCredentials::algorithm = QByteArrayLiteral("AWS4-HMAC-SHA256");
// Region and service go into both the derived key and the scope, and the two must agree for the
// signature to verify.
const QByteArray AwsCredentials::signingRegion = QByteArrayLiteral("eu-central-1");
const QByteArray AwsCredentials::signingService = QByteArrayLiteral("s3");
// Takes the place of the body's hash in the canonical request, so the signature does not depend on
// the body.
const QByteArray AwsCredentials::unsignedPayload = QByteArrayLiteral("UNSIGNED-PAYLOAD");

namespace {

const QString dateFormat = QStringLiteral("yyyyMMdd");
// T and Z are quoted, so they are matched as plain letters and the parsed time carries no zone of
// its own.
const QString timeFormat = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");
const QByteArray dateHeader = QByteArrayLiteral("X-Amz-Date");
// Closes the scope and is also the last message in the key derivation.
const QByteArray terminator = QByteArrayLiteral("aws4_request");

// Returns the 32 raw bytes, not hex, so that a result can serve as the next key. The
// init/update/final calls accept a key of any length, which "AWS4" plus the secret needs.
QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.constData()),
                                  static_cast<unsigned long long>(message.size()));
    QByteArray out(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(out.data()));
    // The state is derived from the key, so it is wiped before the stack space is reused.
    sodium_memzero(&state, sizeof state);
    return out;
}

// 64 lowercase hex digits, the form the string to sign takes.
QByteArray sha256Hex(const QByteArray& data)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return QByteArray(reinterpret_cast<const char*>(digest), int(sizeof digest)).toHex();
}

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up match none of them, whether
// char is signed or not, and so get escaped.
bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The path as the server signs it: each segment decoded, then every byte
// outside A-Z a-z 0-9 - . _ ~ written as %XX; the slashes between segments
// stay. A segment's own encoded slash ("%2F") therefore stays encoded.
QByteArray canonicalUri(const QUrl& url)
{
    const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    // A URL without a path is signed as the root.
    if (path.isEmpty())
        return QByteArrayLiteral("/");
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    // Enough for the worst case, where every byte turns into three characters.
    out.reserve(path.size() * 3);
    int start = 0;
    while (true) {
        const int slash = path.indexOf('/', start);
        const int end = slash < 0 ? path.size() : slash;
        // Decoding first keeps an existing escape from being escaped twice: "%20" becomes a space
        // and then "%20" again, not "%2520".
        const QByteArray segment = QByteArray::fromPercentEncoding(path.mid(start, end - start));
        for (const char c : segment) {
            if (isUnreserved(c)) {
                out += c;
            } else {
                // Without the unsigned type, a byte such as 0xC3 could be negative and index
                // outside the table. Here it gives 12 and 3, hence "%C3".
                const auto byte = static_cast<unsigned char>(c);
                out += '%';
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            }
        }
        // The test follows the segment, so the text after the last slash is written too: "/a/" has
        // the segments "", "a" and "" and comes out unchanged.
        if (slash < 0)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// The time the request's "X-Amz-Date" names.
QDateTime requestTime(const QNetworkRequest& request)
{
    const QByteArray value = request.rawHeader(dateHeader);
    if (value.isEmpty())
        throw RuntimeException("X-Amz-Date header is empty", {}, HERE);
    QDateTime time = QDateTime::fromString(QString::fromLatin1(value), timeFormat);
    if (!time.isValid())
        throw RuntimeException("X-Amz-Date header is not a valid time: " + QString::fromLatin1(value), {}, HERE);
    // Relabels the parsed local time as UTC without moving the clock. Otherwise, in a zone two
    // hours ahead, 01:00 would convert to 23:00 of the previous day, and the key would be made for
    // a different date than the scope names.
    time.setTimeSpec(Qt::UTC);
    return time;
}

// For instance the date followed by "/eu-central-1/s3/aws4_request".
QByteArray scope(const QByteArray& date, const QByteArray& region, const QByteArray& service)
{
    return date + '/' + region + '/' + service + '/' + terminator;
}

} // namespace

AwsCredentials::Key::Key(QDateTime timestamp, QByteArray key) : _timestamp(std::move(timestamp)), _key(std::move(key))
{
}

AwsCredentials::Key AwsCredentials::Key::makeKey(const QByteArray& secretKey)
{
    return makeKey(secretKey, QDateTime::currentDateTimeUtc());
}

AwsCredentials::Key AwsCredentials::Key::makeKey(const QByteArray& secretKey, const QDateTime& timestamp)
{
    // The key belongs to a UTC day, and near midnight the local date can be a different one.
    const QDateTime utc = timestamp.toUTC();
    return Key(utc, deriveSigningKey(secretKey, utc.date().toString(dateFormat).toLatin1(), signingRegion, signingService));
}

// Compares calendar days, not ages: a key made at 23:59 UTC stops being valid a minute later.
bool AwsCredentials::Key::isValid() const
{
    return QDateTime::currentDateTimeUtc().date() == _timestamp.toUTC().date();
}

void AwsCredentials::Key::refresh(const QByteArray& secretKey)
{
    *this = makeKey(secretKey);
}

AwsCredentials::AwsCredentials(const QByteArray& accessKey, const QByteArray& secretKey, const QByteArray& endPoint,
                               const QByteArray& host)
    : _accessKey(accessKey), _secretKey(secretKey), _endPoint(endPoint), _host(host), _key(Key::makeKey(secretKey))
{
    if (_accessKey.isEmpty() || _secretKey.isEmpty() || _endPoint.isEmpty() || _host.isEmpty())
        throw RuntimeException("Some of the values are empty", {}, HERE);
}

// The key is derived from the _secretKey member, so that member must be declared before _key in
// the class. A value that is no object yields empty strings here and is rejected in the body.
AwsCredentials::AwsCredentials(const QJsonValue& value)
    : _accessKey(value.toObject().value(QStringLiteral("access_key")).toString().toLatin1()),
      _secretKey(value.toObject().value(QStringLiteral("secret_key")).toString().toLatin1()),
      _endPoint(value.toObject().value(QStringLiteral("end_point")).toString().toLatin1()),
      _host(value.toObject().value(QStringLiteral("host")).toString().toLatin1()),
      _key(Key::makeKey(_secretKey))
{
    // Tested before the fields, so that a wrong JSON type gets its own message instead of the one
    // about empty values.
    if (!value.isObject())
        throw RuntimeException("Not a valid object", {}, HERE);
    // The mere presence of "version" is refused, whatever its value; toJson() therefore writes
    // none.
    if (value.toObject().contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported json version", {}, HERE);
    if (_accessKey.isEmpty() || _secretKey.isEmpty() || _endPoint.isEmpty() || _host.isEmpty())
        throw RuntimeException("Some of the values are empty", {}, HERE);
}

// A variable set to an empty string passes this test; the constructor then rejects it if it is one
// of the four values used. AWS_PROVIDER must be set as well, although its value is not read here.
bool AwsCredentials::isEnvironmentSet()
{
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_END_POINT", "AWS_HOST", "AWS_PROVIDER"}) {
        if (!qEnvironmentVariableIsSet(name))
            return false;
    }
    return true;
}

AwsCredentials AwsCredentials::parseFromEnvironment()
{
    if (!isEnvironmentSet())
        throw RuntimeException("Could not parse S3 credentials from environment", {}, HERE);
    const auto read = [](const char* name) { return qEnvironmentVariable(name).toLatin1(); };
    return AwsCredentials(read("AWS_ACCESS_KEY_ID"), read("AWS_SECRET_ACCESS_KEY"), read("AWS_END_POINT"),
                          read("AWS_HOST"));
}

QJsonValue AwsCredentials::toJson() const
{
    // Every byte, a zero byte included, becomes one character.
    const auto text = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.constData(), bytes.size()); };
    return QJsonObject{{QStringLiteral("access_key"), text(_accessKey)},
                       {QStringLiteral("secret_key"), text(_secretKey)},
                       {QStringLiteral("end_point"), text(_endPoint)},
                       {QStringLiteral("host"), text(_host)}};
}

QByteArray AwsCredentials::keyFor(const QNetworkRequest& request)
{
    // The scope and the key follow the request's own date, so a request
    // stamped just before midnight and signed just after still agrees with
    // itself.
    const QDateTime time = requestTime(request);
    // Both sides are UTC dates, so requests of one day share the cached key.
    if (_key.timestamp().toUTC().date() != time.date())
        _key = Key::makeKey(_secretKey, time);
    return _key.key();
}

QByteArray AwsCredentials::makeSignature(const QByteArray& method, const QNetworkRequest& request)
{
    const QByteArray key = keyFor(request);
    return signature(method, request, key, signingRegion, signingService, unsignedPayload);
}

// The result covers the raw headers present at this moment; one added later, such as the header
// that carries this value, is not part of the signature.
QByteArray AwsCredentials::makeAuthorizationHeader(const QByteArray& method, const QNetworkRequest& request)
{
    const QByteArray key = keyFor(request);
    return authorization(_accessKey, method, request, key, signingRegion, signingService, unsignedPayload);
}

// Each HMAC result is the key of the next step, in the order date, region, service, terminator.
// The final key therefore fits only that combination, and a change of order gives a different key.
QByteArray AwsCredentials::deriveSigningKey(const QByteArray& secretKey, const QByteArray& date,
                                            const QByteArray& region, const QByteArray& service)
{
    const QByteArray dateKey = hmac("AWS4" + secretKey, date);
    const QByteArray regionKey = hmac(dateKey, region);
    const QByteArray serviceKey = hmac(regionKey, service);
    return hmac(serviceKey, terminator);
}

// Lowercase names joined by semicolons, as in "host;x-amz-date". They follow rawHeaderList(), the
// same order in which canonicalRequest() writes the header lines.
QByteArray AwsCredentials::signedHeaders(const QNetworkRequest& request)
{
    QByteArray out;
    for (const QByteArray& name : request.rawHeaderList()) {
        if (!out.isEmpty())
            out += ';';
        out += name.toLower();
    }
    return out;
}

QByteArray AwsCredentials::canonicalRequest(const QByteArray& method, const QNetworkRequest& request,
                                            const QByteArray& payloadHash)
{
    QByteArray headers;
    for (const QByteArray& name : request.rawHeaderList())
        headers += name.toLower() + ':' + request.rawHeader(name).trimmed() + '\n';
    const QUrl url = request.url();
    // Each header line ends with its own newline, so the extra one leaves an empty line before the
    // list of names. A URL without a query still contributes its empty line.
    return method + '\n' + canonicalUri(url) + '\n' + url.query(QUrl::FullyEncoded).toLatin1() + '\n' + headers +
           '\n' + signedHeaders(request) + '\n' + payloadHash;
}

QByteArray AwsCredentials::requestDate(const QNetworkRequest& request)
{
    return requestTime(request).date().toString(dateFormat).toLatin1();
}

QByteArray AwsCredentials::signature(const QByteArray& method, const QNetworkRequest& request,
                                     const QByteArray& signingKey, const QByteArray& region,
                                     const QByteArray& service, const QByteArray& payloadHash)
{
    const QByteArray date = requestDate(request);
    // Four lines: algorithm, time, scope and hash. The time is the header's own text, not a
    // reformatted one, so it matches what is sent.
    const QByteArray stringToSign = algorithm + '\n' + request.rawHeader(dateHeader) + '\n' +
                                    scope(date, region, service) + '\n' +
                                    sha256Hex(canonicalRequest(method, request, payloadHash));
    return hmac(signingKey, stringToSign).toHex();
}

QByteArray AwsCredentials::authorization(const QByteArray& accessKey, const QByteArray& method,
                                         const QNetworkRequest& request, const QByteArray& signingKey,
                                         const QByteArray& region, const QByteArray& service,
                                         const QByteArray& payloadHash)
{
    // Throws when the date header is missing or malformed. The scope below is built from the same
    // request, region and service, so it repeats the one that was signed.
    const QByteArray sig = signature(method, request, signingKey, region, service, payloadHash);
    return algorithm + " Credential=" + accessKey + '/' + scope(requestDate(request), region, service) +
           ", SignedHeaders=" + signedHeaders(request) + ", Signature=" + sig;
}
