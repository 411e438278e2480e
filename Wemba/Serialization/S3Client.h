#pragma once

#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Aws/AWSProvider.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Model/List.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <vector>

class INetworkAccessManager;
class StoragePolicy;

// The REST client of one bucket of an S3-compatible service, optionally
// confined to a prefix ("folder") inside it. A store key is the object
// prependString() + its lower-case hex ("p/00ff" for the key 00 ff under the
// prefix "p"); every request goes path-style to end point + "/" + bucket,
// signed with AWS Signature Version 4 over unsigned payloads.
//
// The asynchronous operations return at once and finish their promise when
// the reply has been judged (before they return when the manager hands back
// a finished reply). The blocking ones (bucket and prefix operations,
// deleteKeys, clear) run a local event loop on the calling thread until
// their replies finish; other replies and calls of the same thread are
// handled meanwhile.
//
//   S3Client client(manager, credentials, "bucket", AWSProvider::S3, "store");
//   if (!client.bucketExists()) client.createBucket();
//   client.put(key, value, promise, storeId, policy);
//
// A client is used on the thread its manager belongs to. It caches the
// object count until the next write or deletion. Listed names that are not
// even-length lower-case hex after the prefix (other software's objects,
// folder markers) are never taken for keys.
class S3Client {
public:
    using ReplyPointer = std::unique_ptr<QNetworkReply, DelayedDestructor<QNetworkReply>>;

    // The most bytes of a listing page or error document that are read.
    static constexpr qint64 pageBodyCap = qint64(16) << 20;
    // The most keys of one multi-object delete, and the page size of clear().
    static constexpr int deleteBatchSize = 1000;
    // How long a request goes unanswered before the client warns, once,
    // that the service does not answer (the manager's own time-out is a
    // minute).
    static constexpr int unansweredWarningMs = 15000;

    // Throws RuntimeException "Invalid end point", "Invalid bucket name" or
    // "Invalid prefix" for names that could leave the bucket or the prefix
    // in a URL.
    S3Client(INetworkAccessManager& manager, const AwsCredentials& credentials, const QByteArray& name,
             const AWSProvider& provider, const QByteArray& prefix);
    ~S3Client();

    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    QByteArray name() const { return _name; }
    QByteArray prefix() const { return _prefix; }
    bool hasPrefix() const { return !_prefix.isEmpty(); }
    QJsonValue credentials() const { return _credentials.toJson(); }
    // prefix + "/", or a null array without a prefix.
    QByteArray prependString() const;
    // "S3", "Wasabi" or "Amazon"; throws RuntimeException "Unknown Provider".
    QString provider() const;
    // The object name of a key.
    QByteArray objectName(const QByteArray& key) const;

    // The signed request. A non-empty copySource is sent and signed as
    // "X-Amz-Copy-Source".
    QNetworkRequest buildRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                                 const QUrlQuery& query, const QByteArray& copySource = QByteArray());

    ReplyPointer getRequest(const QByteArray& path, const QUrlQuery& query = QUrlQuery());
    ReplyPointer putRequest(const QByteArray& path, const QByteArray& body, const QUrlQuery& query = QUrlQuery());
    // source is "bucket/object".
    ReplyPointer copyRequest(const QByteArray& path, const QByteArray& source, const QUrlQuery& query = QUrlQuery());
    ReplyPointer headRequest(const QByteArray& path, const QUrlQuery& query = QUrlQuery());
    ReplyPointer deleteRequest(const QByteArray& path, const QUrlQuery& query = QUrlQuery());
    ReplyPointer postRequest(const QByteArray& path, const QByteArray& body, const QUrlQuery& query = QUrlQuery());

    // Object operations. has: false on 404. get: an empty array on 404.
    // put: adds the value's size to the store's usage on success; 409 fails
    // with "Could not put: ...". copy: source is "bucket/object name". remove:
    // false on 404.
    void has(const QByteArray& key, Promise<bool> promise);
    void get(const QByteArray& key, Promise<QByteArray> promise);
    void put(const QByteArray& key, const QByteArray& value, Promise<void> promise, const Store::UUID& store,
             std::shared_ptr<StoragePolicy> policy);
    void copy(const QByteArray& key, const QByteArray& source, Promise<void> promise);
    void remove(const QByteArray& key, Promise<bool> promise, const Store::UUID& store,
                std::shared_ptr<StoragePolicy> policy);

    // Up to count keys after lastKey (from the start when empty), ascending.
    void nextKeys(const QByteArray& lastKey, int count, Promise<List<QByteArray>> promise);
    // The objects under the prefix apart from its folder marker; cached.
    void keyCount(Promise<long long> promise);
    // The sum of their sizes; each listed key also goes to keySink when given.
    void rawStorageUsed(Promise<unsigned long> promise,
                        std::function<void(const QByteArray&)> keySink = std::function<void(const QByteArray&)>());
    // One page each; the first with 0 and an empty token.
    void asyncFetchTotalKeyCount(Promise<long long> promise, long long accumulated, QString continuationToken);
    void asyncFetchBucketSize(Promise<unsigned long> promise, unsigned long accumulated, QString continuationToken,
                              std::function<void(const QByteArray&)> keySink = std::function<void(const QByteArray&)>());

    // Removes every key's object, then sets the store's usage to 0; for
    // Wasabi 10 s later.
    void clear(Promise<void> promise, const Store::UUID& store, std::shared_ptr<StoragePolicy> policy);

    // Blocking. Each throws RuntimeException "Error: ..." for a refusal it
    // does not tolerate. deleteKeys: at most deleteBatchSize keys; false on
    // 404 or when the service reports a key it could not delete.
    bool deleteKeys(const List<QByteArray>& keys);
    // Deletes every key's object in batches; true when none is left.
    bool clear();
    // Empties the prefix and deletes its folder marker; throws "The prefix is
    // not suppose to be empty" without a prefix, sending nothing.
    bool deletePrefix();
    void createPrefix();
    bool prefixExists();
    // An existing bucket counts as created.
    void createBucket();
    bool bucketExists();
    // Empties the client's keys, then deletes the bucket.
    bool deleteBucket();

    // An http or https URL with a host, without user, query, fragment,
    // ".." or a trailing "/": the bucket's name is appended to it.
    static bool isSafeEndPoint(const QByteArray& endPoint);
    // Up to 63 of a-z A-Z 0-9 - . _ ~, without "..".
    static bool isSafeBucketName(const QByteArray& name);
    // Segments of those characters joined by single "/", none "." or "..".
    static bool isSafePrefix(const QByteArray& prefix);

    // The bucket creation document.
    static QByteArray createBucketBody();

private:
    struct Alive {
        // Whether a request went unanswered since the last answer (warned).
        bool unansweredWarned = false;
    };

    ReplyPointer send(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                      const QUrlQuery& query, const QByteArray& copySource = QByteArray());
    // The listing query of the count and size pages.
    QUrlQuery pageQuery(const QString& continuationToken) const;
    // prefix + "/" percent-encoded, or empty.
    QString listingPrefix() const;
    // Blocks until the reply has finished.
    static void waitFor(QNetworkReply& reply);
    // nextKeys, waited for; rethrows its failure.
    List<QByteArray> syncNextKeys(const QByteArray& lastKey, int count);

    INetworkAccessManager& _manager;
    AwsCredentials _credentials;
    QByteArray _name;
    AWSProvider _provider;
    QByteArray _prefix;
    long long _keyCount = 0;
    bool _keyCountValid = false;
    // Page handlers hold a weak reference: a page that finishes after the
    // client went away only fails its promise.
    std::shared_ptr<Alive> _alive = std::make_shared<Alive>();
};
