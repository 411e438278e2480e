// Reads the input as the answer to a Swift token request: the first byte
// picks the form, the rest is either two TempAuth headers ("X-Auth-Token"
// and "X-Storage-Url", apart by a separator; a missing part is a missing
// header) or a Keystone body, given both to the parser directly and through
// a finished reply read with its 1 MiB cap. Parsing either throws
// RuntimeException or gives a token whose token and storage URL are not
// empty.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes replies to dir and exits.
#include "fuzz/Support/FakeNetworkReply.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Swift/Credentials.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

using FuzzSupport::check;

void checkSwiftToken(const Swift::Token& token)
{
    check(!token.token().isEmpty(), "a token without token bytes");
    check(!token.storageUrl().isEmpty(), "a token without a storage URL");
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    FuzzFiles::writeFile(dir.filePath("tempauth"),
                         "T" + FuzzFiles::join({"AUTH_tk0123456789abcdef", "http://127.0.0.1:8080/v1/AUTH_test"}));
    const QJsonArray endpoints{QJsonObject{{"publicURL", "http://127.0.0.1:8080/v1/AUTH_test"}}};
    FuzzFiles::writeFile(dir.filePath("keystone"),
                         "K" + QJsonDocument(QJsonObject{{"access", QJsonObject{{"token", QJsonObject{{"id", "t"}}}}},
                                                        {"serviceCatalog", QJsonObject{{"endpoints", endpoints}}}})
                                   .toJson());
    FuzzFiles::writeFile(
        dir.filePath("keystone-real"),
        "K" + QJsonDocument(QJsonObject{{"access", QJsonObject{{"token", QJsonObject{{"id", "t"}}},
                                                               {"serviceCatalog",
                                                                QJsonArray{QJsonObject{{"type", "object-store"},
                                                                                       {"endpoints", endpoints}}}}}}})
                  .toJson());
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
    if (size == 0)
        return 0;
    const bool tempAuth = data[0] == 'T';
    const QList<QByteArray> parts = FuzzFiles::split(data + 1, size - 1, tempAuth ? 2 : 1);
    const Swift::Credentials credentials(QUrl(tempAuth ? "http://127.0.0.1:1/auth/v1.0" : "http://127.0.0.1:1/v2.0/tokens"),
                                         "test:tester", "testing", "test");
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    if (tempAuth) {
        try {
            checkSwiftToken(Swift::Credentials::parseTempAuth(true, parts.value(0), parts.size() > 1, parts.value(1)));
        } catch (const RuntimeException&) {
        }
        // Header values end at a line break; the parts are the values.
        headers.append({"X-Auth-Token", parts.value(0)});
        if (parts.size() > 1)
            headers.append({"X-Storage-Url", parts.value(1)});
    } else {
        body = parts.value(0);
        try {
            checkSwiftToken(Swift::Credentials::parseKeystone(body));
        } catch (const RuntimeException&) {
        }
    }
    FuzzSupport::FakeNetworkReply reply(QNetworkRequest(credentials.authUrl()), 200, "OK", headers, body,
                                        QNetworkReply::NoError);
    try {
        checkSwiftToken(credentials.parseReply(reply));
    } catch (const RuntimeException&) {
    }
    return 0;
}
