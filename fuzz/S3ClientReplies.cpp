// Answers every request of an S3 client with the input: a status (decimal
// text, 0 for a refused connection) and a body, the listing, count, size,
// multi-delete or error document. Every operation finishes with a result or
// a RuntimeException: a listing holds only keys whose hex names are in the
// body, the blocking clear() ends, and every request stays inside the
// client's bucket.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes replies to dir and exits.
#include "fuzz/Support/FakeNetworkReply.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Util/Aws/ErrorDocument.h"

#include <QCoreApplication>
#include <QDir>

namespace {

using FuzzSupport::check;

// Answers with the current input and checks where each request goes.
class S3FuzzManager : public INetworkAccessManager {
public:
    // Upload data is dropped: whatever the verb, the reply depends only on status and body.
    QNetworkReply* head(const QNetworkRequest& request) const override { return answer(request); }
    QNetworkReply* get(const QNetworkRequest& request) const override { return answer(request); }
    QNetworkReply* deleteResource(const QNetworkRequest& request) const override { return answer(request); }
    QNetworkReply* put(const QNetworkRequest& request, QIODevice*) const override { return answer(request); }
    QNetworkReply* put(const QNetworkRequest& request, const QByteArray&) const override { return answer(request); }
    QNetworkReply* post(const QNetworkRequest& request, QIODevice*) const override { return answer(request); }
    QNetworkReply* post(const QNetworkRequest& request, const QByteArray&) const override { return answer(request); }

    int status = 200;
    QByteArray body;
    // Mutable because the overrides that lead to the counter are const. It is never reset, so a
    // reader has to compare two values of it.
    mutable int requests = 0;

private:
    QNetworkReply* answer(const QNetworkRequest& request) const
    {
        ++requests;
        // The slash after the prefix matters: "/bucket/p/0a" passes, while "/bucket/px" and
        // "/bucket2" fail.
        const QString path = request.url().path();
        check(path == QLatin1String("/bucket") || path.startsWith(QLatin1String("/bucket/p/")) ||
                  path == QLatin1String("/bucket/p/"),
              "a request outside the bucket and prefix");
        // The error has to agree with the status, as it would in a real reply: 0 gives a refused
        // connection, 404 gives ContentAccessDenied, 200 or 302 gives NoError.
        const QNetworkReply::NetworkError error =
            status == 0 ? QNetworkReply::ConnectionRefusedError
                        : status >= 400 ? QNetworkReply::ContentAccessDenied : QNetworkReply::NoError;
        return new FuzzSupport::FakeNetworkReply(request, status, QByteArray(), {}, body, error);
    }
};

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    // Three kinds of object: the bare prefix, a hex name (p/0a0b is the key of bytes 0x0a 0x0b)
    // and a name that is not hex, with a negative size. The listing claims to be truncated, and
    // its token holds characters that have a meaning of their own in a query.
    FuzzFiles::writeFile(
        dir.filePath("listing"),
        FuzzFiles::join({"200", "<?xml version=\"1.0\"?><ListBucketResult><Prefix>p/</Prefix><KeyCount>3</KeyCount>"
                                "<IsTruncated>true</IsTruncated><NextContinuationToken>a+b/c=</NextContinuationToken>"
                                "<Contents><Key>p/</Key><Size>0</Size></Contents><Contents><Key>p/0a0b</Key><Size>12"
                                "</Size></Contents><Contents><Key>p/README</Key><Size>-3</Size></Contents>"
                                "</ListBucketResult>"}));
    // A multi-delete that fails in part: the status is 200, yet one of the two keys is reported as
    // an error.
    FuzzFiles::writeFile(dir.filePath("deleted"),
                         FuzzFiles::join({"200", "<DeleteResult><Deleted><Key>p/0a</Key></Deleted><Error><Key>p/0b"
                                                 "</Key><Code>AccessDenied</Code></Error></DeleteResult>"}));
    FuzzFiles::writeFile(dir.filePath("error"),
                         FuzzFiles::join({"404", "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"}));
    // The count is above the largest signed 64-bit value, 9223372036854775807, so it exercises
    // overflow in the number parsing.
    FuzzFiles::writeFile(dir.filePath("count"),
                         FuzzFiles::join({"200", "<L><KeyCount>99999999999999999999</KeyCount></L>"}));
}

