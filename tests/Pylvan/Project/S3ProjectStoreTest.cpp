/*
 * Checks that a project file written to an S3 content store survives the sudden death of its
 * writer, and that the store cleans up after itself. The parent prepares the project directory,
 * then a child process writes a generated file, commits and prints its root key before being
 * killed. The parent reopens the same directory, reads the file by that key and lists the bucket
 * through a separate S3 client, botocore. Last, it destroys the content store and deletes the
 * empty bucket. The two processes share only the directory, the device key and the server.
 */
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/SwiftServer.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/S3Factory.h"
#include "Wemba/Serialization/S3Store.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace S3ProjectStoreTestLocal {

namespace {

// The 4 MiB file: bytes no chunk of which repeats, some hundreds of chunks
// of 4 to 32 KiB (the project's default chunker). 20 MiB only made the
// uploads outlast the wait for the commit on a loaded machine under the
// sanitizers.
QByteArray s3ProjectFile()
{
    // 4 << 20 is 4194304 bytes. They can start uninitialized because the loop writes each one.
    QByteArray data(4 << 20, Qt::Uninitialized);
    // The fixed seed makes writer and reader produce the same bytes in separate processes, so the
    // file itself never has to be handed over. It must not be zero: shifts and exclusive-ors would
    // then yield zeros for ever.
    quint64 state = 0x2545f4914f6cdd1dull;
    for (int i = 0; i < data.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        data[i] = char(state);
    }
    return data;
}

// Loading goes on through the event loop, so events are processed here in slices of up to 20 ms
// instead of sleeping. The loop ends as soon as the state leaves Loading; a timeout or any state
// but Loaded gives false.
bool s3ProjectWaitLoaded(ProjectStore& store, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (store.state() == ProjectStore::Loading && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return store.state() == ProjectStore::Loaded;
}

// Opens the project, writes the file through the merkle writer into the S3
// content store, commits, reports the root key and waits to be killed.
TEST_CHILD(s3ProjectWriter)
{
    // The order of the arguments, directory and then device key, has to match the list the parent
    // passes to ChildProcess.
    const QDir projectDir(args.value(0));
    const PrivateKey deviceKey = PrivateKey::fromBase64(args.value(1));
    TestSupport::ChildApplication application("s3ProjectWriter");
    try {
        StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                             std::make_shared<StoragePolicy>(0));
        ProjectSettings settings(projectDir, deviceKey);
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        if (!s3ProjectWaitLoaded(*store))
            return 3;
        ProjectStore::Domain content = store->content(false);
        const QByteArray root = content.merkle().put(s3ProjectFile(), store->contentStreamChunker());
        // Content is committed before metadata, and metadata is skipped if that fails. Code 4
        // stands for a failed commit, 3 for a store that did not load and 2 for an exception.
        if (!content.commit() || !store->metadata().commit())
            return 4;
        // The parent waits for this word and takes the second one as the key, so the line may only
        // be printed once both commits have succeeded.
        std::fprintf(stderr, "committed %s\n", root.toHex().constData());
        std::fflush(stderr);
        // Keeps the process alive with its store still open, so that the kill strikes before any
        // destructor or close has run.
        QThread::sleep(120);
    } catch (const Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 2;
    }
    return 0;
}

// Every object name of the bucket, as botocore lists them (path-style,
// Signature Version 4).
QStringList s3ProjectBotocoreList(const TestSupport::SwiftServer& server, const QString& bucket)
{
    // The paginator is needed because one S3 listing answer holds at most 1000 names. With -c, the
    // arguments after the script begin at sys.argv[1].
    const QString script = QStringLiteral(
        "import sys, botocore.session, botocore.config\n"
        "client = botocore.session.get_session().create_client('s3', region_name='eu-central-1',\n"
        "    endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2], aws_secret_access_key=sys.argv[3],\n"
        "    config=botocore.config.Config(s3={'addressing_style': 'path'}, signature_version='s3v4'))\n"
        "for page in client.get_paginator('list_objects_v2').paginate(Bucket=sys.argv[4]):\n"
        "    for item in page.get('Contents', []):\n"
        "        print(item['Key'])\n");
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script, QStringLiteral("http://127.0.0.1:%1").arg(server.proxyPort),
                                      server.user, server.key, bucket});
    python.waitForFinished(120000);
    // A failed script has to be reported here, since its empty output would look just like an
    // empty bucket to the caller.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(S3ProjectStoreTest, AKilledWriterLeavesTheFileUnderTheStoresPrefix)
{
    QString reason;
    const TestSupport::SwiftServer* server = TestSupport::SwiftServer::instance(reason);
    if (!server)
        GTEST_SKIP() << reason.toStdString();
    if (!QFileInfo::exists("/usr/lib/python3/dist-packages/botocore"))
        GTEST_SKIP() << "python3-botocore is not installed";

    QTemporaryDir temp;
    const QDir projectDir(QDir(temp.path()).filePath("project"));
    ASSERT_TRUE(QDir().mkpath(projectDir.path()));
    const PrivateKey deviceKey = PrivateKey::random();
    StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                         std::make_shared<StoragePolicy>(0));
    ProjectSettings settings(projectDir, deviceKey);
    // These settings have to be in place before the child opens the directory, as it reads uuid
    // and keys from there.
    ASSERT_TRUE(settings.set("uuid", QByteArray(16, '3')));
    ASSERT_TRUE(settings.set("metaPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ASSERT_TRUE(settings.set("contentPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(server->proxyPort);
    const QString configuredPrefix =
        QStringLiteral("project-%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
    const QJsonObject s3Config{{"type", "S3"},
                               {"prefix", configuredPrefix},
                               {"account_details", QJsonObject{{"provider", "S3"},
                                                               {"access_key", server->user},
                                                               {"secret_key", server->key},
                                                               {"end_point", "http://" + host},
                                                               {"host", host}}}};
    ProjectStore::initializeContentStore(projectDir.path(), factory, s3Config, 1, "dQ");
    const QString contentPath = projectDir.filePath("store/content");
    // The name is derived from the device's public key, so parent and child reach the same bucket
    // without passing its name along.
    const QString bucket = S3Factory::getBucketName(deviceKey.publicKey());
    // The project store gives its content store a prefix of its own.
    QFile storeJson(QDir(contentPath).filePath("store.json"));
    ASSERT_TRUE(storeJson.open(QIODevice::ReadOnly));
    // Read back from the file because the prefix in use is not the one configured above; the name
    // checks below rely on the real one.
    const QString prefix = QJsonDocument::fromJson(storeJson.readAll()).object().value("prefix").toString();
    ASSERT_FALSE(prefix.isEmpty());

    TestSupport::ChildProcess child("s3ProjectWriter", {projectDir.path(), deviceKey.keyBase64()});
    child.start();
    ASSERT_TRUE(child.waitForErr("committed ", 240000)) << child.currentErr().constData();
    // SIGKILL cannot be caught, so the child gets no chance to finish anything. The signaled check
    // then rules out that it had exited by itself.
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.signaled) << result.err.constData();
    // From "committed ab12" and a line end this takes the first line, then its second word, and
    // decodes it to the bytes ab 12.
    const QByteArray line = result.err.mid(result.err.indexOf("committed ")).split('\n').first();
    const QByteArray root = QByteArray::fromHex(line.split(' ').value(1));
    ASSERT_FALSE(root.isEmpty()) << line.constData();

    {
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        ASSERT_TRUE(s3ProjectWaitLoaded(*store));
        EXPECT_TRUE(store->content(false).merkle().get(root) == s3ProjectFile());
        // Closed and released within this block, so that the project store is gone before its
        // content store is loaded alone below.
        store->close();
    }

    // Chunks under the store's prefix only, besides its folder marker.
    const QStringList names = s3ProjectBotocoreList(*server, bucket);
    // At the largest chunk size of 32 KiB the file still makes 128 chunks, so 20 is a low bound
    // that only rules out a nearly empty listing.
    EXPECT_GT(names.size(), 20);
    // After the prefix and a slash come whole bytes in lower-case hex: ab01 fits, abc does not.
    // The prefix is escaped so that its characters are matched literally.
    const QRegularExpression chunk("^" + QRegularExpression::escape(prefix) + "/([0-9a-f]{2})+$");
    for (const QString& name : names) {
        if (name != prefix + "/") {
            EXPECT_TRUE(chunk.match(name).hasMatch()) << name.toStdString();
        }
    }

    // Marked and released, the content store leaves no object under its
    // prefix.
    KeyValueFactory::LoadResult loaded = factory.load(contentPath, nullptr);
    // Moved out of the load result, so that the reset below gives up the store and its destruction
    // can go ahead.
    KeyValueFactory::StorePointer content = std::move(std::get<1>(loaded));
    QFuture<Store::DestructionResult> destroyed = content->markForDestruction();
    content.reset();
    QElapsedTimer timer;
    timer.start();
    while (!destroyed.isFinished() && timer.elapsed() < 240000) {
        // Objects released with deleteLater are not deleted by processEvents alone, so their
        // events are sent explicitly on each round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked before result(), which would block without limit on an unfinished future.
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_TRUE(s3ProjectBotocoreList(*server, bucket).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(contentPath));

    // The empty bucket goes too.
    S3Client client(factory.networkAccessManager(),
                    AwsCredentials(server->user.toLatin1(), server->key.toLatin1(), ("http://" + host).toLatin1(),
                                   host.toLatin1()),
                    bucket.toLatin1(), AWSProvider::S3, QByteArray());
    // S3 refuses to delete a bucket that still holds objects, so this comes after the cleanup and
    // confirms it once more.
    EXPECT_TRUE(client.deleteBucket());
}

} // namespace S3ProjectStoreTestLocal
