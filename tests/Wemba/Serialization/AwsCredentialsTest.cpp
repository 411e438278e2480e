#include "Wemba/Serialization/AwsCredentials.h"

#include "Support/Thrown.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace AwsCredentialsTestLocal {

namespace {

using TestSupport::thrownMessage;

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

const QByteArray exampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
const QByteArray exampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const QByteArray derivationSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const QByteArray emptyBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QNetworkRequest makeRequest(const QByteArray& encodedUrl, const Headers& headers)
{
    QNetworkRequest request(QUrl::fromEncoded(encodedUrl, QUrl::StrictMode));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return request;
}

// What the stores' requests carry, in the order they set it.
Headers storeHeaders(const QByteArray& host, const QByteArray& amzDate)
{
    return {{"Host", host}, {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"}, {"X-Amz-Date", amzDate}};
}

AwsCredentials credentials(const QByteArray& secret = derivationSecret)
{
    return AwsCredentials("AKID", secret, "http://127.0.0.1:8080", "127.0.0.1:8080");
}

QList<QByteArray> lines(const QByteArray& text)
{
    return text.split('\n');
}

} // namespace

TEST(AwsCredentialsTest, KeyDerivationMatchesThePublishedExample)
{
    EXPECT_EQ(AwsCredentials::deriveSigningKey(derivationSecret, "20120215", "us-east-1", "iam").toHex(),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    const AwsCredentials::Key key =
        AwsCredentials::Key::makeKey(derivationSecret, QDateTime::fromString("2024-03-05T23:59:59Z", Qt::ISODate));
    EXPECT_EQ(key.key().toHex(), "279556676e6a0da9725d3915bdfa816f8839106b4d7b1fb7f210b31b325abecd");
    EXPECT_EQ(key.timestamp().date(), QDate(2024, 3, 5));
}

// The single-chunk GET examples of the S3 documentation, through the general
// routine with region us-east-1, service s3 and the hash of the empty body.
TEST(AwsCredentialsTest, PublishedS3ExamplesSignByteForByte)
{
    struct Case {
        const char* name;
        QByteArray url;
        Headers headers;
        QByteArray signedHeaders;
        QByteArray signature;
    };
    const Case cases[] = {
        {"GET Object",
         "http://examplebucket.s3.amazonaws.com/test.txt",
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"Range", "bytes=0-9"},
          {"x-amz-content-sha256", emptyBodyHash},
          {"x-amz-date", "20130524T000000Z"}},
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"GET Bucket",
         "http://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-content-sha256", emptyBodyHash},
          {"x-amz-date", "20130524T000000Z"}},
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    const QByteArray key = AwsCredentials::deriveSigningKey(exampleSecret, "20130524", "us-east-1", "s3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QNetworkRequest request = makeRequest(c.url, c.headers);
        EXPECT_EQ(AwsCredentials::signature("GET", request, key, "us-east-1", "s3", emptyBodyHash), c.signature);
        EXPECT_EQ(AwsCredentials::authorization(exampleAccessKey, "GET", request, key, "us-east-1", "s3",
                                                emptyBodyHash),
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                  "SignedHeaders=" +
                      c.signedHeaders + ", Signature=" + c.signature);
    }
}

TEST(AwsCredentialsTest, StoreRequestSignsWithTheFixedChoices)
{
    AwsCredentials account = credentials();
    const QNetworkRequest request =
        makeRequest("http://127.0.0.1:8080/bucket.example?list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F",
                    storeHeaders("127.0.0.1:8080", "20240305T140501Z"));
    const QByteArray signature = "693762e79389be7960f789c6819685354ecea60ad003267fad7c290df44b13ea";
    EXPECT_EQ(account.makeSignature("GET", request), signature);
    EXPECT_EQ(account.makeAuthorizationHeader("GET", request),
              "AWS4-HMAC-SHA256 Credential=AKID/20240305/eu-central-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  signature);
    // Signing again the same day gives the same answer.
    EXPECT_EQ(account.makeSignature("GET", request), signature);

    const QList<QByteArray> canonical =
        lines(AwsCredentials::canonicalRequest("GET", request, AwsCredentials::unsignedPayload));
    EXPECT_EQ(canonical, (QList<QByteArray>{"GET", "/bucket.example",
                                             "list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F",
                                             "host:127.0.0.1:8080", "x-amz-content-sha256:UNSIGNED-PAYLOAD",
                                             "x-amz-date:20240305T140501Z", "",
                                             "host;x-amz-content-sha256;x-amz-date", "UNSIGNED-PAYLOAD"}));
}

TEST(AwsCredentialsTest, CanonicalRequestLines)
{
    // Without a query the third line is empty.
    const QNetworkRequest bare = makeRequest("http://h/bucket/00ff", storeHeaders("h", "20240305T140501Z"));
    EXPECT_EQ(lines(AwsCredentials::canonicalRequest("HEAD", bare, "P")).mid(0, 3),
              (QList<QByteArray>{"HEAD", "/bucket/00ff", ""}));

    // Values lose the blanks around them, not those inside; the request keeps
    // its own.
    const QNetworkRequest padded =
        makeRequest("http://h/b", {{"Host", "  h  "}, {"X-Amz-Meta", "\ta  b "}, {"X-Amz-Date", " 20240305T140501Z"}});
    const QList<QByteArray> canonical = lines(AwsCredentials::canonicalRequest("GET", padded, "P"));
    EXPECT_EQ(canonical.mid(3, 3), (QList<QByteArray>{"host:h", "x-amz-meta:a  b", "x-amz-date:20240305T140501Z"}));
    EXPECT_EQ(padded.rawHeader("Host"), "  h  ");

    // Headers keep the order they were set in.
    const QNetworkRequest unordered = makeRequest("http://h/b", {{"X-Amz-Date", "20240305T140501Z"}, {"Host", "h"}});
    EXPECT_EQ(AwsCredentials::signedHeaders(unordered), "x-amz-date;host");
}

// Each path segment is decoded and then encoded the way the server signs it:
// every byte outside A-Z a-z 0-9 - . _ ~ as %XX, the slashes left alone.
TEST(AwsCredentialsTest, CanonicalPathEncodesEachSegment)
{
    struct Case {
        QByteArray url;
        QByteArray path;
    };
    const Case cases[] = {
        {"http://h/bucket/0123456789abcdef", "/bucket/0123456789abcdef"},
        {"http://h/bucket.example/pre-fix_~.x/", "/bucket.example/pre-fix_~.x/"},
        {"http://h/bucket/a%20b", "/bucket/a%20b"},
        {"http://h/bucket/p(1)!*'", "/bucket/p%281%29%21%2A%27"},
        {"http://h/bucket/a+b=c&d;e,f:g@h$", "/bucket/a%2Bb%3Dc%26d%3Be%2Cf%3Ag%40h%24"},
        {"http://h/bucket/%C3%BC", "/bucket/%C3%BC"},
        {"http://h/bucket/a%2Fb", "/bucket/a%2Fb"},
        {"http://h/bucket/%25%41", "/bucket/%25A"},
        {"http://h/bucket//x", "/bucket//x"},
        {"http://h", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const QNetworkRequest request = makeRequest(c.url, storeHeaders("h", "20240305T140501Z"));
        EXPECT_EQ(lines(AwsCredentials::canonicalRequest("GET", request, "P")).at(1), c.path);
    }
}

// The scope and the key follow the request's own X-Amz-Date, whatever the
// clock says when it is signed.
TEST(AwsCredentialsTest, ScopeAndKeyFollowTheRequestDate)
{
    AwsCredentials account = credentials();
    const QByteArray url = "http://127.0.0.1:8080/bucket/00";
    for (const QByteArray& date : {QByteArray("20240305T235959Z"), QByteArray("20240306T000001Z"),
                                   QByteArray("20240305T120000Z"), QByteArray("19991231T235959Z")}) {
        SCOPED_TRACE(date.toStdString());
        const QNetworkRequest request = makeRequest(url, storeHeaders("127.0.0.1:8080", date));
        const QByteArray day = date.left(8);
        const QByteArray key = AwsCredentials::deriveSigningKey(derivationSecret, day, "eu-central-1", "s3");
        EXPECT_EQ(account.makeAuthorizationHeader("GET", request),
                  AwsCredentials::authorization("AKID", "GET", request, key, "eu-central-1", "s3",
                                                "UNSIGNED-PAYLOAD"));
        EXPECT_TRUE(account.makeAuthorizationHeader("GET", request).contains("/" + day + "/eu-central-1/"));
    }
}

TEST(AwsCredentialsTest, RequestWithoutADateIsNotSigned)
{
    AwsCredentials account = credentials();
    struct Case {
        Headers headers;
        QString message;
    };
    const Case cases[] = {
        {{{"Host", "h"}}, "X-Amz-Date header is empty"},
        {{{"Host", "h"}, {"X-Amz-Date", ""}}, "X-Amz-Date header is empty"},
        {{{"Host", "h"}, {"X-Amz-Date", "2024-03-05T14:05:01Z"}},
         "X-Amz-Date header is not a valid time: 2024-03-05T14:05:01Z"},
        {{{"Host", "h"}, {"X-Amz-Date", "20240230T000000Z"}}, "X-Amz-Date header is not a valid time: 20240230T000000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        QNetworkRequest request = makeRequest("http://h/b", c.headers);
        EXPECT_EQ(thrownMessage([&] { account.makeSignature("GET", request); }), c.message);
        EXPECT_EQ(thrownMessage([&] {
                      request.setRawHeader("Authorization", account.makeAuthorizationHeader("GET", request));
                  }),
                  c.message);
        EXPECT_FALSE(request.hasRawHeader("Authorization"));
    }
}

TEST(AwsCredentialsTest, KeyIsValidForItsUtcDay)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_TRUE(AwsCredentials::Key::makeKey(derivationSecret).isValid());
    AwsCredentials::Key old = AwsCredentials::Key::makeKey(derivationSecret, now.addDays(-1));
    EXPECT_FALSE(old.isValid());
    old.refresh(derivationSecret);
    EXPECT_TRUE(old.isValid());
    EXPECT_EQ(old.key(), AwsCredentials::Key::makeKey(derivationSecret, old.timestamp()).key());
    EXPECT_NE(old.key(), AwsCredentials::Key::makeKey(derivationSecret, now.addDays(-1)).key());
}

TEST(AwsCredentialsTest, ConstructorsRefuseEmptyValues)
{
    const QByteArray values[] = {"a", "s", "e", "h"};
    for (int empty = 0; empty < 4; ++empty) {
        QByteArray v[4] = {values[0], values[1], values[2], values[3]};
        v[empty].clear();
        EXPECT_EQ(thrownMessage([&] { AwsCredentials(v[0], v[1], v[2], v[3]); }), "Some of the values are empty")
            << empty;
    }
}

TEST(AwsCredentialsTest, JsonForm)
{
    const QJsonObject sound{{"access_key", "AKID"}, {"secret_key", "se/cr+et"}, {"end_point", "https://s3.example"},
                            {"host", "s3.example"}};
    const AwsCredentials account{QJsonValue(sound)};
    EXPECT_EQ(account.toJson(), QJsonValue(sound));
    EXPECT_EQ(account.endPoint(), "https://s3.example");
    EXPECT_EQ(account.host(), "s3.example");

    // Texts with zero bytes are written back whole, not cut at the first one.
    const QJsonObject zeros{{"access_key", QString::fromLatin1("\0\0AK\0E", 6)},
                            {"secret_key", QString::fromLatin1("wJ\0\0`@G+b", 9)},
                            {"end_point", QString::fromLatin1("ttph:/7/\0\0" "021", 13)},
                            {"host", QString::fromLatin1("h\0", 2)}};
    const AwsCredentials withZeros{QJsonValue(zeros)};
    EXPECT_EQ(withZeros.toJson(), QJsonValue(zeros));
    EXPECT_EQ(withZeros.host(), QByteArray("h\0", 2));
    EXPECT_EQ(AwsCredentials{withZeros.toJson()}.toJson(), QJsonValue(zeros));

    QJsonObject withVersion = sound;
    withVersion["version"] = 1;
    QJsonObject numberHost = sound;
    numberHost["host"] = 5;
    QJsonObject missingKey = sound;
    missingKey.remove("secret_key");
    QJsonObject emptyWithVersion{{"version", 1}};
    struct Case {
        const char* name;
        QJsonValue value;
        QString message;
    };
    const Case cases[] = {
        {"array", QJsonArray{sound}, "Not a valid object"},
        {"string", QJsonValue("text"), "Not a valid object"},
        {"null", QJsonValue(), "Not a valid object"},
        {"version", withVersion, "Unsupported json version"},
        {"version and nothing else", emptyWithVersion, "Unsupported json version"},
        {"number as host", numberHost, "Some of the values are empty"},
        {"no secret", missingKey, "Some of the values are empty"},
        {"empty object", QJsonObject(), "Some of the values are empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage([&] { AwsCredentials{c.value}; }), c.message) << c.name;
}

TEST(AwsCredentialsTest, Environment)
{
    const char* names[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_END_POINT", "AWS_HOST", "AWS_PROVIDER"};
    std::vector<std::optional<QByteArray>> saved;
    for (const char* name : names)
        saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    const auto setAll = [&] {
        for (const char* name : names)
            qputenv(name, QByteArray(name).toLower());
    };

    setAll();
    qunsetenv("AWS_PROVIDER");
    EXPECT_FALSE(AwsCredentials::isEnvironmentSet());
    EXPECT_EQ(thrownMessage([] { AwsCredentials::parseFromEnvironment(); }),
              "Could not parse S3 credentials from environment");

    setAll();
    qputenv("AWS_PROVIDER", "");
    ASSERT_TRUE(AwsCredentials::isEnvironmentSet());
    const AwsCredentials account = AwsCredentials::parseFromEnvironment();
    EXPECT_EQ(account.toJson(), QJsonValue(QJsonObject{{"access_key", "aws_access_key_id"},
                                                        {"secret_key", "aws_secret_access_key"},
                                                        {"end_point", "aws_end_point"},
                                                        {"host", "aws_host"}}));

    qputenv("AWS_HOST", "");
    EXPECT_TRUE(AwsCredentials::isEnvironmentSet());
    EXPECT_EQ(thrownMessage([] { AwsCredentials::parseFromEnvironment(); }), "Some of the values are empty");

    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            qputenv(names[i], *saved[i]);
        else
            qunsetenv(names[i]);
    }
}

namespace {

// Signs each request with botocore, offline: the path as the service encodes
// it, the canonical request, string to sign and signature of its SigV4
// signer, dated by the request's X-Amz-Date. Reads a JSON array of requests
// on stdin and prints a JSON array of "Authorization" values.
const char* const botocoreSigner = R"PY(
import json, sys
from urllib.parse import urlsplit, urlunsplit, unquote_to_bytes
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode

answers = []
for case in json.load(sys.stdin):
    parts = urlsplit(case["url"])
    path = "/".join(percent_encode(unquote_to_bytes(segment), safe="") for segment in (parts.path or "/").split("/"))
    url = urlunsplit((parts.scheme, parts.netloc, path, parts.query, ""))
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]))
    request.context["timestamp"] = dict((k.lower(), v) for k, v in case["headers"])["x-amz-date"]
    signer = S3SigV4Auth(Credentials(case["access"], case["secret"]), case["service"], case["region"])
    canonical = signer.canonical_request(request)
    signature = signer.signature(signer.string_to_sign(request, canonical), request)
    signer._inject_signature_to_request(request, signature)
    answers.append(request.headers["Authorization"])
json.dump(answers, sys.stdout)
)PY";

bool botocoreAvailable()
{
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import botocore"});
    return probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

} // namespace

// Twenty requests as the stores and other SigV4 users make them, signed here
// and by botocore.
TEST(AwsCredentialsTest, BotocoreAgrees)
{
    if (!botocoreAvailable())
        GTEST_SKIP() << "/usr/bin/python3 with botocore (python3-botocore) is needed";

    struct Case {
        QByteArray method;
        QByteArray url;
        Headers headers;
        QByteArray access = "AKID";
        QByteArray secret = derivationSecret;
        QByteArray region = AwsCredentials::signingRegion;
        QByteArray service = AwsCredentials::signingService;
        QByteArray payloadHash = AwsCredentials::unsignedPayload;
    };
    const QByteArray local = "127.0.0.1:8080";
    const auto store = [&](const QByteArray& date) { return storeHeaders(local, date); };
    std::vector<Case> cases = {
        {"GET", "http://127.0.0.1:8080/bucket.example?list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F",
         store("20240305T140501Z")},
        {"GET", "http://127.0.0.1:8080/bucket/0123456789abcdef0123456789abcdef", store("20240305T235959Z")},
        {"GET", "http://127.0.0.1:8080/bucket/0123456789abcdef0123456789abcdef", store("20240306T000000Z")},
        {"HEAD", "http://127.0.0.1:8080/bucket/p/ff00", store("20240229T120000Z")},
        {"DELETE", "http://127.0.0.1:8080/bucket/p/ff00", store("20231231T235959Z")},
        {"PUT", "http://127.0.0.1:8080/bucket/p/00ff", store("20240101T000000Z")},
        {"PUT", "http://127.0.0.1:8080/bucket",
         {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Host", local}, {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"},
          {"X-Amz-Date", "20240305T140501Z"}}},
        {"POST", "http://127.0.0.1:8080/bucket?delete=",
         {{"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"Content-Type", "application/xml"}, {"Host", local},
          {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"}, {"X-Amz-Date", "20240305T140502Z"}}},
        {"GET", "http://127.0.0.1:8080/bucket?list-type=2&max-keys=1000&prefix=my%20project%2F",
         store("20240305T140503Z")},
        {"GET", "http://127.0.0.1:8080/bucket/my%20project/ab", store("20240305T140504Z")},
        {"GET", "http://127.0.0.1:8080/bucket/r%C3%A9sum%C3%A9(1)/x", store("20240305T140505Z")},
        {"GET", "http://127.0.0.1:8080/bucket/a+b=c&d/e!*'", store("20240305T140506Z")},
        {"GET", "http://127.0.0.1:8080/bucket/a%2Fb/c", store("20240305T140507Z")},
        {"GET", "https://s3.eu-central-1.wasabisys.com/bucket/p/00",
         storeHeaders("s3.eu-central-1.wasabisys.com", "20240305T140508Z"), "WASABIKEY", "wasabi secret/with+chars"},
        {"GET", "http://127.0.0.1:8080/", store("20240305T140509Z")},
        {"GET", "http://127.0.0.1:8080/bucket/x",
         {{"Host", local}, {"Range", "bytes=0-9"}, {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"},
          {"X-Amz-Date", "20240305T140510Z"}}},
        {"GET", "http://examplebucket.s3.amazonaws.com/test.txt",
         {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", emptyBodyHash},
          {"x-amz-date", "20130524T000000Z"}},
         exampleAccessKey, exampleSecret, "us-east-1", "s3", emptyBodyHash},
        {"POST", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
         {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", "iam.amazonaws.com"},
          {"X-Amz-Content-SHA256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
          {"X-Amz-Date", "20150830T123600Z"}},
         exampleAccessKey, exampleSecret, "us-east-1", "iam",
         "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
        {"GET", "http://127.0.0.1:8080/bucket/p/01", store("20240305T140511Z"), "AKID", "secret", "us-west-2"},
        {"PUT", "http://127.0.0.1:8080/bucket/%7Etilde/%41", store("20240305T140512Z")},
        {"GET", "http://127.0.0.1:8080/bucket/%E2%82%AC%20%25", store("20240305T140513Z")},
    };

    QJsonArray requests;
    std::vector<QByteArray> ours;
    for (const Case& c : cases) {
        const QNetworkRequest request = makeRequest(c.url, c.headers);
        QJsonArray headers;
        for (const auto& [name, value] : c.headers)
            headers.append(QJsonArray{QString::fromLatin1(name), QString::fromLatin1(value)});
        requests.append(QJsonObject{{"method", QString::fromLatin1(c.method)},
                                    {"url", QString::fromLatin1(request.url().toEncoded())},
                                    {"headers", headers},
                                    {"access", QString::fromLatin1(c.access)},
                                    {"secret", QString::fromLatin1(c.secret)},
                                    {"region", QString::fromLatin1(c.region)},
                                    {"service", QString::fromLatin1(c.service)}});
        if (c.region == AwsCredentials::signingRegion && c.service == AwsCredentials::signingService &&
            c.payloadHash == AwsCredentials::unsignedPayload) {
            AwsCredentials account(c.access, c.secret, "http://end.point", "host");
            ours.push_back(account.makeAuthorizationHeader(c.method, request));
        } else {
            const QByteArray key = AwsCredentials::deriveSigningKey(c.secret, AwsCredentials::requestDate(request),
                                                                    c.region, c.service);
            ours.push_back(
                AwsCredentials::authorization(c.access, c.method, request, key, c.region, c.service, c.payloadHash));
        }
    }
    ASSERT_EQ(requests.size(), 21);

    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("AWS_CONFIG_FILE", "/dev/null");
    environment.insert("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
    environment.insert("AWS_EC2_METADATA_DISABLED", "true");
    python.setProcessEnvironment(environment);
    python.start("/usr/bin/python3", {"-c", botocoreSigner});
    ASSERT_TRUE(python.waitForStarted());
    python.write(QJsonDocument(requests).toJson(QJsonDocument::Compact));
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(120000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonArray theirs = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    ASSERT_EQ(theirs.size(), requests.size());
    for (int i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(ours[size_t(i)], theirs.at(i).toString().toLatin1()) << cases[size_t(i)].url.toStdString();
}

} // namespace AwsCredentialsTestLocal
