/*
 * Translates between program values and the raw bytes of headers. The call operators build a pair
 * of name and bytes through pairWith; the static decode functions go the other way and are reached
 * through Headers::get once isApplicable has accepted the raw value. Decoders differ on bad input:
 * numbers, dates and hosts come back as a default, an invalid time or plain text, while ranges,
 * entity tags and credentials throw a 400 or 501. The shared constants hold just a header name, so
 * no state passes from one call to the next.
 */
#include "Wemba/HTTP/HeaderValues.h"

#include "Wemba/HTTP/Status.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <limits>

namespace HTTP {
namespace Header {

const IntValue ContentLength("Content-Length");
const StringValue ContentType("Content-Type");
const StringValue CacheControl("Cache-Control");
const StringValue GetCookie("Cookie");
const StringValue SetCookie("Set-Cookie");
const StringValue Server("Server");
const StringValue Expect("Expect");
const DateValue Date("Date");
const DateValue LastModified("Last-Modified");
const DateValue IfModifiedSince("If-Modified-Since");
const DateValue Expires("Expires");
const UrlValue Location("Location");
const UrlValue Origin("Origin");
const UrlValue Referer("Referer");
const UrlValue Destination("Destination");
const StringSetValue Allow("Allow");
const StringSetValue Accept("Accept");
const DispositionValue ContentDisposition("Content-Disposition");
const RangeValue Range("Range");
const ContentRangeValue ContentRange("Content-Range");
const HostValue Host("Host");
const ETagValue ETag("ETag");
const WWWAuthenticateBasicValue BasicAuthenticate("WWW-Authenticate");
const BasicAuthorizationValue BasicAuthorization("Authorization");
// Same format as Authorization under a second name, so both share one decoder.
const BasicAuthorizationValue BasicXAuthorization("X-Authorization");

// Defined after the constants they use, in the same file, so they are built
// after them.
const Pair ContentPlain = ContentType("text/plain; charset=utf-8");
const Pair ContentHtml = ContentType("text/html; charset=utf-8");
const Pair CachingDisabled = CacheControl("no-store, no-cache, max-age=0");
const Pair CachingPrivate = CacheControl("private, max-age=600");
const Pair CachingEnabled = CacheControl("public, max-age=600");

namespace {

// The Latin-1 text of the bytes up to the first NUL byte.
QString latin1UpToNul(const QByteArray& raw)
{
    return QString::fromLatin1(raw.constData(), static_cast<int>(qstrnlen(raw.constData(), static_cast<uint>(raw.size()))));
}

// The same cut for UTF-8 text. It is applied to each half of decoded credentials, where base64 may
// have carried a NUL byte.
QString utf8UpToNul(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), static_cast<uint>(bytes.size()))));
}

