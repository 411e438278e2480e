/*
 * Exercises the creation, loading and destruction of S3-backed stores against a local server, and
 * the derivation of bucket names without one. The fixture makes a fresh device key, whose bucket
 * name is derived from it, and notes the prefixes handed to config() for the clean-up. Tests
 * mostly go through open(), which creates the directory with its store.json if needed, loads it
 * and waits until the store is ready. Stores live on the test's thread, so waiting has to keep
 * that thread's event loop turning. Without a server the fixture's tests are skipped.
 */
#include "Wemba/Serialization/S3Factory.h"

#include "Support/SwiftServer.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/S3/S3TestSupport.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/S3Store.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace S3FactoryTestLocal {

namespace {

using SwiftTestSupport::failureOf;
using SwiftTestSupport::framesOf;
using SwiftTestSupport::RecordingManager;
using SwiftTestSupport::spinUntil;

// Runs the call and gives the message of the Exception it throws. Without a throw the result is a
// null QString, which compares equal to "", so tests can write success as "". Exceptions of other
// types pass through to the test framework.
QString s3FactoryThrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// The failure of a future the store's thread (this one) finishes.
template <typename T>
QString s3FactoryDone(QFuture<T> future)
{
    // A timeout yields a text of its own, so a comparison with "" fails for a future that hangs
    // just as for one that failed.
    if (!spinUntil(future, 60000))
        return QStringLiteral("did not finish");
    return failureOf(future);
}

// A missing or unreadable file gives an empty object rather than a failure, so a wrong directory
// shows up as missing fields in the caller's checks.
QJsonObject s3FactoryReadJson(const QString& directory)
{
    QFile file(QDir(directory).filePath("store.json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Keys whose texts differ only in letter case and in "_" against "-".
TEST(S3FactoryNamingTest, BucketNameIgnoresCaseAndSeparators)
{
    // Both texts have 3 + 39 + 1 = 43 characters, the unpadded Base64 length of 32 bytes. Letter
    // case and the choice of separator carry meaning in Base64, so the two decode to different
    // keys although their bucket names must agree.
    const QString first = "Ab_" + QString(39, 'Q') + "A";
    const QString second = "aB-" + QString(39, 'q') + "A";
    const std::optional<PublicKey> a = PublicKey::fromBase64(first, std::nothrow);
    const std::optional<PublicKey> b = PublicKey::fromBase64(second, std::nothrow);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->encodeBase64(), b->encodeBase64());
    const QString name = S3Factory::getBucketName(*a);
    EXPECT_EQ(name, S3Factory::getBucketName(*b));
    // The separator is dropped and the letters are lowered, which leaves 2 + 39 + 1 = 42
    // characters before the dot. S3 allows 63 characters in a bucket name, so at most 20 may
    // follow the dot.
    EXPECT_TRUE(name.startsWith("ab" + QString(39, 'q') + "a."));
    EXPECT_LE(name.size(), 63);
    EXPECT_FALSE(name.contains("..") || name.contains(".-") || name.contains('_'));

    // Every device key gives a name the service takes.
    const QRegularExpression valid("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
    // Random keys can have a separator in any place, also first, where a bucket name needs a
    // letter or digit. The pattern takes 1 + (1 to 61) + 1 characters, thus 3 to 63.
    for (int i = 0; i < 50; ++i) {
        const QString random = S3Factory::getBucketName(PrivateKey::random().publicKey());
        EXPECT_TRUE(valid.match(random).hasMatch()) << random.toStdString();
    }
}

// Factories of a fresh device key on the local server; the key's bucket goes
// at the end of the test.
class S3FactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _server = TestSupport::SwiftServer::instance(_skipReason);
        if (!_server)
            GTEST_SKIP() << _skipReason.toStdString();
    }

    // Runs even when SetUp() skipped the test, hence the check for a server. S3 deletes a bucket
    // only when it is empty, so the noted prefixes are emptied first. An exception ends the
    // clean-up quietly, because a test may already have removed the bucket itself.
    void TearDown() override
    {
        if (!_server)
            return;
        S3Client client(_manager, S3TestSupport::s3ServerCredentials(*_server),
                        S3Factory::getBucketName(_key).toLatin1(), AWSProvider::S3, QByteArray());
        try {
            for (const QByteArray& prefix : _prefixes) {
                S3Client inner(_manager, S3TestSupport::s3ServerCredentials(*_server),
                               S3Factory::getBucketName(_key).toLatin1(), AWSProvider::S3, prefix);
                inner.deletePrefix();
            }
            client.deleteBucket();
        } catch (const Exception&) {
        }
    }

    // Builds the input of create() and, as a side effect, notes the prefix for TearDown(). A test
    // that writes under a prefix without calling this has to remove those objects itself, or the
    // bucket stays behind.
    QJsonObject config(const QByteArray& prefix, const QString& type = "S3") 
    {
        _prefixes.append(prefix);
        return QJsonObject{{"type", type},
                           {"prefix", QString::fromLatin1(prefix)},
                           {"account_details", S3TestSupport::s3ServerCredentialsJson(*_server)}};
    }

    QString path(const QString& name) const { return QDir(_temp.path()).filePath(name); }

    // Creates and loads a store; ready waited for.
    KeyValueFactory::StorePointer open(const QString& name, const QByteArray& prefix)
    {
        // An existing directory is loaded as it stands, and the prefix argument then goes unused.
        // Tests rely on this to load a store.json they have edited or written by hand.
        if (!QFileInfo::exists(path(name)))
            _factory.create(path(name), config(prefix));
        KeyValueFactory::LoadResult loaded = _factory.load(path(name), nullptr);
        // These are expectations because ASSERT macros need a function returning void. After a
        // failure the store is still handed out, so the test goes on.
        EXPECT_TRUE(spinUntil(std::get<0>(loaded), 60000));
        EXPECT_EQ(failureOf(std::get<0>(loaded)), "");
        return std::move(std::get<1>(loaded));
    }

    S3Client client(const QByteArray& prefix)
    {
        return S3Client(_manager, S3TestSupport::s3ServerCredentials(*_server),
                        S3Factory::getBucketName(_key).toLatin1(), AWSProvider::S3, prefix);
    }

    const TestSupport::SwiftServer* _server = nullptr;
    QString _skipReason;
    QTemporaryDir _temp;
    RecordingManager _manager;
    PublicKey _key = PrivateKey::random().publicKey();
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Built from the manager, key and policy above. Members are initialised in declaration order,
    // so moving this one up would hand it members that are not constructed yet.
    S3Factory _factory{_manager, _key, _policy, nullptr};
    QList<QByteArray> _prefixes;
};

TEST_F(S3FactoryTest, CreateWritesTheEntryAndGuardsThePrefix)
{
    // The type is given in lower case and must come out as "S3" in the entry; the limit, which the
    // input leaves out, is written as the text "0".
    _factory.create(path("a"), config("pa", "s3"));
    const QJsonObject json = s3FactoryReadJson(path("a"));
    QStringList keys = json.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"bucket", "credentials", "prefix", "storageLimit", "type", "uuid"}));
    EXPECT_EQ(json.value("type").toString(), "S3");
    EXPECT_EQ(json.value("bucket").toString(), S3Factory::getBucketName(_key));
    EXPECT_EQ(json.value("prefix").toString(), "pa");
    EXPECT_EQ(json.value("storageLimit").toString(), "0");
    EXPECT_EQ(json.value("credentials").toObject(), S3TestSupport::s3ServerCredentialsJson(*_server));
    // The entry holds the secret key in plain JSON, so neither the group nor others may read it.
    EXPECT_EQ(QFileInfo(QDir(path("a")).filePath("store.json")).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
    // No store has put anything yet, so create() itself must leave a trace of the prefix on the
    // server. That trace is what makes the second create() below fail, although it names another
    // directory.
    EXPECT_TRUE(client("pa").prefixExists());

    EXPECT_EQ(s3FactoryThrown([&] { _factory.create(path("b"), config("pa")); }), "Prefix already exists");
    EXPECT_FALSE(QFileInfo::exists(path("b")));

    struct Case {
        const char* name;
        QJsonObject input;
        QString failure;
    };
    QJsonObject versioned = config("pv");
    versioned.insert("version", 1);
    QJsonObject limited = config("pl");
    limited.insert("storageLimit", "12x");
    // Each input breaks one rule and uses a prefix of its own, so that the message can be traced
    // to that rule and not to a prefix already taken.
    const Case cases[] = {
        {"existing path", config("px"), "Path already exists"},
        {"type", config("pt", "Swift"), "Type mismatch"},
        {"version", versioned, "Unsupported version"},
        {"empty prefix", config(""), "Prefix cannot be empty"},
        {"limit", limited, "storageLimit is invalid: 12x"},
    };
    for (const Case& c : cases) {
        const QString target = std::string(c.name) == "existing path" ? path("a") : path(c.name);
        EXPECT_EQ(s3FactoryThrown([&] { _factory.create(target, c.input); }), c.failure) << c.name;
        // The directory of the first case belongs to the store made above and has to stay. In the
        // other cases a refused create() must leave no directory behind.
        if (target != path("a")) {
            EXPECT_FALSE(QFileInfo::exists(target)) << c.name;
        }
    }
}

