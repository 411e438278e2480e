/*
 * Runs the S3 client with real requests against a local server, from creating a bucket through
 * storing, copying, listing and counting objects to clearing and deletion. The fixture obtains the
 * server, or skips the test, and picks a bucket name; the bucket itself exists once a test calls
 * createBucket. Clients handed out by the fixture share one recording manager, so a test can also
 * count the requests a call took. Asynchronous calls report through promises that s3LiveResult
 * waits on, while blocking calls return or throw directly.
 */
#include "Wemba/Serialization/S3Client.h"

#include "Support/SwiftServer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/S3/S3TestSupport.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace S3ClientLiveTestLocal {

namespace {

using SwiftTestSupport::failureOf;
using SwiftTestSupport::RecordingManager;
using SwiftTestSupport::spinUntil;

// Gives the message of the exception the call throws, or a null string if it returns normally.
// Exceptions of unrelated types pass through and fail the test.
QString s3LiveThrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// Waits for the promise and records a time-out or failure without ending the test. A future
// without a result yields T(), since asking it for result() would be invalid.
template <typename T>
T s3LiveResult(const Promise<T>& promise)
{
    EXPECT_TRUE(spinUntil(promise.future(), 60000));
    EXPECT_EQ(failureOf(promise.future()), "");
    return promise.future().resultCount() > 0 ? promise.future().result() : T();
}

void s3LiveResult(const Promise<void>& promise)
{
    EXPECT_TRUE(spinUntil(promise.future(), 60000));
    EXPECT_EQ(failureOf(promise.future()), "");
}

// Clients of a fresh bucket on the local server; the bucket goes at the
// end of the test.
class S3ClientLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reason is passed by reference and printed as the skip message when no server comes
        // back.
        _server = TestSupport::SwiftServer::instance(_skipReason);
        if (!_server)
            GTEST_SKIP() << _skipReason.toStdString();
        _bucket = S3TestSupport::s3FreshBucket();
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp has skipped, and then there is neither a
        // server nor a bucket name.
        if (!_server)
            return;
        // client() appends only prefixes it has not seen, so the list does not change while this
        // loop walks it.
        for (const QByteArray& prefix : _prefixes) {
            // A throw for one prefix, say because the test has already deleted the bucket, must
            // not keep the others from being cleared.
            try {
                client(prefix).clear();
            } catch (const Exception&) {
            }
        }
        try {
            client("").deleteBucket();
        } catch (const Exception&) {
        }
    }

    S3Client& client(const QByteArray& prefix)
    {
        // Remembered once per prefix, so that TearDown knows what to clear.
        if (!_prefixes.contains(prefix))
            _prefixes.append(prefix);
        // Clients are held by pointer, so references returned earlier stay valid when the vector
        // grows; tests use two clients side by side.
        _clients.push_back(std::make_unique<S3Client>(_manager, S3TestSupport::s3ServerCredentials(*_server), _bucket,
                                                      AWSProvider::S3, prefix));
        return *_clients.back();
    }

    const TestSupport::SwiftServer* _server = nullptr;
    QString _skipReason;
    QByteArray _bucket;
    // Declared before _clients, so the clients are destroyed before the manager they were built
    // on.
    RecordingManager _manager;
    std::vector<std::unique_ptr<S3Client>> _clients;
    QList<QByteArray> _prefixes;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    Store::UUID _store = Store::UUID::generate();
};

TEST_F(S3ClientLiveTest, ObjectOperations)
{
    S3Client& c = client("p");
    EXPECT_FALSE(c.bucketExists());
    c.createBucket();
    // Creating a bucket that already exists must pass without an exception.
    c.createBucket();
    EXPECT_TRUE(c.bucketExists());
    EXPECT_FALSE(c.prefixExists());
    c.createPrefix();
    EXPECT_TRUE(c.prefixExists());

    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte.append(char(i));
    // The first key needs its explicit length, because a literal holding a zero byte would
    // otherwise end there.
    const QByteArray keys[] = {QByteArray("\x00\xff", 2), everyByte, QByteArray("key")};
    for (const QByteArray& key : keys) {
        Promise<bool> before;
        c.has(key, before);
        EXPECT_FALSE(s3LiveResult(before));
        // A missing key is no failure for get: the promise finishes with an empty value.
        Promise<QByteArray> absent;
        c.get(key, absent);
        EXPECT_TRUE(s3LiveResult(absent).isEmpty());

        Promise<void> stored;
        c.put(key, "value of " + key.toHex(), stored, _store, _policy);
        s3LiveResult(stored);
        Promise<bool> after;
        c.has(key, after);
        EXPECT_TRUE(s3LiveResult(after));
        Promise<QByteArray> got;
        c.get(key, got);
        EXPECT_EQ(s3LiveResult(got), "value of " + key.toHex());
    }
    Promise<List<QByteArray>> listed;
    c.nextKeys({}, 10, listed);
    // Ascending by object name: 0001... before 00ff.
    EXPECT_EQ(s3LiveResult(listed), (List<QByteArray>{keys[1], keys[0], keys[2]}));

    // A server-side copy into another prefix.
    S3Client& other = client("q");
    Promise<void> copied;
    // The source is named as bucket, prefix and hex object name, so "key" under "p" is read from
    // p/6b6579.
    other.copy("key", _bucket + "/p/" + QByteArray("key").toHex(), copied);
    s3LiveResult(copied);
    Promise<QByteArray> copy;
    other.get("key", copy);
    EXPECT_EQ(s3LiveResult(copy), "value of " + QByteArray("key").toHex());

    Promise<bool> removed;
    c.remove("key", removed, _store, _policy);
    EXPECT_TRUE(s3LiveResult(removed));
    Promise<bool> gone;
    c.has("key", gone);
    EXPECT_FALSE(s3LiveResult(gone));
}

