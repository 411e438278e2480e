#pragma once

#include "Wemba/Model/List.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class QNetworkReply;
class RuntimeException;

namespace Swift {

// The judge of Swift replies: status, reason and the result of each store
// operation. A judge either returns the result or throws RuntimeException
// with the operation's message, the status and the reason.
class Reply {
public:
    Reply() = delete;

    // The largest object body read; larger ones fail.
    static constexpr qint64 objectBodyCap = qint64(64) << 20;
    // The longest object name a listing line may hold, with its line feed.
    static constexpr qint64 listingLineCap = 1025;
    // Set (true) on a reply aborted because its body outgrew its cap.
    static constexpr const char* overCapProperty = "swiftBodyOverCap";

    // The HTTP status, 0 when the reply carries none.
    static int status(const QNetworkReply& reply);
    // The reason phrase cut to 100 characters, then "(" error string ")"
    // when there is one.
    static QString reason(const QNetworkReply& reply);
    // RuntimeException: the template with %1 the status, then the reason.
    static RuntimeException failure(const QString& messageTemplate, const QNetworkReply& reply);

    // 200 true, 404 false; "HEAD Failed: %1 : ".
    static bool hasResult(const QNetworkReply& reply);
    // 200 the body, 404 empty; "GET failed: %1 : ".
    static QByteArray getResult(QNetworkReply& reply);
    // 201; by status "PUT target container does not exist", "PUT timed
    // out", "PUT failed (Md5 failure)", "PUT failed".
    static void putResult(const QNetworkReply& reply);
    // No network error.
    static bool removeResult(const QNetworkReply& reply);
    // 2xx: the header's number (0 when missing or not a decimal number);
    // 404: the container is gone, "Swift container <container> does not
    // exist: 404 : "; otherwise "HEAD Failed: %1 : ". A missing container is
    // never counted as an empty one.
    static uint64_t countResult(const QNetworkReply& reply, const QByteArray& header, const QString& container);
    // 200: the keys listed, 204: none; otherwise "NextKeys Failed: %1 : ".
    // The body may hold at most cap bytes.
    static List<QByteArray> listingResult(QNetworkReply& reply, qint64 cap);

    // A decimal count header: digits only, within 64 bits.
    static std::optional<uint64_t> parseCount(const QByteArray& value);
    // One key per line of lower-case (or upper-case) hexadecimal; empty
    // lines and names that are not hexadecimal are skipped.
    static List<QByteArray> parseListing(const QByteArray& body);

private:
    // The body up to cap bytes; throws when it is larger.
    static QByteArray body(QNetworkReply& reply, qint64 cap, const QString& operation);
};

} // namespace Swift
