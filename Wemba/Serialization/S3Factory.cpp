/*
 * Creates and opens the local directories that stand for stores kept in S3. create() checks its
 * JSON input, then claims the bucket and prefix and writes store.json in one job on the factory's
 * thread; load() reads that file back, checks the bucket and constructs an S3Store on it. The file
 * is the contract between the two: the input's "account_details" is stored there as "credentials",
 * and load() takes the bucket name from it instead of deriving it again. Both send their requests
 * through onManagerThread(), while createS3Bucket() is static and stays on the calling thread.
 */
#include "Wemba/Serialization/S3Factory.h"

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Serialization/Constants.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/S3Store.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Aws/AWSProvider.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

// The checks create() and createS3Bucket() share: the type, no version.
QJsonObject s3FactoryCheckedInput(const QJsonValue& config)
{
    // toObject() turns any value that is not an object into an empty one, so such input ends as a
    // type mismatch. Upper-casing lets "s3" pass as well as "S3".
    const QJsonObject input = config.toObject();
    if (input.value(QStringLiteral("type")).toString().toUpper() != QLatin1String("S3"))
        throw RuntimeException("Type mismatch", {}, HERE);
    // The mere presence of the key is refused, whatever its value.
    if (input.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported version", {}, HERE);
    return input;
}

void s3FactoryWriteConfig(const QString& path, const QJsonObject& config)
{
    if (QFileInfo::exists(path))
        throw RuntimeException("File already exist", {}, HERE);
    // The file holds the account's secret key: its owner alone may read it.
    const QString error = DurableFile::replace(path, QJsonDocument(config).toJson(QJsonDocument::Indented), 0600);
    // The two failures are told apart by the start of the message DurableFile returns, so this
    // text has to match its wording. An empty string means success.
    if (error.startsWith(QLatin1String("Could not create")))
        throw RuntimeException("failed to open file: " + error, {}, HERE);
    if (!error.isEmpty())
        throw RuntimeException("Failed to write json data to file", {{"error", error}}, HERE);
}

} // namespace

// The manager and the key are held by reference and must outlive the factory; the policy is shared
// with every store that load() makes.
S3Factory::S3Factory(INetworkAccessManager& manager, const PublicKey& publicKey, std::shared_ptr<StoragePolicy> policy,
                     QObject* parent)
    : KeyValueFactory(parent), _manager(manager), _publicKey(publicKey), _storagePolicy(std::move(policy))
{
}

S3Factory::~S3Factory() = default;

QString S3Factory::getBucketName(const PublicKey& key)
{
    // Bucket names allow neither upper-case letters nor underscores. Key text "Ab_C-9" becomes
    // "abc9" before the suffix is added.
    QString name = key.encodeBase64().toLower();
    name.remove(QLatin1Char('_'));
    name.remove(QLatin1Char('-'));
    return name + QLatin1String(Serialization::Constants::s3BucketNameSuffix);
}

void S3Factory::onManagerThread(const std::function<void()>& call)
{
    // On the right thread the call runs inline, and its exceptions reach the caller directly.
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    Promise<void> done;
    QMetaObject::invokeMethod(
        this,
        [call, done] {
            // An exception must not escape into the event loop that runs this lambda, so it
            // travels through the promise to the waiting thread.
            try {
                call();
                done.setResult();
            } catch (const Exception& e) {
                done.setException(e);
            }
        },
        Qt::QueuedConnection);
    QFuture<void> future = done.future();
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<void> watcher;
        // Connected before setFuture(), so the signal cannot be missed. The watcher delivers it as
        // an event of this thread, so it cannot slip in between the test below and exec().
        connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    // The future is finished by now; this call is here because it rethrows the exception stored in
    // it.
    future.waitForFinished();
}