TEST_F(S3ClientLiveTest, CountsSizesAndClearsManyObjects)
{
    S3Client& c = client("p");
    c.createBucket();
    c.createPrefix();
    // More than two listing pages of 1000 names: the count below takes three GETs, for 1000, 1000
    // and 500 objects.
    const int total = 2500;
    unsigned long bytes = 0;
    // Puts go out 50 at a time: the manager's time-out runs from the
    // moment a request is queued, and 2500 queued at once would outlast it
    // on a busy machine.
    const int window = 50;
    for (int first = 0; first < total; first += window) {
        QList<QFuture<void>> puts;
        for (int i = first; i < std::min(total, first + window); ++i) {
            Promise<void> stored;
            // Sizes cycle from 1 to 7 bytes; object 8, for example, holds "ii". The running sum is
            // what rawStorageUsed must report.
            const QByteArray value(1 + i % 7, char('a' + i % 26));
            bytes += value.size();
            c.put(QByteArray::number(i), value, stored, _store, _policy);
            // The promise goes out of scope with this pass while its put may still be running, so
            // the future is what the test waits on.
            puts.append(stored.future());
        }
        for (const QFuture<void>& put : puts) {
            ASSERT_TRUE(spinUntil(put, 120000));
            ASSERT_EQ(failureOf(put), "");
        }
    }

    _manager.clearCalls();
    Promise<long long> count;
    c.keyCount(count);
    EXPECT_EQ(s3LiveResult(count), total);
    EXPECT_EQ(_manager.calls("GET").size(), 3);
    Promise<long long> cached;
    c.keyCount(cached);
    EXPECT_EQ(s3LiveResult(cached), total);
    // Still three GETs: the second count came from the cache.
    EXPECT_EQ(_manager.calls("GET").size(), 3);

    Promise<unsigned long> used;
    c.rawStorageUsed(used);
    EXPECT_EQ(s3LiveResult(used), bytes);

    // Another store's object and the folder marker stay out of the count
    // and survive the clearing.
    S3Client& neighbour = client("q");
    Promise<void> foreign;
    neighbour.put("n", "neighbour", foreign, _store, _policy);
    s3LiveResult(foreign);

    _manager.clearCalls();
    EXPECT_TRUE(c.clear());
    // The 2500 keys are deleted in batches, three POSTs in all, not one request per object.
    EXPECT_EQ(_manager.calls("POST").size(), 3);
    Promise<long long> empty;
    c.keyCount(empty);
    EXPECT_EQ(s3LiveResult(empty), 0);
    EXPECT_TRUE(c.prefixExists());
    Promise<bool> survived;
    neighbour.has("n", survived);
    EXPECT_TRUE(s3LiveResult(survived));
}

TEST_F(S3ClientLiveTest, PrefixAndBucketDeletion)
{
    S3Client& c = client("p");
    c.createBucket();
    c.createPrefix();
    Promise<void> stored;
    c.put("k", "v", stored, _store, _policy);
    s3LiveResult(stored);
    S3Client& other = client("q");
    other.createPrefix();

    // The bucket still holds the other prefix's marker: refused.
    const QString refused = s3LiveThrown([&] { c.deleteBucket(); });
    EXPECT_TRUE(refused.startsWith("Error: ")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("BucketNotEmpty")) << refused.toStdString();

    // Has to remove both the object "k" and the folder marker, or prefixExists would still find
    // the prefix.
    EXPECT_TRUE(c.deletePrefix());
    EXPECT_FALSE(c.prefixExists());
    EXPECT_TRUE(other.prefixExists());
    EXPECT_TRUE(other.deletePrefix());

    _manager.clearCalls();
    EXPECT_EQ(s3LiveThrown([&] { client("").deletePrefix(); }), "The prefix is not suppose to be empty");
    EXPECT_EQ(_manager.calls(""), QStringList());

    // Both markers are gone by now, so the deletion refused above goes through.
    EXPECT_TRUE(client("").deleteBucket());
    EXPECT_FALSE(c.bucketExists());
}

} // namespace

} // namespace S3ClientLiveTestLocal