TEST_F(S3FactoryTest, LoadRefusals)
{
    _factory.create(path("a"), config("pa"));
    {
        // The mere presence of this file blocks loading, as it is empty. The inner scope closes it
        // before load() looks; a failed destruction leaves the same file in the store's directory.
        QFile marker(QDir(path("a")).filePath("destroy"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(s3FactoryThrown([&] { _factory.load(path("a"), nullptr); }), "The store is marked for destruction");
    QFile::remove(QDir(path("a")).filePath("destroy"));

    // A type in lower case and a limit that is no number load.
    QJsonObject json = s3FactoryReadJson(path("a"));
    json.insert("type", "s3");
    json.insert("storageLimit", "lots");
    QFile file(QDir(path("a")).filePath("store.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(json).toJson());
    file.close();
    KeyValueFactory::StorePointer loaded = open("a", "pa");
    ASSERT_TRUE(loaded);
    // The store goes before its objects and bucket are deleted, so it has no part in the requests
    // checked below.
    loaded.reset();

    // The bucket deleted behind the factory's back.
    EXPECT_TRUE(client("pa").deletePrefix());
    // The bucket can be deleted because the line before has emptied it.
    EXPECT_TRUE(client("").deleteBucket());
    // Forgetting the earlier calls lets the check below see just those of load(): a single HEAD on
    // the bucket, after which it gives up without listing anything.
    _manager.clearCalls();
    EXPECT_EQ(s3FactoryThrown([&] { _factory.load(path("a"), nullptr); }), "Bucket does not exists");
    EXPECT_EQ(_manager.calls(""), QStringList{"HEAD http://127.0.0.1:" + QString::number(_server->proxyPort) + "/" +
                                              S3Factory::getBucketName(_key)});

    // The bucket of a key made on its own.
    EXPECT_EQ(s3FactoryThrown([&] { S3Factory::createS3Bucket(_manager, _key, config("pb")); }), "");
    EXPECT_TRUE(client("").bucketExists());
    // Unlike create(), which accepts a bucket that is already there and lets several prefixes
    // share it, this call refuses an existing bucket.
    EXPECT_EQ(s3FactoryThrown([&] { S3Factory::createS3Bucket(_manager, _key, config("pb")); }),
              "Bucket already exists");
}

TEST_F(S3FactoryTest, StoresSurviveARestartAndLiveOnTheManagersThread)
{
    List<QByteArray> keys;
    {
        KeyValueFactory::StorePointer store = open("a", "pa");
        for (int i = 0; i < 40; ++i) {
            // The factor spreads the digits and the repetition gives every key at least three
            // bytes: i = 0 gives "000", i = 1 gives "791979197919". Shorter keys would bypass the
            // store's key cache.
            keys.append(QByteArray::number(i * 7919).repeated(3));
            ASSERT_EQ(s3FactoryDone(store->put(keys.last(), "value " + QByteArray::number(i), true)), "");
        }
    }
    // Reopened from a pool thread: the store lives on the manager's thread
    // and knows every key it held.
    QFuture<KeyValueFactory::LoadResult*> loading = QtConcurrent::run([this] {
        // QFuture::result() hands out a copy, which a result holding an owned store does not
        // allow. The pool thread therefore returns a raw pointer, and this thread takes ownership
        // of it below.
        return new KeyValueFactory::LoadResult(_factory.load(path("a"), nullptr));
    });
    ASSERT_TRUE(spinUntil(loading, 60000));
    std::unique_ptr<KeyValueFactory::LoadResult> loaded(loading.result());
    ASSERT_TRUE(spinUntil(std::get<0>(*loaded), 60000));
    ASSERT_EQ(failureOf(std::get<0>(*loaded)), "");
    KeyValueFactory::StorePointer store = std::move(std::get<1>(*loaded));
    EXPECT_EQ(store->runningOn(), QThread::currentThread());
    EXPECT_EQ(_policy->usedSpace() > 0, true);
    for (const QByteArray& key : keys) {
        QFuture<bool> has = store->has(key);
        ASSERT_TRUE(spinUntil(has, 30000));
        EXPECT_TRUE(has.result()) << key.constData();
    }
    QFuture<long long> count = store->keyCount();
    ASSERT_TRUE(spinUntil(count, 30000));
    EXPECT_EQ(count.result(), keys.size());
}

TEST_F(S3FactoryTest, DestructionRemovesObjectsDirectoryAndUsage)
{
    KeyValueFactory::StorePointer neighbour = open("b", "pb");
    ASSERT_EQ(s3FactoryDone(neighbour->put("neighbour", "stays", true)), "");
    KeyValueFactory::StorePointer store = open("a", "pa");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(s3FactoryDone(store->put("key " + QByteArray::number(i), "value", true)), "");
    const uint64_t before = _policy->usedSpace();
    // Marking alone removes nothing; the work is done when the store is destroyed. The future is
    // taken beforehand because it must outlive the store.
    QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
    // Once released, the store is destroyed by a plain delete right here. The destructor has to
    // finish the destruction before it returns, since the next check does not run the event loop
    // first.
    AsyncStore* raw = store.release();
    delete raw;
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("a")));
    EXPECT_FALSE(client("pa").prefixExists());
    Promise<List<QByteArray>> left;
    // The client is a temporary that is gone after this statement, so the answer has to arrive
    // through the promise without it.
    client("pa").nextKeys({}, 10, left);
    ASSERT_TRUE(spinUntil(left.future(), 30000));
    EXPECT_TRUE(left.future().result().isEmpty());
    // Five values of 5 bytes leave the shared policy, 5 * 5 = 25. The neighbour's 5 bytes stay
    // counted.
    EXPECT_EQ(_policy->usedSpace(), before - 25);
    QFuture<QByteArray> stays = neighbour->get("neighbour");
    ASSERT_TRUE(spinUntil(stays, 30000));
    EXPECT_EQ(stays.result(), "stays");
}

// A store whose entry names no prefix keeps its objects at the top of the
// bucket; its destruction removes only those and ends, although the bucket
// then cannot go.
TEST_F(S3FactoryTest, DestructionWithoutPrefixSparesOtherObjects)
{
    KeyValueFactory::StorePointer neighbour = open("b", "pb");
    ASSERT_EQ(s3FactoryDone(neighbour->put("neighbour", "stays", true)), "");
    // With an empty prefix this client works at the top of the bucket, beside the objects of the
    // store without a prefix.
    S3Client top = client("");
    const S3Client::ReplyPointer readme = top.putRequest("README", "not a key");
    ASSERT_TRUE(SwiftTestSupport::spinUntilTrue([&] { return readme->isFinished(); }));
    ASSERT_EQ(readme->error(), QNetworkReply::NoError);
    ASSERT_TRUE(QDir().mkpath(path("bare")));
    // create() refuses an empty prefix, so the entry is made by hand from the neighbour's, with
    // the prefix taken out and a new uuid.
    QJsonObject json = s3FactoryReadJson(path("b"));
    json.remove("prefix");
    json.insert("uuid", Store::UUID::generate().toString());
    QFile file(QDir(path("bare")).filePath("store.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(json).toJson());
    file.close();
    KeyValueFactory::StorePointer bare = open("bare", QByteArray());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s3FactoryDone(bare->put("top " + QByteArray::number(i), "value", true)), "");

    QFuture<Store::DestructionResult> destroyed = bare->markForDestruction();
    AsyncStore* raw = bare.release();
    delete raw;
    ASSERT_TRUE(destroyed.isFinished());
    // The bucket still holds README and the neighbour's objects, so it cannot be deleted. That
    // counts as a failed destruction, and the directory stays with its marker, which load()
    // refuses.
    ASSERT_EQ(destroyed.result().size(), 1);
    EXPECT_EQ(destroyed.result().front().frames().front().description(), "Could not destroy all resources");
    EXPECT_TRUE(QFileInfo::exists(QDir(path("bare")).filePath("destroy")));

    Promise<List<QByteArray>> left;
    client("").nextKeys({}, 10, left);
    ASSERT_TRUE(spinUntil(left.future(), 30000));
    // README is still there but is not listed, as its name is no encoded key.
    EXPECT_TRUE(left.future().result().isEmpty());
    QFuture<QByteArray> stays = neighbour->get("neighbour");
    ASSERT_TRUE(spinUntil(stays, 30000));
    EXPECT_EQ(stays.result(), "stays");
    // TearDown() empties just the noted prefixes, so a README left at the top would keep the
    // bucket from being deleted.
    const S3Client::ReplyPointer removed = top.deleteRequest("README");
    EXPECT_TRUE(SwiftTestSupport::spinUntilTrue([&] { return removed->isFinished(); }));
}

// Eight threads put, ask and copy into one store while its thread counts
// the objects and waits in a nested event loop for another prefix's
// deletion; then the store is destroyed with the usage query of a late put
// outstanding.
TEST_F(S3FactoryTest, CallsFromManyThreadsWhileTheStoreThreadWaits)
{
    KeyValueFactory::StorePointer source = open("src", "psrc");
    ASSERT_EQ(s3FactoryDone(source->put("shared", "copied value", true)), "");
    KeyValueFactory::StorePointer store = open("a", "pa");
    const QString other = path("other");
    _factory.create(other, config("pother"));

    std::atomic<int> failures{0};
    QList<QFuture<void>> workers;
    for (int t = 0; t < 8; ++t) {
        // The worker number is captured by value because the loop changes it while workers run.
        // Workers block on futures that the store's thread finishes, so this thread must keep its
        // event loop running until they are done, or both sides would wait forever.
        workers.append(QtConcurrent::run([&, t] {
            for (int i = 0; i < 10; ++i) {
                const QByteArray key = QByteArray::number(t) + "-" + QByteArray::number(i) + "-key";
                QFuture<void> put = store->put(key, "value " + key, true);
                QFuture<bool> has = store->has(key);
                QFuture<void> copy = store->copy("shared", source.get());
                for (QFuture<void>* f : {&put, &copy}) {
                    try {
                        f->waitForFinished();
                    } catch (const Exception&) {
                        ++failures;
                    }
                }
                try {
                    has.waitForFinished();
                } catch (const Exception&) {
                    ++failures;
                }
            }
        }));
    }
    // The nested loop of a blocking deletion runs the queued calls.
    S3Client client = this->client("pother");
    EXPECT_TRUE(client.deletePrefix());
    // This count runs while puts are under way, so it just has to finish; its value depends on
    // timing and is not checked.
    QFuture<long long> counting = store->keyCount();
    for (const QFuture<void>& worker : workers)
        ASSERT_TRUE(spinUntil(worker, 120000));
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(spinUntil(counting, 30000));
    QFuture<long long> count = store->keyCount();
    ASSERT_TRUE(spinUntil(count, 30000));
    // 8 workers with 10 keys give 80, and "shared", copied 80 times onto the same key, adds one:
    // 81.
    EXPECT_EQ(count.result(), 81);

    QFuture<void> late = store->put("late key", "late", true);
    QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
    AsyncStore* raw = store.release();
    delete raw;
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    // The put may succeed or fail, as the store is destroyed under it. What counts is that its
    // future does not stay open.
    ASSERT_TRUE(spinUntil(late, 30000));
    EXPECT_FALSE(QFileInfo::exists(path("a")));
}

TEST_F(S3FactoryTest, TheRegistryKnowsTheType)
{
    StoreFactory registry(std::make_unique<RecordingManager>(), *QThreadPool::globalInstance(),
                          QJsonObject{{"type", "Memory"}}, _key, _policy, nullptr);
    EXPECT_NE(dynamic_cast<S3Factory*>(registry.getFactory("s3")), nullptr);
    registry.create(path("a"), config("pa"));
    EXPECT_EQ(StoreFactory::getType(path("a")), "S3");
    // The result is declared after the registry, so the store it holds is destroyed before the
    // registry and the manager given to it.
    KeyValueFactory::LoadResult loaded = registry.load(path("a"), nullptr);
    ASSERT_TRUE(spinUntil(std::get<0>(loaded), 60000));
    EXPECT_EQ(failureOf(std::get<0>(loaded)), "");
    EXPECT_NE(dynamic_cast<S3Store*>(std::get<1>(loaded).get()), nullptr);
}

} // namespace

} // namespace S3FactoryTestLocal