// Needs a value from 0 to 99; 7 becomes "07". No terminator is written.
inline void writeTwoDigits(char* out, int value)
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// A non-empty run of decimal digits into a non-negative qint64; false for
// anything else, overflow included.
bool parseDigits(const QByteArray& text, qint64* value)
{
    if (text.isEmpty())
        return false;
    // Summed in a local, so the caller's variable keeps its old value on every failure.
    qint64 result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
        // collected, a further 7 gives exactly the maximum and passes, while an 8 is refused.
        if (result > (std::numeric_limits<qint64>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

inline bool isControlByte(unsigned char c)
{
    // The ASCII controls, DEL and the Latin-1 controls 0x80 to 0x9F. The parameter is unsigned so
    // that high bytes do not compare as negative numbers.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

} // namespace

QByteArray formatDate(const QDateTime& time)
{
    // An invalid date has day of week 0 and month 0, which would index before the start of the
    // name tables below.
    if (!time.isValid())
        return QByteArray();
    // Converted before the year is examined, since the shift to UTC can cross a year boundary:
    // 23:30 on 31 December 9999 at one hour behind UTC falls in year 10000.
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    const int year = date.year();
    if (year < 0 || year > 9999) {
        // Outside four digits: the same format through Qt's C locale.
        return QLocale::c().toString(utc, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss' GMT'")).toLatin1();
    }
    static const char dayNames[7][4] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char monthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes.
    char out[29];
    // Qt counts days from Monday as 1 to Sunday as 7, and months from 1, hence the subtraction;
    // Sunday reads index 6.
    std::memcpy(out, dayNames[date.dayOfWeek() - 1], 3);
    out[3] = ',';
    out[4] = ' ';
    writeTwoDigits(out + 5, date.day());
    out[7] = ' ';
    std::memcpy(out + 8, monthNames[date.month() - 1], 3);
    out[11] = ' ';
    // The year goes out in two halves, 1994 as 19 and 94. The range check above keeps both halves
    // within two digits.
    writeTwoDigits(out + 12, year / 100);
    writeTwoDigits(out + 14, year % 100);
    out[16] = ' ';
    writeTwoDigits(out + 17, clock.hour());
    out[19] = ':';
    writeTwoDigits(out + 20, clock.minute());
    out[22] = ':';
    writeTwoDigits(out + 23, clock.second());
    std::memcpy(out + 25, " GMT", 4);
    // The length is passed explicitly because the buffer has no terminating NUL.
    return QByteArray(out, static_cast<int>(sizeof out));
}

Pair IntValue::operator()(qint64 value) const
{
    return pairWith(QByteArray::number(value));
}

IntValue::ValueType IntValue::decode(const QByteArray& raw)
{
    bool ok = false;
    const qint64 value = raw.toLongLong(&ok, 10);
    // Text that is no number and text too large for 64 bits both give 0, so a caller cannot tell
    // them from a real "0". A minus sign is accepted, so the result can be negative.
    return ok ? value : 0;
}

StringValue::ValueType StringValue::decode(const QByteArray& raw)
{
    return latin1UpToNul(raw);
}

DateValue::ValueType DateValue::decode(const QByteArray& raw)
{
    return QDateTime::fromString(QString::fromLatin1(raw), Qt::RFC2822Date);
}

UrlValue::ValueType UrlValue::decode(const QByteArray& raw)
{
    return QUrl(QString::fromLatin1(raw), QUrl::TolerantMode);
}

Pair StringSetValue::operator()(const QSet<QString>& strings) const
{
    // A QSet has no dependable order; sorting makes equal sets give identical header bytes. PUT
    // and GET come out as "GET, PUT".
    QStringList sorted(strings.begin(), strings.end());
    std::sort(sorted.begin(), sorted.end());
    return pairWith(sorted.join(QStringLiteral(", ")));
}

StringSetValue::ValueType StringSetValue::decode(const QByteArray& raw)
{
    // The separator is a comma with one blank, so "GET,PUT" stays a single string. Duplicates
    // collapse in the set, and an empty value gives a set holding one empty string.
    const QStringList parts = QString::fromLatin1(raw).split(QStringLiteral(", "));
    return ValueType(parts.begin(), parts.end());
}

Pair DispositionValue::operator()(Disposition disposition, const QString& fileName) const
{
    QByteArray value = disposition == Disposition::Attachment ? QByteArrayLiteral("attachment")
                                                              : QByteArrayLiteral("inline");
    // Characters outside Latin-1 are replaced here; the comparison with the original name further
    // down notices that loss.
    const QByteArray latin1 = fileName.toLatin1();
    QByteArray quoted;
    quoted.reserve(latin1.size() + 2);
    bool changed = false;
    for (const char c : latin1) {
        if (isControlByte(static_cast<unsigned char>(c))) {
            // A line break or other control byte would end or corrupt the
            // header: a blank stands in.
            quoted.append(' ');
            changed = true;
        } else if (c == '"') {
            quoted.append("\\\"");
            changed = true;
        } else {
            quoted.append(c);
        }
    }
    value.append("; filename=\"");
    value.append(quoted);
    value.append('"');
    // Converting back exposes replaced characters, while the flag covers blanks and escapes. A
    // plain "report.pdf" passes both tests and gets no second parameter; a name containing a euro
    // sign does not.
    if (changed || QString::fromLatin1(latin1) != fileName) {
        // Characters outside Latin-1, control bytes and quotes: the exact
        // name follows percent-encoded.
        QByteArray encoded = QUrl(fileName, QUrl::TolerantMode).toEncoded(QUrl::FullyEncoded);
        if (encoded.isEmpty()) {
            // Not even a relative URL (a colon after a control byte, say):
            // every byte but the unreserved ones percent-encoded instead of
            // an empty name.
            encoded = QUrl::toPercentEncoding(fileName);
        }
        value.append("; filename*=UTF-8''");
        for (const char c : encoded) {
            const unsigned char u = static_cast<unsigned char>(c);
            // Encodes what is still unfit for a header after the URL encoding. The high and low
            // halves of the byte index the hex digits, so a double quote, 0x22, becomes "%22".
            if (u <= 0x20 || u >= 0x7F || c == '"') {
                static const char hex[] = "0123456789ABCDEF";
                value.append('%');
                value.append(hex[u >> 4]);
                value.append(hex[u & 0xF]);
            } else {
                value.append(c);
            }
        }
    }
    return pairWith(value);
}

RangeValue::ValueType RangeValue::decode(const QByteArray& raw)
{
    // Accepts one range in three forms: "bytes=0-499" gives {0, 499}, "bytes=500-" gives {500, -1}
    // and "bytes=-200" gives {-1, 200}. In the last form the second number stands without a first,
    // so callers must look at -1 before using either as a position.
    const int equals = raw.indexOf('=');
    if (equals < 0)
        throw Status::BadRequest(QStringLiteral("Range header is invalid, contains no = character."), {});
    if (raw.left(equals).toLower() != "bytes")
        throw Status::NotImplemented(QStringLiteral("Range header units other than bytes are not supported."), {});
    const QByteArray rest = raw.mid(equals + 1);
    if (rest.contains(','))
        throw Status::NotImplemented(QStringLiteral("Multi-ranges are unsupported."), {});
    // Split at the first "-"; without one the value has a first part only,
    // and the missing second part counts as empty.
    const int dash = rest.indexOf('-');
    const QByteArray firstText = dash < 0 ? rest : rest.left(dash);
    const QByteArray lastText = dash < 0 ? QByteArray() : rest.mid(dash + 1);
    // The mark for an absent end. It cannot clash with a parsed number, as parseDigits yields no
    // negative values.
    qint64 first = -1;
    qint64 last = -1;
    // An empty part is skipped rather than parsed, because parseDigits refuses empty text. A
    // second dash ends up in the last part, so "1-2-3" fails here.
    if ((!firstText.isEmpty() && !parseDigits(firstText, &first))
        || (!lastText.isEmpty() && !parseDigits(lastText, &last))) {
        throw Status::BadRequest(
            QStringLiteral("Range header is invalid, one of the ranges contains a value that is not a number."), {});
    }
    if (firstText.isEmpty() && lastText.isEmpty())
        throw Status::BadRequest(QStringLiteral("Range header is invalid, cannot contain 2 empty values."), {});
    // Compared only when both ends are given; otherwise "500-" would fail, as 500 is greater than
    // the -1 of its open end.
    if (!firstText.isEmpty() && !lastText.isEmpty() && first > last) {
        throw Status::BadRequest(
            QStringLiteral("Range header is invalid, the first part of the range must be lower than or equal to the second part."),
            {});
    }
    return {first, last};
}

Pair ContentRangeValue::operator()(qint64 first, qint64 last, qint64 total) const
{
    return pairWith(QByteArrayLiteral("bytes ") + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                    + QByteArray::number(total));
}

Pair HostValue::operator()(const QString& host, quint16 port) const
{
    // Port 0 means that none is named, matching what decode returns for a host without a port.
    if (port == 0)
        return pairWith(host);
    return pairWith(host + QLatin1Char(':') + QString::number(port));
}

HostValue::ValueType HostValue::decode(const QByteArray& raw)
{
    const QString text = QString::fromLatin1(raw);
    // The pattern "^(.+?):(\d+)$": a non-empty host on one line, a colon and
    // digits up to the end or up to a final line feed. Only the last colon
    // can be followed by digits alone.
    const int end = text.endsWith(QLatin1Char('\n')) ? text.size() - 1 : text.size();
    const int colon = text.lastIndexOf(QLatin1Char(':'), end - 1);
    // Requires at least one character before the colon and one after it: "localhost:8080"
    // qualifies, ":80" and "localhost:" do not and are returned whole as the host.
    if (colon >= 1 && colon + 1 < end && !text.leftRef(colon).contains(QLatin1Char('\n'))) {
        bool digits = true;
        // Checked by hand because toInt would also take a sign; "host:+80" therefore remains all
        // host.
        for (int i = colon + 1; i < end && digits; ++i)
            digits = text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
        if (digits) {
            bool ok = false;
            const int port = text.midRef(colon + 1, end - colon - 1).toInt(&ok, 10);
            // Digits too large for an int give port 0, yet the host is still cut at the colon.
            return {text.left(colon), static_cast<quint16>(ok ? port : 0)};
        }
    }
    return {text, 0};
}

Pair ETagValue::operator()(const QByteArray& tag) const
{
    // Base64 lets the tag hold arbitrary bytes, quotes included, without breaking the quoting; the
    // bytes "abc" become "YWJj" in quotes.
    return pairWith('"' + tag.toBase64() + '"');
}

ETagValue::ValueType ETagValue::decode(const QByteArray& raw)
{
    // The length test matters for a lone double quote, which both starts and ends with one.
    if (raw.size() < 2 || !raw.startsWith('"') || !raw.endsWith('"'))
        throw Status::BadRequest(QStringLiteral("Invalid ETag value"), {});
    return QByteArray::fromBase64(raw.mid(1, raw.size() - 2));
}

Pair WWWAuthenticateBasicValue::operator()(const QString& realm) const
{
    return pairWith(QByteArrayLiteral("Basic realm=\"") + realm.toUtf8() + '"');
}

Pair BasicAuthorizationValue::operator()(const QString& user, const QString& password) const
{
    // The user name must not contain a colon, since decode splits at the first one. User "a" with
    // password "b" encodes "a:b" as "YTpi".
    return pairWith(QByteArrayLiteral("Basic ") + (user.toUtf8() + ':' + password.toUtf8()).toBase64());
}

bool BasicAuthorizationValue::isApplicable(const QByteArray& raw)
{
    return raw.startsWith("Basic ");
}

BasicAuthorizationValue::ValueType BasicAuthorizationValue::decode(const QByteArray& raw)
{
    // Headers::get has already tested this and returns its fallback for other schemes, so the
    // exception concerns direct callers.
    if (!isApplicable(raw))
        throw Status::NotImplemented(QStringLiteral("Unsupported authentication type."), {});
    // Skips the six characters of "Basic ".
    const QByteArray decoded = QByteArray::fromBase64(raw.mid(6));
    const int colon = decoded.indexOf(':');
    // Without a colon the whole text counts as the password and the user name is null. Otherwise
    // the first colon splits, so "a:b:c" gives user "a" and password "b:c".
    if (colon < 0)
        return {QString(), utf8UpToNul(decoded)};
    return {utf8UpToNul(decoded.left(colon)), utf8UpToNul(decoded.mid(colon + 1))};
}

} // namespace Header
} // namespace HTTP