void S3Factory::create(const QString& path, const QJsonValue& config)
{
    // exists() follows links and is false for a dangling one, hence the separate test for a link.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    const QJsonObject input = s3FactoryCheckedInput(config);
    const QJsonValue account = input.value(QStringLiteral("account_details"));
    const AWSProvider provider = Aws::fromString(account.toObject().value(QStringLiteral("provider")).toString());
    const QString prefix = input.value(QStringLiteral("prefix")).toString();
    if (prefix.isEmpty())
        throw RuntimeException("Prefix cannot be empty", {}, HERE);
    const uint64_t storageLimit = getStorageLimit(input);
    const AwsCredentials credentials(account);
    const QString bucket = getBucketName(_publicKey);
    // The limit is written as text because a JSON number is a double, exact only up to 2^53.
    // load() reads it with toString(), which would give an empty string for a number.
    const QJsonObject entry{{"type", "S3"},
                            {"credentials", account},
                            {"bucket", bucket},
                            {"storageLimit", QString::number(storageLimit)},
                            {"uuid", Store::UUID::generate().toString()},
                            {"prefix", prefix}};
    const QString file = QDir(path).filePath(QStringLiteral("store.json"));

    // Capturing by reference works because onManagerThread() returns only after the job has ended.
    // The remote checks come before mkdir(), so a refused prefix leaves no directory behind.
    onManagerThread([&] {
        S3Client client(_manager, credentials, bucket.toLatin1(), provider, prefix.toLatin1());
        if (!client.bucketExists())
            client.createBucket();
        if (client.prefixExists())
            throw RuntimeException("Prefix already exists", {{"prefix", prefix}}, HERE);
        // mkdir() makes the last level only and also fails if the directory has appeared since the
        // first check. It stands outside the try block, so the clean-up below touches only a
        // directory made here.
        if (!QDir().mkdir(path))
            throw RuntimeException("Failed to create directory", {{"path", path}}, HERE);
        try {
            client.createPrefix();
            s3FactoryWriteConfig(file, entry);
        } catch (const RuntimeException& e) {
            // The rollback removes the directory and the prefix but keeps the bucket, which other
            // stores may share. Its own failures are only logged, so that the first error is the
            // one reported.
            AsyncStore::cleanDirectory(path, std::nothrow);
            try {
                if (!client.deletePrefix())
                    LOG_ERROR("Failed to delete prefix");
            } catch (const Exception&) {
                LOG_ERROR("Failed to delete prefix");
            }
            throw e.withFrame(QStringLiteral("Failed to create S3 store."), {}, HERE);
        }
    });
}

KeyValueFactory::LoadResult S3Factory::load(const QString& path, QObject* parent)
{
    Promise<void> ready(QStringLiteral("The promise was destroyed before it finished."));
    // The marker stays behind when S3Store::destroy() fails part-way; the objects may then be
    // partly gone.
    if (QFileInfo::exists(QDir(path).filePath(QStringLiteral("destroy"))))
        throw RuntimeException("The store is marked for destruction", {}, HERE);
    const QString file = QDir(path).filePath(QStringLiteral("store.json"));
    const QJsonObject config = parseConfig(file);
    if (config.value(QStringLiteral("type")).toString().toUpper() != QLatin1String("S3"))
        throw RuntimeException("Type mismatch", {}, HERE);
    if (config.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported json version", {}, HERE);
    bool numeric = false;
    const QString limitText = config.value(QStringLiteral("storageLimit")).toString();
    unsigned long storageLimit = limitText.toULong(&numeric, 10);
    // An unusable limit becomes 0 and does not fail the load: "1048576" gives 1048576, while "-5",
    // "10MB" and a missing entry give 0.
    if (!numeric || limitText.trimmed().startsWith(QLatin1Char('-')))
        storageLimit = 0;
    const QJsonValue account = config.value(QStringLiteral("credentials"));
    const QString bucket = config.value(QStringLiteral("bucket")).toString();
    if (account.isUndefined() || bucket.isEmpty())
        throw RuntimeException("Config file missing account details for S3", {}, HERE);
    const AWSProvider provider = Aws::fromString(account.toObject().value(QStringLiteral("provider")).toString());
    const AwsCredentials credentials(account);

    onManagerThread([&] {
        S3Client client(_manager, credentials, bucket.toLatin1(), provider, QByteArray());
        // bucketExists() is false only for a HEAD answered 404.
        if (!client.bucketExists())
            throw RuntimeException("Bucket does not exists", {{"bucket", bucket}, {"status", "404"}}, HERE);
    });
    // The constructor queues the store's first listing to itself. moveToThread() takes pending
    // events along, so the listing runs on the new thread; Qt cannot move an object that has a
    // parent.
    StorePointer store(
        new S3Store(_manager, credentials, file, provider, _storagePolicy, storageLimit, ready, parent));
    // The store works through the manager: it lives on the manager's
    // thread.
    if (!parent && store->thread() != thread())
        store->moveToThread(thread());
    // The caller receives the store before its first listing has ended; the future tells when it
    // has.
    return LoadResult(ready.future(), std::move(store));
}

void S3Factory::createS3Bucket(INetworkAccessManager& manager, const PublicKey& key, const QJsonValue& config)
{
    const QJsonObject input = s3FactoryCheckedInput(config);
    const QJsonValue account = input.value(QStringLiteral("account_details"));
    const AWSProvider provider = Aws::fromString(account.toObject().value(QStringLiteral("provider")).toString());
    const AwsCredentials credentials(account);
    S3Client client(manager, credentials, getBucketName(key).toLatin1(), provider, QByteArray());
    // An existing bucket is an error here, whereas create() simply uses it.
    if (client.bucketExists())
        throw RuntimeException("Bucket already exists", {}, HERE);
    client.createBucket();
}