S3FuzzManager& s3FuzzManager()
{
    static auto* manager = new S3FuzzManager;
    return *manager;
}

// Waiting on a finished future returns at once but rethrows a stored exception. An Exception is an
// allowed outcome; another type escapes and ends the run. Callers then use resultCount() to tell a
// result from a failure.
template <typename T>
void s3FuzzSettle(const Promise<T>& promise)
{
    // Every reply has finished already: the promise has too.
    check(promise.future().isFinished(), "an operation on finished replies did not finish");
    try {
        promise.future().waitForFinished();
    } catch (const Exception&) {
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
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 2);
    S3FuzzManager& manager = s3FuzzManager();
    // Text that is not a number, or a missing part, becomes 0 and so a refused connection. Only
    // four characters count after trimming: "40400" is read as 4040.
    manager.status = parts.value(0).trimmed().left(4).toInt();
    manager.body = parts.value(1);
    const auto policy = std::make_shared<StoragePolicy>(0);
    const Store::UUID store = Store::UUID::generate();
    // The bucket and prefix must match the paths that answer() accepts and the "p/" in the key
    // check below. The manager answers every request itself, so the endpoint is not contacted.
    S3Client client(manager, AwsCredentials("test:tester", "testing", "http://127.0.0.1:1", "127.0.0.1:1"), "bucket",
                    AWSProvider::S3, "p");

    Promise<List<QByteArray>> keys;
    client.nextKeys(QByteArray(), 1000, keys);
    s3FuzzSettle(keys);
    // A failed listing has no result, and result() would throw here.
    if (keys.future().resultCount() > 0) {
        const List<QByteArray> listed = keys.future().result();
        // Counting the opening tag gives an upper limit, since the client may skip objects such as
        // the bare prefix.
        check(listed.size() <= manager.body.count("<Contents"), "more keys than listed objects");
        for (const QByteArray& key : listed)
            check(!key.isEmpty() && manager.body.contains("p/" + key.toHex()), "a key that was not listed");
    }
    Promise<long long> count;
    client.keyCount(count);
    s3FuzzSettle(count);
    if (count.future().resultCount() > 0)
        check(count.future().result() >= 0, "a negative count");
    Promise<unsigned long> used;
    client.rawStorageUsed(used, [](const QByteArray& key) { check(!key.isEmpty(), "an empty listed key"); });
    s3FuzzSettle(used);
    // For has, get and put only completion matters, as any body may come back.
    Promise<bool> has;
    client.has("key", has);
    s3FuzzSettle(has);
    Promise<QByteArray> got;
    client.get("key", got);
    s3FuzzSettle(got);
    Promise<void> put;
    client.put("key", "value", put, store, policy);
    s3FuzzSettle(put);

    // The manager outlives each input, so the requests of clear() are counted from here.
    const int before = manager.requests;
    try {
        // Each request gets the same body, so a truncated listing would offer its next page
        // forever. Only a RuntimeException may come out of this blocking call.
        client.clear();
    } catch (const RuntimeException&) {
    }
    // Each round lists and deletes; a listing that repeats itself stops it.
    check(manager.requests - before <= 4, "clear() kept going on a listing that does not advance");
    try {
        // One key of the single byte 0x0a, whose hex name 0a is the one the "deleted" seed
        // confirms.
        client.deleteKeys({QByteArray("\x0a")});
    } catch (const RuntimeException&) {
    }
    // Called directly, so the parser sees every body whatever the status was. An empty body may
    // give at most 64 characters.
    check(Aws::extractError(manager.body).size() <= manager.body.size() + 64, "an error text longer than its body");
    // No event loop runs between inputs, so objects released with deleteLater() would pile up
    // without this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
