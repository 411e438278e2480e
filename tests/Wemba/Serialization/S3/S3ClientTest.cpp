/*
 * Checks the S3 client without a server: a scripted manager answers with prepared statuses and
 * bodies and records the requests. A test sets the answers first, either a script used in order or
 * a fallback, then makes the call and compares the URL, headers, body, promise or thrown text.
 * Because the replies are already finished, promises can mostly be read straight after the call.
 * The fixture also holds a storage policy, through which tests follow how writes and clearing
 * change the used space.
 */
#include "Wemba/Serialization/S3Client.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/S3/S3TestSupport.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace S3ClientTestLocal {

namespace {

using S3TestSupport::S3Answer;
using S3TestSupport::S3Recorded;
using S3TestSupport::s3ListingPage;
using S3TestSupport::ScriptedManager;
using SwiftTestSupport::failureOf;

const QByteArray s3ClientEndPoint = "http://127.0.0.1:9";

// The last argument differs from the host in the end point, so a test can tell which of them
// reaches the Host header. Fixed values let a test sign a request again and get the same
// signature.
AwsCredentials s3ClientCredentials(const QByteArray& secret = "secret")
{
    return AwsCredentials("test:tester", secret, s3ClientEndPoint, "s3.example:9");
}

// Gives the message of the thrown exception, or a null string if the call returns normally.
QString s3ClientThrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

class S3ClientTest : public ::testing::Test {
protected:
    // Replaces the fixture's single client, so a reference from an earlier call dangles
    // afterwards. The new client starts without a cached key count; tests of the cache therefore
    // keep one reference and do not call this again.
    S3Client& client(const QByteArray& prefix = "p", AWSProvider provider = AWSProvider::Amazon)
    {
        _client = std::make_unique<S3Client>(_manager, s3ClientCredentials(), "b", provider, prefix);
        return *_client;
    }

    // Registers the store at the policy with its usage; the policy keeps
    // store pointers only as identities.
    void registerUsage(uint64_t usage)
    {
        _policy->registerStore(_store, reinterpret_cast<AsyncStore*>(&_policyAnchor), usage);
    }

