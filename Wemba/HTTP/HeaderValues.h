#pragma once

#include "Wemba/HTTP/Headers.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUrl>

#include <utility>

namespace HTTP {
namespace Header {

// The base of the typed header values: the header's name. A value class names
// its program type as ValueType and offers some of: a call operator that
// makes a header pair, a static decode of a raw value and a static
// isApplicable that tells whether a raw value is of its kind.
class ValueBase {
public:
    explicit ValueBase(const Key& key) : _key(key) {}

    const Key& key() const { return _key; }
    Pair pairWith(const QByteArray& raw) const { return Pair(_key, raw); }
    // The text's Latin-1 bytes; characters outside Latin-1 become "?".
    Pair pairWith(const QString& text) const { return Pair(_key, text.toLatin1()); }

    static bool isApplicable(const QByteArray&) { return true; }

private:
    Key _key;
};

// The date text of "Date" and the other date headers: the time in UTC,
// written as "ddd, dd MMM yyyy HH:mm:ss GMT" with English names whatever the
// locale, for example "Sun, 06 Nov 1994 08:49:37 GMT". Empty for an invalid
// time.
QByteArray formatDate(const QDateTime& time);

class IntValue : public ValueBase {
public:
    using ValueType = qint64;
    using ValueBase::ValueBase;
    Pair operator()(qint64 value) const;
    // Base 10; text that does not parse gives 0.
    static ValueType decode(const QByteArray& raw);
};

class StringValue : public ValueBase {
public:
    using ValueType = QString;
    using ValueBase::ValueBase;
    Pair operator()(const QByteArray& value) const { return pairWith(value); }
    Pair operator()(const QString& value) const { return pairWith(value); }
    Pair operator()(const char* value) const { return pairWith(QByteArray(value)); }
    // The bytes read as Latin-1, up to the first NUL byte.
    static ValueType decode(const QByteArray& raw);
};

class DateValue : public ValueBase {
public:
    using ValueType = QDateTime;
    using ValueBase::ValueBase;
    Pair operator()(const QDateTime& time) const { return pairWith(formatDate(time)); }
    // An RFC 2822 date; text that does not parse gives an invalid time.
    static ValueType decode(const QByteArray& raw);
};

class UrlValue : public ValueBase {
public:
    using ValueType = QUrl;
    using ValueBase::ValueBase;
    Pair operator()(const QUrl& url) const { return pairWith(url.toString()); }
    // Parsed in tolerant mode from the Latin-1 text.
    static ValueType decode(const QByteArray& raw);
};

class Base64Value : public ValueBase {
public:
    using ValueType = QByteArray;
    using ValueBase::ValueBase;
    Pair operator()(const QByteArray& bytes) const { return pairWith(bytes.toBase64()); }
    static ValueType decode(const QByteArray& raw) { return QByteArray::fromBase64(raw); }
};

class StringSetValue : public ValueBase {
public:
    using ValueType = QSet<QString>;
    using ValueBase::ValueBase;
    // The strings sorted ascending and joined with ", ".
    Pair operator()(const QSet<QString>& strings) const;
    // The text split at every ", "; empty parts stay in.
    static ValueType decode(const QByteArray& raw);
};

enum class Disposition { Inline = 0, Attachment = 1 };

class DispositionValue : public ValueBase {
public:
    using ValueBase::ValueBase;
    // "attachment" or "inline", then "; filename="<name>"" with the name's
    // Latin-1 bytes, every control byte turned into a blank and every double
    // quote escaped with a backslash. When that changed the name, the
    // percent-encoded name follows as "; filename*=UTF-8''<name>".
    Pair operator()(Disposition disposition, const QString& fileName) const;
};

class RangeValue : public ValueBase {
public:
    // First and last byte; -1 for an open end.
    using ValueType = std::pair<qint64, qint64>;
    using ValueBase::ValueBase;
    // A single byte range; throws HTTP::Error::Annotated with 400 or 501.
    static ValueType decode(const QByteArray& raw);
};

class ContentRangeValue : public ValueBase {
public:
    using ValueBase::ValueBase;
    // "bytes <first>-<last>/<total>".
    Pair operator()(qint64 first, qint64 last, qint64 total) const;
};

class HostValue : public ValueBase {
public:
    // Host and port; port 0 when the value names none.
    using ValueType = std::pair<QString, quint16>;
    using ValueBase::ValueBase;
    Pair operator()(const QString& host, quint16 port) const;
    Pair operator()(const ValueType& value) const { return (*this)(value.first, value.second); }
    // "<host>:<digits>" gives the host and the digits as a port kept in 16
    // bits; anything else is all host, with port 0.
    static ValueType decode(const QByteArray& raw);
};

class ETagValue : public ValueBase {
public:
    using ValueType = QByteArray;
    using ValueBase::ValueBase;
    // The bytes' base64 between double quotes.
    Pair operator()(const QByteArray& tag) const;
    // Throws HTTP::Error::Annotated 400 "Invalid ETag value" unless the value
    // is in double quotes (so weak tags are refused).
    static ValueType decode(const QByteArray& raw);
};

class WWWAuthenticateBasicValue : public ValueBase {
public:
    using ValueBase::ValueBase;
    // "Basic realm="<realm>"", the realm in UTF-8 and not escaped.
    Pair operator()(const QString& realm) const;
};

class BasicAuthorizationValue : public ValueBase {
public:
    // User name and password.
    using ValueType = std::pair<QString, QString>;
    using ValueBase::ValueBase;
    Pair operator()(const QString& user, const QString& password) const;
    Pair operator()(const ValueType& credentials) const { return (*this)(credentials.first, credentials.second); }
    // Whether the value begins with "Basic " (case-sensitive, one blank).
    static bool isApplicable(const QByteArray& raw);
    // Throws HTTP::Error::Annotated 501 for another scheme.
    static ValueType decode(const QByteArray& raw);
};

extern const IntValue ContentLength;
extern const StringValue ContentType;
extern const StringValue CacheControl;
extern const StringValue GetCookie;
extern const StringValue SetCookie;
extern const StringValue Server;
extern const StringValue Expect;
extern const DateValue Date;
extern const DateValue LastModified;
extern const DateValue IfModifiedSince;
extern const DateValue Expires;
extern const UrlValue Location;
extern const UrlValue Origin;
extern const UrlValue Referer;
extern const UrlValue Destination;
extern const StringSetValue Allow;
extern const StringSetValue Accept;
extern const DispositionValue ContentDisposition;
extern const RangeValue Range;
extern const ContentRangeValue ContentRange;
extern const HostValue Host;
extern const ETagValue ETag;
extern const WWWAuthenticateBasicValue BasicAuthenticate;
extern const BasicAuthorizationValue BasicAuthorization;
extern const BasicAuthorizationValue BasicXAuthorization;

// Ready pairs. Like the constants above they are built when this library's
// header values are initialised; other files' static initialisers must not
// read them.
extern const Pair ContentPlain;
extern const Pair ContentHtml;
extern const Pair CachingDisabled;
extern const Pair CachingPrivate;
extern const Pair CachingEnabled;

} // namespace Header
} // namespace HTTP
