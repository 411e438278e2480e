/*
 * Checks the S3 store's requests and its reading of the answers without a network, by running it
 * on a manager that replies from a script. A test sets the answers first, lets the fixture build a
 * store whose first listing consumes one of them, and then compares the recorded requests with
 * what the operation should have sent. Usage limits, the key cache, server-side copies and failed
 * destruction are covered this way. Stores of one test share the manager and the storage policy,
 * so usage registered by one is seen by the others.
 */
#include "Wemba/Serialization/S3Store.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/S3/S3TestSupport.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace S3StoreTestLocal {

namespace {

using S3TestSupport::S3Answer;
using S3TestSupport::S3Recorded;
using S3TestSupport::s3ListingPage;
using S3TestSupport::ScriptedManager;
using SwiftTestSupport::failureOf;
using SwiftTestSupport::framesOf;
using SwiftTestSupport::spinUntil;

// The secret is a parameter so that two stores can differ in it alone, which is enough for a copy
// between them to count as crossing accounts. Nothing connects to the address, since the manager
// answers by itself.
AwsCredentials s3StoreCredentials(const QByteArray& secret = "secret")
{
    return AwsCredentials("test:tester", secret, "http://127.0.0.1:9", "127.0.0.1:9");
}

// S3 stores on the scripted manager, each in a directory of its own.
class S3StoreTest : public ::testing::Test {
protected:
    // Writes a store.json and returns the path of the file, not of its directory. The file is
    // closed when the function returns, so the content is on disk before a store reads it.
    QString configPath(const QString& name, const QByteArray& prefix, const QString& limit)
    {
        const QString directory = QDir(_temp.path()).filePath(name);
        QDir().mkpath(directory);
        const QString path = QDir(directory).filePath("store.json");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QJsonObject json{{"type", "S3"},
                         {"bucket", "b"},
                         {"storageLimit", limit},
                         {"uuid", Store::UUID::generate().toString()},
                         {"credentials", QJsonObject()}};
        // A null prefix leaves the field out altogether, while an empty but non-null one would be
        // written as "". The two are different entries.
        if (!prefix.isNull())
            json.insert("prefix", QString::fromLatin1(prefix));
        file.write(QJsonDocument(json).toJson());
        return path;
    }

    // A store whose first listing gets the given answer; ready waited for.
    std::unique_ptr<S3Store> store(const QString& name, const S3Answer& usage, unsigned long limit = 0,
                                   const QByteArray& secret = "secret", const QByteArray& prefix = "p")
    {
        // The answer must be in place before the store is built, because its first listing takes
        // the next scripted one.
        _manager.script({usage});
        Promise<void> ready;
        auto made = std::make_unique<S3Store>(_manager, s3StoreCredentials(secret),
                                              configPath(name, prefix, QString::number(limit)), AWSProvider::S3,
                                              _policy, limit, ready, nullptr);
        _ready = ready.future();
        // The outcome is not checked here, as some tests want the load to fail; they look at
        // _ready themselves. Clearing afterwards keeps the first listing out of the requests a
        // test counts.
        spinUntil(_ready, 5000);
        _manager.clear();
        return made;
    }

