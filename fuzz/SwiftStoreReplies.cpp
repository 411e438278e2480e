// Judges the input as the reply to a Swift store request. Parts: the status
// (decimal text, 0 for none), the reason phrase, the headers (one "Name:
// value" a line; "X-Container-Bytes-Used" and "X-Container-Object-Count"
// among them) and the body. Every judge of the store either returns or
// throws RuntimeException; a listing holds only keys whose hex names were
// in the body, never more keys than lines, and a body larger than the cap
// is refused.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes replies to dir and exits.
#include "fuzz/Support/FakeNetworkReply.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Swift/Reply.h"

#include <QCoreApplication>
#include <QDir>

namespace {

using FuzzSupport::check;

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    FuzzFiles::writeFile(dir.filePath("listing"), FuzzFiles::join({"200", "OK", "Content-Type: text/plain",
                                                                   "01ab\nff00\n\ncafe\nzz\n"}));
    FuzzFiles::writeFile(dir.filePath("count"),
                         FuzzFiles::join({"204", "No Content",
                                          "X-Container-Bytes-Used: 12a\nX-Container-Object-Count: 18446744073709551615",
                                          ""}));
    FuzzFiles::writeFile(dir.filePath("refused"), FuzzFiles::join({"0", "", "", ""}));
    FuzzFiles::writeFile(dir.filePath("put"), FuzzFiles::join({"422", QByteArray(150, 'r'), "", ""}));
}

template <typename Call>
void judge(Call call)
{
    try {
        call();
    } catch (const RuntimeException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 4);
    const int status = parts.value(0).trimmed().left(4).toInt();
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray& line : parts.value(2).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const QByteArray body = parts.value(3);
    const auto reply = [&] {
        return new FuzzSupport::FakeNetworkReply(QNetworkRequest(QUrl("http://127.0.0.1:1/v1/AUTH_test/c")), status,
                                                 parts.value(1), headers, body,
                                                 status >= 400 || status == 0 ? QNetworkReply::ContentAccessDenied
                                                                              : QNetworkReply::NoError);
    };
    std::unique_ptr<QNetworkReply> one(reply());
    judge([&] { Swift::Reply::hasResult(*one); });
    judge([&] { Swift::Reply::putResult(*one); });
    judge([&] { Swift::Reply::removeResult(*one); });
    judge([&] { Swift::Reply::countResult(*one, "X-Container-Bytes-Used", QStringLiteral("c")); });
    judge([&] { Swift::Reply::countResult(*one, "X-Container-Object-Count", QStringLiteral("c")); });
    judge([&] { check(Swift::Reply::reason(*one).size() <= 100 + 2 + 64, "an overlong reason"); });
    std::unique_ptr<QNetworkReply> got(reply());
    judge([&] {
        const QByteArray value = Swift::Reply::getResult(*got);
        check(value.size() <= body.size(), "a value larger than its body");
    });
    for (const qint64 cap : {qint64(1025), qint64(1 << 20)}) {
        std::unique_ptr<QNetworkReply> listed(reply());
        judge([&] {
            const List<QByteArray> keys = Swift::Reply::listingResult(*listed, cap);
            check(status != 200 || body.size() <= cap, "a listing over its cap was read");
            check(keys.size() <= body.count('\n') + 1, "more keys than lines");
            for (const QByteArray& key : keys)
                check(body.contains(key.toHex()) || body.toLower().contains(key.toHex()), "a key not in the body");
        });
    }
    return 0;
}