    // Declared before _client, so it outlives the client built on it.
    ScriptedManager _manager;
    std::unique_ptr<S3Client> _client;
    // Lends its address to registerUsage as a store identity. It is declared before _policy, so
    // the address stays valid as long as the fixture holds the policy.
    int _policyAnchor = 0;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    Store::UUID _store = Store::UUID::generate();
};

TEST_F(S3ClientTest, ObjectNamesAndUrls)
{
    struct Case {
        QByteArray prefix;
        QString url;
    };
    // A key becomes lower-case hex in the URL, so the bytes 00 ff give "00ff". The prefix adds
    // itself and one slash; an empty prefix adds neither.
    for (const Case& c : {Case{"p", "http://127.0.0.1:9/b/p/00ff"}, Case{"", "http://127.0.0.1:9/b/00ff"}}) {
        client(c.prefix).get(QByteArray::fromHex("00ff"), Promise<QByteArray>());
        ASSERT_EQ(_manager.requests().size(), 1);
        EXPECT_EQ(_manager.requests().first().method, "GET");
        EXPECT_EQ(_manager.requests().first().url(), c.url);
        EXPECT_EQ(_manager.requests().first().request.rawHeader("Host"), "s3.example:9");
        // Forgets this request, so that the size check and first() refer to the next case alone.
        _manager.clear();
    }
    EXPECT_EQ(client("p").prependString(), "p/");
    EXPECT_TRUE(client("").prependString().isNull());
}

TEST_F(S3ClientTest, NamesThatCouldLeaveTheBucketAreRefused)
{
    // A question mark or hash would start the query or fragment, %2F is an encoded slash, and dot
    // segments can be resolved to another path. Empty segments, white space and a name of 513
    // letters are refused as well.
    for (const QByteArray& prefix : {QByteArray("a?b"), QByteArray("a#b"), QByteArray("a%2Fb"), QByteArray(".."),
                                     QByteArray("a/../b"), QByteArray("/a"), QByteArray("a//b"), QByteArray("a/"),
                                     QByteArray("a b"), QByteArray("a\nb"), QByteArray(513, 'a')}) {
        EXPECT_EQ(s3ClientThrown([&] { client(prefix); }), "Invalid prefix") << prefix.constData();
    }
    // S3 bucket names have at most 63 characters, so the last entry is one too long.
    for (const QByteArray& bucket : {QByteArray(""), QByteArray("b/../c"), QByteArray("b?c"), QByteArray(64, 'b')}) {
        EXPECT_EQ(s3ClientThrown([&] { S3Client(_manager, s3ClientCredentials(), bucket, AWSProvider::S3, "p"); }),
                  "Invalid bucket name")
            << bucket.constData();
    }
    // The end point must be http or https without user data, query, fragment or dot segments.
    // "h:9" has no such scheme, and a trailing slash would be doubled, since the bucket is joined
    // on with a slash of its own.
    for (const QByteArray& endPoint : {QByteArray("http://h/?x="), QByteArray("http://h/#x"), QByteArray("h:9"),
                                       QByteArray("ftp://h"), QByteArray("http://u:p@h"), QByteArray("http://h/a/.."),
                                       QByteArray("http://h/")}) {
        EXPECT_EQ(s3ClientThrown([&] {
                      S3Client(_manager, AwsCredentials("a", "s", endPoint, "h"), "b", AWSProvider::S3, "p");
                  }),
                  "Invalid end point")
            << endPoint.constData();
    }
    // All refusals come before any request is sent.
    EXPECT_TRUE(_manager.requests().isEmpty());
}

TEST_F(S3ClientTest, ListingQueries)
{
    struct Case {
        QByteArray prefix;
        QByteArray lastKey;
        int count;
        QString query;
    };
    // The start-after value is the prefix followed by the last key in hex, so key 0a under "p"
    // gives p/0a. With a prefix but no last key it is the prefix itself, which keeps the folder
    // marker "p/" out of the page, because S3 lists names strictly after it. With neither, the
    // parameter is left out. Slashes are encoded as %2F, while dot, underscore and tilde stay as
    // they are.
    const Case cases[] = {
        {"p", "", 100, "list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F"},
        {"p", "\x0a", 100, "list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F0a"},
        {"", "", 1000, "list-type=2&max-keys=1000"},
        {"", "\x01\xff", 5, "list-type=2&max-keys=5&start-after=01ff"},
        {"a.b_c~d/e", "", 1, "list-type=2&max-keys=1&prefix=a.b_c~d%2Fe%2F&start-after=a.b_c~d%2Fe%2F"},
    };
    for (const Case& c : cases) {
        _manager.script({{200, s3ListingPage("", {})}});
        client(c.prefix).nextKeys(c.lastKey, c.count, Promise<List<QByteArray>>());
        ASSERT_EQ(_manager.requests().size(), 1);
        EXPECT_EQ(_manager.requests().first().url(), "http://127.0.0.1:9/b?" + c.query) << c.prefix.constData();
        _manager.clear();
    }
}

TEST_F(S3ClientTest, RequestHeadersPerKind)
{
    S3Client& c = client("p");
    c.put("\x01\x02", "value", Promise<void>(), _store, _policy);
    c.deleteKeys({QByteArray("\x0a\x0b"), QByteArray("\xff")});
    // Set only now, so the 409 answers the bucket creation alone, where it is tolerated.
    _manager.setFallback({409, {}});
    c.createBucket();
    const QList<S3Recorded> requests = _manager.requests();
    ASSERT_EQ(requests.size(), 3);

    // An object upload: no digest, no content type.
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_FALSE(requests[0].request.hasRawHeader("Content-MD5"));
    EXPECT_FALSE(requests[0].request.hasRawHeader("Content-Type"));
    // Tells the service that the signature does not cover the body.
    EXPECT_EQ(requests[0].request.rawHeader("X-Amz-Content-SHA256"), "UNSIGNED-PAYLOAD");
    // The comma ends the list of signed headers, so an additional signed header after the date
    // would fail the check too.
    EXPECT_TRUE(requests[0].request.rawHeader("Authorization")
                    .contains("SignedHeaders=host;x-amz-content-sha256;x-amz-date, "));

    // The multi-object delete.
    const S3Recorded& deletion = requests[1];
    EXPECT_EQ(deletion.method, "POST");
    EXPECT_EQ(deletion.url(), "http://127.0.0.1:9/b?delete=");
    // One Key element per object, with the prefix and the hex name, in the order the keys were
    // given. The white space counts, because the digest below is taken over these exact bytes.
    EXPECT_EQ(deletion.body, "<Delete>\n <Object>\n  <Key>p/0a0b</Key>\n </Object>\n <Object>\n  <Key>p/ff</Key>\n "
                             "</Object>\n</Delete>\n");
    // Recomputed from the recorded body, so header and body are checked against each other.
    EXPECT_EQ(deletion.request.rawHeader("Content-MD5"),
              QCryptographicHash::hash(deletion.body, QCryptographicHash::Md5).toBase64());
    EXPECT_EQ(deletion.request.rawHeader("Content-Type"), "application/octet-stream");
    // Both content headers are now signed, and the names stay in alphabetical order as the
    // signature format demands.
    EXPECT_TRUE(deletion.request.rawHeader("Authorization")
                    .contains("SignedHeaders=content-md5;content-type;host;x-amz-content-sha256;x-amz-date, "));

    // The bucket creation.
    const S3Recorded& creation = requests[2];
    EXPECT_EQ(creation.method, "PUT");
    EXPECT_EQ(creation.url(), "http://127.0.0.1:9/b");
    // Size and digest are constants here: changing a single byte of the creation document, even a
    // space, breaks these checks.
    EXPECT_EQ(creation.body.size(), 157);
    EXPECT_TRUE(creation.body.endsWith("</CreateBucketConfiguration >"));
    EXPECT_EQ(creation.request.rawHeader("Content-MD5"), "Oyn1Rk/S6M249Ei8kshp6w==");
    EXPECT_FALSE(creation.request.hasRawHeader("Content-Type"));
    // The compact UTC form: eight digits, T, six digits, Z.
    EXPECT_TRUE(QRegularExpression("^\\d{8}T\\d{6}Z$")
                    .match(QString::fromLatin1(creation.request.rawHeader("X-Amz-Date")))
                    .hasMatch());
}

TEST_F(S3ClientTest, CopySourceIsSigned)
{
    client("p").copy(QByteArray::fromHex("00ff"), "src/q/00ff", Promise<void>());
    ASSERT_EQ(_manager.requests().size(), 1);
    const QNetworkRequest request = _manager.requests().first().request;
    // The request goes to the destination object; the source travels only in a header.
    EXPECT_EQ(_manager.requests().first().url(), "http://127.0.0.1:9/b/p/00ff");
    // The client puts the leading slash before the source it was given.
    EXPECT_EQ(request.rawHeader("X-Amz-Copy-Source"), "/src/q/00ff");
    EXPECT_TRUE(request.rawHeader("Authorization")
                    .contains("SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-date, "));
    // The signature covers what is sent: signing the sent request again
    // gives the same header.
    QNetworkRequest unsigned_(request);
    unsigned_.setRawHeader("Authorization", QByteArray());
    QList<QByteArray> names = unsigned_.rawHeaderList();
    QNetworkRequest resigned(unsigned_.url());
    // Takes over every header except Authorization, the date among them, so the second signing
    // starts from the same input as the first.
    for (const QByteArray& name : names) {
        if (name != "Authorization")
            resigned.setRawHeader(name, request.rawHeader(name));
    }
    AwsCredentials credentials = s3ClientCredentials();
    EXPECT_EQ(credentials.makeAuthorizationHeader("PUT", resigned), request.rawHeader("Authorization"));
}

TEST_F(S3ClientTest, FinishedReplyCompletesBeforeReturn)
{
    Promise<bool> has;
    client().has("key", has);
    // Checked without an event loop: the client must handle a reply that is finished before
    // anything can be connected to it.
    EXPECT_TRUE(has.future().isFinished());
    EXPECT_TRUE(has.future().result());

    // From here on every reply is a 404. For has and remove that means false, and for get an empty
    // value without a failure.
    _manager.setFallback({404, {}});
    Promise<bool> absent;
    client().has("key", absent);
    EXPECT_TRUE(absent.future().isFinished());
    EXPECT_FALSE(absent.future().result());

    Promise<QByteArray> got;
    client().get("key", got);
    ASSERT_TRUE(got.future().isFinished());
    EXPECT_EQ(failureOf(got.future()), "");
    EXPECT_TRUE(got.future().result().isEmpty());

    Promise<bool> removed;
    client().remove("key", removed, _store, _policy);
    ASSERT_TRUE(removed.future().isFinished());
    EXPECT_FALSE(removed.future().result());
}

TEST_F(S3ClientTest, ErrorTexts)
{
    const QByteArray document = "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified "
                                "bucket does not exist</Message><Resource>b</Resource></Error>";
    _manager.setFallback({403, {}});
    const QString refused = s3ClientThrown([&] { client().bucketExists(); });
    EXPECT_TRUE(refused.startsWith("Error: ")) << refused.toStdString();
    // Without an error document the code and message stay blank, but their labels are still there.
    EXPECT_TRUE(refused.endsWith("Error Code:  Error Message: ")) << refused.toStdString();
    EXPECT_TRUE(s3ClientThrown([&] { client().prefixExists(); }).startsWith("Error: "));

    _manager.setFallback({500, document});
    Promise<QByteArray> got;
    client().get("k", got);
    // The network error comes first, followed by the code and message read from the XML document.
    EXPECT_EQ(failureOf(got.future()),
              "Error: fake network error, Error Code: NoSuchBucket Error Message: The specified bucket does not exist");

    registerUsage(7);
    _manager.setFallback({409, document});
    Promise<void> conflict;
    client().put("key", "0123456789", conflict, _store, _policy);
    EXPECT_TRUE(failureOf(conflict.future()).startsWith("Could not put: fake network error, Error Code: NoSuchBucket"));
    // The failed upload of ten bytes must not be booked, so the usage stays at 7.
    EXPECT_EQ(_policy->usedSpace(), 7u);

    _manager.setFallback({200, {}});
    for (int i = 0; i < 2; ++i) {
        Promise<void> stored;
        client().put("key", "0123456789", stored, _store, _policy);
        EXPECT_EQ(failureOf(stored.future()), "");
    }
    // Both uploads are booked although they store the same key: 7 + 10 + 10 = 27.
    EXPECT_EQ(_policy->usedSpace(), 27u);

    // A success status does not help if the body cannot be parsed; the promise must then fail
    // instead of giving an empty list or a zero count.
    _manager.setFallback({200, "not xml <"});
    Promise<List<QByteArray>> listing;
    client().nextKeys({}, 10, listing);
    EXPECT_EQ(failureOf(listing.future()), "Failed to parse XML data");
    Promise<long long> count;
    client().keyCount(count);
    EXPECT_EQ(failureOf(count.future()), "Failed to parse XML data");

    EXPECT_EQ(client("p", AWSProvider::Wasabi).provider(), "Wasabi");
    EXPECT_EQ(client("p", AWSProvider::S3).provider(), "S3");
    // A provider value outside the named ones throws instead of yielding some text.
    EXPECT_EQ(s3ClientThrown([&] { client("p", AWSProvider(3)).provider(); }), "Unknown Provider");
}

TEST_F(S3ClientTest, ListedNamesBecomeKeys)
{
    struct Case {
        QByteArray prefix;
        // The prefix the listing itself claims, which may differ from the client's own.
        QByteArray echoed;
        QList<QByteArray> names;
        List<QByteArray> keys;
    };
    // In the first row the marker "p/" gives no key and "p/0a0b" gives the bytes 0a 0b. In the
    // second only "00" and "ab" count: "0A0B" would decode, but its key maps back to the name
    // "0a0b", which is another object. In the third, names are matched against the client's own
    // prefix, so only "p/0c" remains.
    const Case cases[] = {
        {"p", "p/", {"p/", "p/0a0b", "p/ff"}, {QByteArray("\x0a\x0b"), QByteArray("\xff")}},
        // Other software's objects and folder markers in a bucket without a
        // prefix: upper case, odd length, non-hex, nested names.
        {"", "", {"00", "0A0B", "abc", "folder/", "folder/0a0b", "README", "ab"}, {QByteArray(1, '\0'), "\xab"}},
        // An echo that is not the client's prefix shifts nothing.
        {"p", "", {"0a0b", "p/0c", "q/0d"}, {QByteArray("\x0c")}},
    };
    for (const Case& c : cases) {
        _manager.script({{200, s3ListingPage(c.echoed, c.names)}});
        Promise<List<QByteArray>> page;
        client(c.prefix).nextKeys({}, 100, page);
        ASSERT_EQ(failureOf(page.future()), "");
        EXPECT_EQ(page.future().result(), c.keys) << c.prefix.constData();
    }
}

TEST_F(S3ClientTest, KeyCountPagesAndCache)
{
    // Three pages; the token holds characters that must stay intact.
    _manager.script({{200, s3ListingPage("p/", {"p/01", "p/02"}, 1,
                                         "<IsTruncated>true</IsTruncated><NextContinuationToken>a+b/c=</"
                                         "NextContinuationToken>")},
                     {200, s3ListingPage("p/", {"p/03"}, 1,
                                         "<IsTruncated>true</IsTruncated><NextContinuationToken>second</"
                                         "NextContinuationToken>")},
                     {200, s3ListingPage("p/", {"p/04", "p/05"}, 1, "<IsTruncated>True</IsTruncated>")},
                     {200, s3ListingPage("p/", {"p/06"}, 1, "<IsTruncated>false</IsTruncated>")}});
    // One client for the whole test, because the cached count belongs to it.
    S3Client& c = client();
    Promise<long long> count;
    c.keyCount(count);
    ASSERT_EQ(failureOf(count.future()), "");
    // The pages add up to 2 + 1 + 2 = 5. The third says "True" with a capital letter, which does
    // not count as truncated, so the fourth page is never requested.
    EXPECT_EQ(count.future().result(), 5);
    const QList<S3Recorded> pages = _manager.requests();
    ASSERT_EQ(pages.size(), 3);
    EXPECT_EQ(pages[0].query(), "list-type=2&prefix=p%2F&start-after=p%2F");
    // The token a+b/c= is percent-encoded; a bare plus could be read as a space. Prefix and
    // start-after are repeated unchanged with every continuation.
    EXPECT_EQ(pages[1].query(), "continuation-token=a%2Bb%2Fc%3D&list-type=2&prefix=p%2F&start-after=p%2F");
    EXPECT_EQ(pages[2].query(), "continuation-token=second&list-type=2&prefix=p%2F&start-after=p%2F");

    // Cached until a write.
    Promise<long long> cached;
    c.keyCount(cached);
    EXPECT_EQ(cached.future().result(), 5);
    EXPECT_EQ(_manager.requests().size(), 3);

    struct Write {
        const char* name;
        std::function<void()> call;
    };
    // Each entry changes the bucket through the same client and so has to drop its cached count.
    const Write writes[] = {
        {"put", [&] { c.put("k", "v", Promise<void>(), _store, _policy); }},
        {"copy", [&] { c.copy("k", "b/p/6b", Promise<void>()); }},
        {"remove", [&] { c.remove("k", Promise<bool>(), _store, _policy); }},
        {"deleteKeys", [&] { c.deleteKeys({QByteArray("k")}); }},
    };
    for (const Write& write : writes) {
        _manager.setFallback({200, s3ListingPage("p/", {"p/06"})});
        // Valid before the write, from this count or an earlier one.
        Promise<long long> refill;
        c.keyCount(refill);
        ASSERT_TRUE(refill.future().isFinished());
        // Drops the requests made so far, so that the check below sees only the write and the
        // count after it.
        _manager.clear();
        write.call();
        Promise<long long> again;
        c.keyCount(again);
        // One GET means the count asked the server again; a cached answer would leave none.
        EXPECT_EQ(_manager.requests("GET").size(), 1) << write.name;
    }
}

TEST_F(S3ClientTest, RawStorageUsedSumsEveryPage)
{
    _manager.script({{200, s3ListingPage("p/", {"p/01", "p/02"}, 100,
                                         "<IsTruncated>true</IsTruncated><NextContinuationToken>t</"
                                         "NextContinuationToken>")},
                     {200, s3ListingPage("p/", {"p/03"}, 5)},
                     {200, s3ListingPage("p/", {"p/03"}, 5)}});
    Promise<unsigned long> used;
    List<QByteArray> seen;
    // The callback receives the decoded keys of all pages in listing order, without the prefix.
    client().rawStorageUsed(used, [&](const QByteArray& key) { seen.append(key); });
    ASSERT_EQ(failureOf(used.future()), "");
    // Two objects of 100 bytes on the first page and one of 5 on the second.
    EXPECT_EQ(used.future().result(), 205u);
    EXPECT_EQ(seen, (List<QByteArray>{QByteArray("\x01"), QByteArray("\x02"), QByteArray("\x03")}));
    // Nothing is cached.
    Promise<unsigned long> again;
    client().rawStorageUsed(again);
    // Answered by the third scripted page, which holds one object of 5 bytes.
    EXPECT_EQ(again.future().result(), 5u);
}

TEST_F(S3ClientTest, HostileListings)
{
    struct Case {
        const char* name;
        QByteArray body;
        QString failure;
        long long count;
        unsigned long size;
    };
    // 100000 opening tags that are never closed; the parser has to give up with an error instead
    // of following them all down.
    QByteArray deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    // One page with far more entries than a normal listing has: 100000 objects of 2 bytes make
    // 200000.
    QByteArray many = "<ListBucketResult><KeyCount>100000</KeyCount>";
    for (int i = 0; i < 100000; ++i)
        many += "<Contents><Key>0a</Key><Size>2</Size></Contents>";
    many += "</ListBucketResult>";
    // A count too large for the type and a negative size both read as 0. The three large sizes
    // together exceed the range, and the sum must stop at the largest unsigned long. A document
    // type with an entity is refused as unparsable. A page that claims to be truncated but gives
    // no token fails, since asking again would fetch the same page for ever.
    const Case cases[] = {
        {"huge count", "<L><KeyCount>99999999999999999999999</KeyCount><Contents><Size>-5</Size></Contents></L>",
         "", 0, 0},
        {"saturating sizes",
         "<L><Contents><Size>18446744073709551615</Size></Contents><Contents><Size>9223372036854775807</Size>"
         "</Contents><Contents><Size>9223372036854775807</Size></Contents></L>",
         "", 0, 18446744073709551614u},
        {"deep nesting", deep, "Failed to parse XML data", 0, 0},
        {"entity", "<!DOCTYPE L [<!ENTITY e \"x\">]><L><KeyCount>&e;</KeyCount></L>", "Failed to parse XML data", 0,
         0},
        {"truncated without token", "<L><IsTruncated>true</IsTruncated><KeyCount>3</KeyCount></L>",
         "The listing gives no new continuation token", 0, 0},
        {"many contents", many, "", 100000, 200000},
    };
    for (const Case& c : cases) {
        // A fallback rather than a script, because the same body answers both the count and the
        // size request.
        _manager.setFallback({200, c.body});
        Promise<long long> count;
        client().keyCount(count);
        Promise<unsigned long> size;
        client().rawStorageUsed(size);
        EXPECT_EQ(failureOf(count.future()), c.failure) << c.name;
        EXPECT_EQ(failureOf(size.future()), c.failure) << c.name;
        // A failed future holds no result, so the values are read only for the rows that succeed.
        if (c.failure.isEmpty()) {
            EXPECT_EQ(count.future().result(), c.count) << c.name;
            // Sizes saturate instead of wrapping.
            if (std::string(c.name) != "saturating sizes")
                EXPECT_EQ(size.future().result(), c.size) << c.name;
            else
                EXPECT_EQ(size.future().result(), std::numeric_limits<unsigned long>::max()) << c.name;
        }
    }
    // A page that does not end is refused after 16 MiB.
    _manager.setFallback({200, "<L>" + QByteArray(int(S3Client::pageBodyCap), ' ') + "</L>"});
    // The spaces alone fill pageBodyCap, and the seven characters of the two tags take the page
    // just over it. The XML is well formed, so its size is the only ground for refusal.
    Promise<List<QByteArray>> page;
    client().nextKeys({}, 1, page);
    EXPECT_EQ(failureOf(page.future()), "The listing page is too large");
}

TEST_F(S3ClientTest, ClearDeletesOnlyKeysAndReportsPerKeyErrors)
{
    // Without a prefix, a bucket holding only foreign names is already
    // empty for the store: no delete, no endless loop.
    _manager.setFallback({200, s3ListingPage("", {"README", "folder/", "0A"})});
    EXPECT_TRUE(client("").clear());
    EXPECT_TRUE(_manager.requests("POST").isEmpty());

    // Two pages of keys, then an empty one.
    _manager.clear();
    // The answers follow the order of the requests: list, delete, list, delete, and a last listing
    // without keys that ends the loop.
    _manager.script({{200, s3ListingPage("", {"01", "02"})},
                     {200, "<DeleteResult><Deleted><Key>01</Key></Deleted></DeleteResult>"},
                     {200, s3ListingPage("", {"03"})},
                     {200, "<DeleteResult/>"},
                     {200, s3ListingPage("", {})}});
    EXPECT_TRUE(client("").clear());
    ASSERT_EQ(_manager.requests("POST").size(), 2);
    // The second listing starts after 02, the last key of the first batch, instead of from the
    // beginning.
    EXPECT_EQ(_manager.requests("GET")[1].query(), "list-type=2&max-keys=1000&start-after=02");

    // A key the service could not delete makes the clearing fail.
    _manager.clear();
    _manager.script({{200, s3ListingPage("", {"01", "02"})},
                     {200, "<DeleteResult><Deleted><Key>01</Key></Deleted><Error><Key>02</Key><Code>AccessDenied"
                           "</Code><Message>Access Denied</Message></Error></DeleteResult>"}});
    // The delete request itself returned 200; the failure shows only in the Error element of its
    // body.
    EXPECT_FALSE(client("").clear());
    _manager.script({{200, "<DeleteResult><Error><Key>02</Key><Code>InternalError</Code></Error></DeleteResult>"}});
    // deleteKeys reports the per-key error directly, without the listing loop around it.
    EXPECT_FALSE(client("").deleteKeys({QByteArray("\x02")}));

    // A listing that does not advance is refused instead of emptied for
    // ever.
    _manager.script({{200, s3ListingPage("", {"01", "02"})},
                     {200, "<DeleteResult/>"},
                     {200, s3ListingPage("", {"01", "02"})}});
    // The second listing repeats keys that were just reported as deleted, although it was asked
    // for names after 02. The loop stops with an exception here.
    EXPECT_EQ(s3ClientThrown([&] { client("").clear(); }), "The listing does not advance");

    // The bucket deletion sends no DELETE when the emptying fails.
    _manager.clear();
    _manager.script({{200, s3ListingPage("", {"01"})}, {200, "<DeleteResult><Error/></DeleteResult>"}});
    // An Error element counts even when it is empty.
    EXPECT_FALSE(client("").deleteBucket());
    EXPECT_TRUE(_manager.requests("DELETE").isEmpty());
}

TEST_F(S3ClientTest, DeletePrefixAndPromiseClear)
{
    EXPECT_EQ(s3ClientThrown([&] { client("").deletePrefix(); }), "The prefix is not suppose to be empty");
    // The empty prefix is refused before anything is sent.
    EXPECT_TRUE(_manager.requests().isEmpty());

    // The first page holds the marker and one key, which goes with the POST. The second holds the
    // marker alone, so no keys are left and the marker can be deleted last.
    _manager.script({{200, s3ListingPage("p/", {"p/", "p/01"})}, {200, "<DeleteResult/>"},
                     {200, s3ListingPage("p/", {"p/"})}});
    EXPECT_TRUE(client("p").deletePrefix());
    const QList<S3Recorded> deletions = _manager.requests("DELETE");
    ASSERT_EQ(deletions.size(), 1);
    // The single DELETE is for the folder marker, whose name is the prefix with its slash.
    EXPECT_EQ(deletions.first().url(), "http://127.0.0.1:9/b/p/");

    registerUsage(500);
    _manager.script({{200, s3ListingPage("p/", {})}});
    Promise<void> amazon;
    client("p", AWSProvider::Amazon).clear(amazon, _store, _policy);
    EXPECT_TRUE(amazon.future().isFinished());
    // Clearing drops the store's whole registered usage, here from 500 to 0, even though the
    // listing was empty.
    EXPECT_EQ(_policy->usedSpace(), 0u);

    _manager.script({{200, s3ListingPage("p/", {})}});
    Promise<void> wasabi;
    client("p", AWSProvider::Wasabi).clear(wasabi, _store, _policy);
    // With this provider the promise is still open when clear returns, even for an empty prefix,
    // so callers have to wait for it.
    EXPECT_FALSE(wasabi.future().isFinished());

    _manager.script({{200, s3ListingPage("p/", {"p/01"})}, {200, "<DeleteResult><Error/></DeleteResult>"}});
    Promise<void> failing;
    client("p").clear(failing, _store, _policy);
    // In the promise form a failed clearing arrives as a failure of the future, where the blocking
    // form returns false.
    EXPECT_EQ(failureOf(failing.future()), "Could not clear");
}

TEST_F(S3ClientTest, ToleratedStatusesOfBlockingCalls)
{
    struct Case {
        const char* name;
        int status;
        std::function<QString(S3Client&)> call;
        QString result;
    };
    // Turns a bool into text, so that calls with and without a result fit the same table.
    const auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    // 409 counts as success when creating, and 404 as "false" when asking for existence. Other
    // errors throw, among them 403 and status 0, a reply without any HTTP status.
    const Case cases[] = {
        {"createBucket 409", 409, [](S3Client& c) { c.createBucket(); return QString("done"); }, "done"},
        {"createPrefix 409", 409, [](S3Client& c) { c.createPrefix(); return QString("done"); }, "done"},
        {"bucketExists 404", 404, [&](S3Client& c) { return b(c.bucketExists()); }, "false"},
        {"prefixExists 404", 404, [&](S3Client& c) { return b(c.prefixExists()); }, "false"},
        {"prefixExists 200", 200, [&](S3Client& c) { return b(c.prefixExists()); }, "true"},
        {"createBucket 403", 403, [](S3Client& c) { c.createBucket(); return QString("done"); }, "Error: "},
        {"bucketExists 0", 0, [&](S3Client& c) { return b(c.bucketExists()); }, "Error: "},
    };
    for (const Case& c : cases) {
        _manager.setFallback({c.status, {}});
        QString result;
        // If the call throws, result stays null and cannot match a row that expects a value; the
        // thrown text is then printed with the failure.
        const QString thrown = s3ClientThrown([&] { result = c.call(client()); });
        // These rows compare only the start of the thrown text, as the rest depends on the network
        // error.
        if (c.result == "Error: ")
            EXPECT_TRUE(thrown.startsWith("Error: ")) << c.name;
        else
            EXPECT_EQ(result, c.result) << c.name << " " << thrown.toStdString();
    }
}

} // namespace

} // namespace S3ClientTestLocal