    QTemporaryDir _temp;
    ScriptedManager _manager;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Belongs to the store made last; another call of store() replaces it.
    QFuture<void> _ready;
};

template <typename T>
QString s3StoreFailure(QFuture<T> future)
{
    spinUntil(future, 5000);
    return failureOf(future);
}

TEST_F(S3StoreTest, ReadyRegistersTheListedUsage)
{
    // All three listed objects count, also the one named like the prefix itself: 3 * 300 = 900.
    auto made = store("a", {200, s3ListingPage("p/", {"p/", "p/0a", "p/0b"}, 300)});
    EXPECT_EQ(failureOf(_ready), "");
    EXPECT_EQ(_policy->usedSpace(), 900u);

    // A failed usage query fails the load, with the cause's text after it.
    auto failing = store("b", {500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>"});
    const QString failure = failureOf(_ready);
    EXPECT_TRUE(failure.startsWith("Failed to get rawStorageUsedError: ")) << failure.toStdString();
    EXPECT_TRUE(failure.endsWith("Error Code: InternalError Error Message: boom")) << failure.toStdString();
    // The failed store registers nothing, so the first store's 900 stand unchanged.
    EXPECT_EQ(_policy->usedSpace(), 900u);
}

// For a single object a 404 simply means that it is absent, and has() then gives false. For a
// listing it means that the bucket is gone; read as zero objects, it would make lost data look
// like an empty store.
TEST_F(S3StoreTest, AMissingBucketIsAnErrorNeverAnEmptyStore)
{
    const QByteArray missing = "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
                               "</Error>";
    auto gone = store("a", {404, missing});
    const QString failure = failureOf(_ready);
    EXPECT_TRUE(failure.startsWith("Failed to get rawStorageUsedError: ")) << failure.toStdString();
    EXPECT_TRUE(failure.contains("NoSuchBucket")) << failure.toStdString();
    EXPECT_EQ(_policy->usedSpace(), 0u);
    // Nor is a later count or listing answered 404 read as none.
    _manager.setFallback({404, missing});
    // With no script left, the fallback answers all three calls.
    EXPECT_TRUE(s3StoreFailure(gone->keyCount()).contains("NoSuchBucket"));
    EXPECT_TRUE(s3StoreFailure(gone->rawStorageUsed()).contains("NoSuchBucket"));
    EXPECT_TRUE(s3StoreFailure(gone->nextKeys(QByteArray(), 10)).contains("NoSuchBucket"));
}

TEST_F(S3StoreTest, StorageLimitsRefusePuts)
{
    // Two objects of 500 bytes make 1000, which equals the limit. Reaching it is enough to refuse,
    // whatever the size of the new value.
    auto limited = store("a", {200, s3ListingPage("p/", {"p/01", "p/02"}, 500)}, 1000);
    ASSERT_EQ(failureOf(_ready), "");
    _manager.setFallback({200, s3ListingPage("p/", {"p/01", "p/02"}, 500)});
    for (int i = 0; i < 3; ++i) {
        const QString failure = s3StoreFailure(limited->put(QByteArray::number(i), "value", true));
        EXPECT_EQ(failure, "Storage limit has reached. Used space: 1000");
    }
    // Three refused puts cause three listings: the store asks for its usage again on each put
    // instead of trusting an earlier figure.
    EXPECT_EQ(_manager.requests("GET").size(), 3);
    EXPECT_TRUE(_manager.requests("PUT").isEmpty());
    EXPECT_EQ(_policy->usedSpace(), 1000u);

    // A process-wide limit already reached: nothing is sent.
    auto open = store("b", {200, s3ListingPage("p/", {})});
    // The 1000 bytes come from the first store, yet they block this one, which is empty and has no
    // limit of its own, because the policy is shared.
    _policy->setLimit(1000);
    EXPECT_EQ(s3StoreFailure(open->put("key", "value", true)), "May not write");
    EXPECT_TRUE(_manager.requests().isEmpty());
    _policy->setLimit(0);

    // The refused put still marked its key: has() asks the service.
    _manager.setFallback({200, {}});
    EXPECT_TRUE(spinUntil(open->has("key"), 5000));
    EXPECT_EQ(_manager.requests("HEAD").size(), 1);
}

// Object names are the key's bytes in hex, so the key 0a 0b 0c is stored as "p/0a0b0c". The cache
// can prove that a key is absent; for a key it may hold, the store still asks the service.
TEST_F(S3StoreTest, KeyCacheFilledFromTheFirstListing)
{
    const QByteArray stored = QByteArray::fromHex("0a0b0c");
    const QByteArray absent = QByteArray::fromHex("010203");
    // Answers the early query below. The listing is scripted after that query, which would
    // otherwise consume it.
    _manager.setFallback({404, {}});
    Promise<void> ready;
    // Built directly, as the fixture's store() returns after the first listing and this test needs
    // the moment before it.
    S3Store made(_manager, s3StoreCredentials(), configPath("a", "p", "0"), AWSProvider::S3, _policy, 0, ready,
                 nullptr);
    // Before the listing has come, an absent bit proves nothing: asked on
    // this thread, the call runs before the store's first listing.
    QFuture<bool> early = made.has(absent);
    ASSERT_TRUE(early.isFinished());
    EXPECT_FALSE(early.result());
    _manager.script({{200, s3ListingPage("p/", {"p/", "p/0a0b0c"}, 3)}});
    ASSERT_TRUE(spinUntil(ready.future(), 5000));
    EXPECT_EQ(_manager.requests("HEAD").size(), 1);

    _manager.clear();
    // The service would now confirm any key, so a false for the absent key can come from nowhere
    // but the cache.
    _manager.setFallback({200, {}});
    QFuture<bool> listed = made.has(stored);
    ASSERT_TRUE(spinUntil(listed, 5000));
    EXPECT_TRUE(listed.result());
    QFuture<bool> missing = made.has(absent);
    ASSERT_TRUE(spinUntil(missing, 5000));
    EXPECT_FALSE(missing.result());
    // Keys of fewer than three bytes have no bit: always asked.
    QFuture<bool> shortKey = made.has("ab");
    ASSERT_TRUE(spinUntil(shortKey, 5000));
    // One HEAD for the listed key and one for the short key; the absent key cost none.
    EXPECT_EQ(_manager.requests("HEAD").size(), 2);

    ASSERT_EQ(s3StoreFailure(made.put(absent, "v", true)), "");
    _manager.clear();
    QFuture<bool> written = made.has(absent);
    ASSERT_TRUE(spinUntil(written, 5000));
    EXPECT_TRUE(written.result());
    // The put has marked the key, so the cache no longer rules it out and the service is asked.
    EXPECT_EQ(_manager.requests("HEAD").size(), 1);
}

TEST_F(S3StoreTest, CopyOnTheServiceOnlyWithinOneAccount)
{
    auto source = store("src", {200, s3ListingPage("q/", {})}, 0, "secret", "q");
    auto target = store("dst", {200, s3ListingPage("p/", {})});
    auto stranger = store("other", {200, s3ListingPage("r/", {})}, 0, "another secret", "r");
    auto bare = store("bare", {200, s3ListingPage("", {})}, 0, "secret", QByteArray());
    const QByteArray key = QByteArray::fromHex("00ff10");

    struct Case {
        const char* name;
        const S3Store* from;
        QByteArray copySource;
    };
    // The copy source is "/", the bucket, the prefix if there is one, and the hex key. The value
    // does not pass through the client: there is one PUT, with the header and an empty body.
    for (const Case& c : {Case{"same account", source.get(), "/b/q/00ff10"},
                          Case{"without prefix", bare.get(), "/b/00ff10"}}) {
        _manager.clear();
        _manager.setFallback({200, {}});
        ASSERT_EQ(s3StoreFailure(target->copy(key, c.from)), "") << c.name;
        const QList<S3Recorded> requests = _manager.requests();
        ASSERT_EQ(requests.size(), 1) << c.name;
        EXPECT_EQ(requests[0].method, "PUT");
        EXPECT_EQ(requests[0].url(), "http://127.0.0.1:9/b/p/00ff10");
        EXPECT_EQ(requests[0].request.rawHeader("X-Amz-Copy-Source"), c.copySource) << c.name;
        EXPECT_TRUE(requests[0].body.isEmpty());
    }
    // The copied key is known to the key cache.
    _manager.clear();
    EXPECT_TRUE(spinUntil(target->has(key), 5000));
    EXPECT_EQ(_manager.requests("HEAD").size(), 1);

    // Another secret: the value is read and put.
    _manager.clear();
    const QByteArray other = QByteArray::fromHex("aabbcc");
    // The two answers are consumed in order, the first by the GET from the source and the second
    // by the PUT to the target.
    _manager.script({{200, "the value"}, {200, {}}});
    ASSERT_EQ(s3StoreFailure(target->copy(other, stranger.get())), "");
    const QList<S3Recorded> requests = _manager.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url(), "http://127.0.0.1:9/b/r/aabbcc");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].url(), "http://127.0.0.1:9/b/p/aabbcc");
    EXPECT_EQ(requests[1].body, "the value");
    EXPECT_FALSE(requests[1].request.hasRawHeader("X-Amz-Copy-Source"));
}

