// Reads the input as the JSON "credentials" object of an S3 store. Reading
// either throws RuntimeException "Not a valid object" (exactly for a value
// that is no object), "Unsupported json version" (exactly for an object with
// "version") or "Some of the values are empty" (exactly when one of the four
// texts is missing, not a string or empty), or gives credentials whose JSON
// form holds the four texts and reads back equal. Those credentials then sign
// a request to their end point, as the general routine signs it.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes credentials objects to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AwsCredentials.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QUrl>

#include <optional>

namespace {

using FuzzSupport::check;

// These keys serve twice in LLVMFuzzerTestOneInput: first to predict from the parsed JSON alone
// whether the reader must refuse, then to compare each written text with its source. A key added
// here also changes the expected count of four in the written form.
const QStringList& members()
{
    static const QStringList names{"access_key", "secret_key", "end_point", "host"};
    return names;
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const auto write = [&](const char* name, const QJsonDocument& document) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), document.toJson(QJsonDocument::Compact));
    };
    const QJsonObject sound{{"access_key", "AKIDEXAMPLE"},
                            {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                            {"end_point", "http://127.0.0.1:8080"},
                            {"host", "127.0.0.1:8080"}};
    write("sound", QJsonDocument(sound));
    QJsonObject withVersion = sound;
    withVersion["version"] = 1;
    write("version", QJsonDocument(withVersion));
    // QJsonValue::toString gives an empty string for a number, so this host counts as empty
    // although the member is present.
    QJsonObject numberHost = sound;
    numberHost["host"] = 5;
    write("number-host", QJsonDocument(numberHost));
    write("array", QJsonDocument(QJsonArray{sound}));
    // The é has a Latin-1 form and so survives the conversion to bytes and back. The fifth member,
    // provider, must be gone from the written form, which may hold four only.
    write("wasabi", QJsonDocument(QJsonObject{{"access_key", "K"},
                                              {"secret_key", "s/+é"},
                                              {"end_point", "https://s3.eu-central-1.wasabisys.com"},
                                              {"host", "s3.eu-central-1.wasabisys.com"},
                                              {"provider", "Wasabi"}}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    // A failed parse gives a null document. Past this point the document is an object or an array,
    // so an array is the one kind of non-object that reaches the reader.
    if (document.isNull())
        return 0;
    const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const QJsonObject object = document.object();
    bool someEmpty = false;
    // A missing or non-string member reads as an empty string here. For an array, object is empty,
    // so someEmpty ends up true as well.
    for (const QString& name : members())
        someEmpty = someEmpty || object.value(name).toString().toLatin1().isEmpty();

    std::optional<AwsCredentials> credentials;
    try {
        credentials.emplace(value);
    } catch (const RuntimeException& e) {
        // The order of the branches is the precedence of the refusals: {"version":1} also lacks
        // all four texts, yet must be refused for its version.
        if (!document.isObject())
            check(e.message() == QLatin1String("Not a valid object"), "a non-object was not refused as such");
        else if (object.contains(QLatin1String("version")))
            check(e.message() == QLatin1String("Unsupported json version"), "a versioned object was not refused as such");
        else
            check(e.message() == QLatin1String("Some of the values are empty") && someEmpty,
                  "an unexpected refusal");
        return 0;
    }
    // The converse of the checks above: once the reader accepts, no reason for a refusal may hold.
    check(document.isObject() && !object.contains(QLatin1String("version")) && !someEmpty, "read what is refused");
    const QJsonObject written = credentials->toJson().toObject();
    check(written.size() == 4, "the JSON form has other than four members");
    for (const QString& name : members()) {
        // The expected text goes through Latin-1 too, because characters outside it cannot survive
        // as bytes. Passing the size keeps a text with an embedded zero character whole.
        const QByteArray bytes = object.value(name).toString().toLatin1();
        check(written.value(name).toString() == QString::fromLatin1(bytes.constData(), bytes.size()),
              "the JSON form changed a text");
    }
    check(AwsCredentials(written).toJson() == QJsonValue(written), "the JSON form does not read back");

    QNetworkRequest request(QUrl(QString::fromLatin1(credentials->endPoint()) + QStringLiteral("/bucket/00ff")));
    request.setRawHeader("Host", credentials->host());
    request.setRawHeader("X-Amz-Content-SHA256", AwsCredentials::unsignedPayload);
    request.setRawHeader("X-Amz-Date", "20240305T140501Z");
    const QByteArray header = credentials->makeAuthorizationHeader("PUT", request);
    // The key is derived from the input's own secret, so a secret altered while reading would show
    // as a different signature. Its date must be the day part of X-Amz-Date above.
    const QByteArray key = AwsCredentials::deriveSigningKey(object.value("secret_key").toString().toLatin1(), "20240305",
                                                            AwsCredentials::signingRegion,
                                                            AwsCredentials::signingService);
    check(header == AwsCredentials::authorization(object.value("access_key").toString().toLatin1(), "PUT", request, key,
                                                  AwsCredentials::signingRegion, AwsCredentials::signingService,
                                                  AwsCredentials::unsignedPayload),
          "the stores' signing differs from the general routine");
    // right(64) returns a shorter header whole, hence the size check. fromHex skips characters
    // that are not hex digits and toHex writes lower case, so "AB" would come back as "ab" and
    // fail the comparison.
    check(header.right(64).size() == 64 && QByteArray::fromHex(header.right(64)).toHex() == header.right(64),
          "the signature is not 64 lower-case hex digits");
    return 0;
}
