/*
 * Decides from a finished reply whether a store operation succeeded, mostly by switching on the
 * HTTP status and throwing through failure() for what it does not expect. Object and listing
 * bodies pass through body(), which enforces a size limit before the data is returned or parsed.
 * No state is kept here, but reading takes the bytes out of the reply, so a body can be fetched
 * only once.
 */
#include "Wemba/Serialization/Swift/Reply.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace Swift {

int Reply::status(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString Reply::reason(const QNetworkReply& reply)
{
    // The two parts are joined without a space: "Not Found" with the error "x" gives "Not
    // Found(x)".
    QString text = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().left(100);
    const QString error = reply.errorString();
    if (!error.isEmpty())
        text += QLatin1Char('(') + error + QLatin1Char(')');
    return text;
}

RuntimeException Reply::failure(const QString& messageTemplate, const QNetworkReply& reply)
{
    // The reason is appended after arg() has run, so a "%1" in the server's text stays as it is.
    // Status 500 turns "GET failed: %1 : " into "GET failed: 500 : " plus the reason.
    return RuntimeException(messageTemplate.arg(status(reply)) + reason(reply), {}, HERE);
}

bool Reply::hasResult(const QNetworkReply& reply)
{
    // Only these two statuses answer the question. Any other, including a different 2xx or the 0
    // of a reply without a status, throws.
    switch (status(reply)) {
    case 200:
        return true;
    case 404:
        return false;
    default:
        throw failure(QStringLiteral("HEAD Failed: %1 : "), reply);
    }
}

QByteArray Reply::body(QNetworkReply& reply, qint64 cap, const QString& operation)
{
    // read(n) sets aside n bytes before it reads: ask only for what the reply
    // holds (one byte more than the cap is enough to see it exceeded).
    const QByteArray data = reply.read(std::min(cap + 1, std::max<qint64>(reply.bytesAvailable(), 0)));
    // The property is needed besides the size: an aborted reply may hold no more than cap bytes,
    // and its partial body would pass for a whole one.
    if (data.size() > cap || reply.property(overCapProperty).toBool())
        throw RuntimeException(QStringLiteral("%1 failed: the reply body is larger than %2 bytes").arg(operation).arg(cap),
                               {}, HERE);
    return data;
}

QByteArray Reply::getResult(QNetworkReply& reply)
{
    switch (status(reply)) {
    case 200:
        return body(reply, objectBodyCap, QStringLiteral("GET"));
    case 404:
        return QByteArray();
    default:
        throw failure(QStringLiteral("GET failed: %1 : "), reply);
    }
}

void Reply::putResult(const QNetworkReply& reply)
{
    switch (status(reply)) {
    // Only 201 counts as stored; a 200 or 202 ends in the default branch.
    case 201:
        return;
    case 404:
        throw failure(QStringLiteral("PUT target container does not exist: %1 : "), reply);
    case 408:
        throw failure(QStringLiteral("PUT timed out: %1 : "), reply);
    case 422:
        throw failure(QStringLiteral("PUT failed (Md5 failure): %1 : "), reply);
    default:
        throw failure(QStringLiteral("PUT failed: %1 : "), reply);
    }
}

bool Reply::removeResult(const QNetworkReply& reply)
{
    // Qt reports HTTP errors such as 404 as network errors too, so removing an object the server
    // does not have gives false.
    return reply.error() == QNetworkReply::NoError;
}

std::optional<uint64_t> Reply::parseCount(const QByteArray& value)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits.
    if (value.isEmpty() || value.size() > 20)
        return std::nullopt;
    for (char c : value) {
        // Rejects the signs and surrounding spaces that a number parser may tolerate.
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    // Twenty digits can still overflow: 99999999999999999999 clears ok and gives no count.
    const qulonglong number = value.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return uint64_t(number);
}

uint64_t Reply::countResult(const QNetworkReply& reply, const QByteArray& header, const QString& container)
{
    const int code = status(reply);
    if (code == 404)
        throw RuntimeException(QStringLiteral("Swift container %1 does not exist: %2 : ").arg(container, QString::number(code)) +
                                   reason(reply),
                               {{"container", container}}, HERE);
    if (code < 200 || code > 299)
        throw failure(QStringLiteral("HEAD Failed: %1 : "), reply);
    return parseCount(reply.rawHeader(header)).value_or(0);
}

List<QByteArray> Reply::parseListing(const QByteArray& body)
{
    List<QByteArray> keys;
    // An empty body splits into one empty line, which is skipped below. The inner trim also
    // removes the carriage return of a CRLF line.
    for (const QByteArray& line : body.trimmed().split('\n')) {
        const QByteArray name = line.trimmed();
        // Two digits make one byte, so a name of odd length such as "abc" cannot be a key.
        if (name.isEmpty() || name.size() % 2 != 0)
            continue;
        bool hex = true;
        // fromHex() skips characters that are not hexadecimal instead of failing: "zz41" would
        // come out as the key "A".
        for (char c : name) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                hex = false;
                break;
            }
        }
        if (hex)
            keys.append(QByteArray::fromHex(name));
    }
    return keys;
}

List<QByteArray> Reply::listingResult(QNetworkReply& reply, qint64 cap)
{
    switch (status(reply)) {
    case 200:
        return parseListing(body(reply, cap, QStringLiteral("NextKeys")));
    case 204:
        return {};
    default:
        throw failure(QStringLiteral("NextKeys Failed: %1 : "), reply);
    }
}

} // namespace Swift