TEST_F(S3StoreTest, FailedDestructionKeepsTheDirectory)
{
    auto marked = store("a", {200, s3ListingPage("p/", {"p/01"}, 10)});
    const QString directory = QDir(_temp.path()).filePath("a");
    QFuture<Store::DestructionResult> destruction = marked->markForDestruction();
    // Marking twice gives the same future, and nothing is deleted while the store still exists.
    EXPECT_EQ(marked->markForDestruction(), destruction);
    EXPECT_FALSE(destruction.isFinished());
    // Deleting several objects can answer 200 and still report a failed key in the body, so the
    // status alone does not show success.
    _manager.script({{200, s3ListingPage("p/", {"p/01"})},
                     {200, "<DeleteResult><Error><Key>p/01</Key><Code>AccessDenied</Code></Error></DeleteResult>"}});
    marked.reset();
    ASSERT_TRUE(destruction.isFinished());
    const Store::DestructionResult result = destruction.result();
    ASSERT_FALSE(result.isEmpty());
    EXPECT_EQ(result.front().frames().front().description(), "Could not destroy all resources");
    // The entry and the marker both stay, so the leftover objects can still be traced to their
    // store.
    EXPECT_TRUE(QFileInfo::exists(QDir(directory).filePath("store.json")));
    EXPECT_TRUE(QFileInfo::exists(QDir(directory).filePath("destroy")));
    EXPECT_TRUE(_manager.requests("DELETE").isEmpty());
}

TEST_F(S3StoreTest, ConstructionRefusesAStoreWithoutBucket)
{
    const QString path = configPath("a", "p", "0");
    QFile file(path);
    // WriteOnly truncates the file, so this replaces the entry written by configPath().
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"type", "S3"}, {"prefix", "p"}, {"bucket", ""}}).toJson());
    file.close();
    try {
        // The constructor has to throw by itself, before any request goes out; a failure through
        // the ready promise would not reach the catch below.
        S3Store made(_manager, s3StoreCredentials(), path, AWSProvider::S3, _policy, 0, Promise<void>(), nullptr);
        FAIL() << "made a store without a bucket";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "bucket identifier is empty");
    }
    EXPECT_TRUE(_manager.requests().isEmpty());
}

} // namespace

} // namespace S3StoreTestLocal
