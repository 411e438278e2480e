/*
 * Checks that a file written to a Swift content store survives the sudden death of its writer. The
 * child application opens the prepared project, stores the file, commits and prints the root key
 * on stderr; the test kills it, opens the same project directory again and reads the file back by
 * that key. Directory and device key reach the child as arguments, while the file itself is
 * generated anew on each side. Afterwards the test lists the container with the swift command line
 * tool, destroys the content store and expects container and local directory to be gone.
 */
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/SwiftServer.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/SwiftStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace SwiftProjectStoreTestLocal {

namespace {

// The 4 MiB file: bytes no chunk of which repeats, some hundreds of chunks
// of 4 to 32 KiB (the project's default chunker). 20 MiB only made the
// uploads outlast the wait for the commit on a loaded machine under the
// sanitizers.
QByteArray swiftProjectFile()
{
    QByteArray data(4 << 20, Qt::Uninitialized);
    // A fixed, nonzero start value: writer and test each call this function and must get the same
    // bytes, and a zero state would stay zero through all shifts and XORs.
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < data.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        data[i] = char(state);
    }
    return data;
}

bool swiftProjectWaitLoaded(ProjectStore& store, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    // Leaves the loop on any state other than Loading, so a failed load returns false at once
    // instead of using up the timeout.
    while (store.state() == ProjectStore::Loading && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return store.state() == ProjectStore::Loaded;
}

// Opens the project, writes the file through the merkle writer into the
// Swift content store, commits, reports the root key and waits to be killed.
TEST_CHILD(swiftProjectWriter)
{
    // The order of the arguments is that of the list the test gives to ChildProcess: project
    // directory, then device key in Base64.
    const QDir projectDir(args.value(0));
    const PrivateKey deviceKey = PrivateKey::fromBase64(args.value(1));
    TestSupport::ChildApplication application("swiftProjectWriter");
    try {
        StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                             std::make_shared<StoragePolicy>(0));
        ProjectSettings settings(projectDir, deviceKey);
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        if (!swiftProjectWaitLoaded(*store))
            return 3;
        ProjectStore::Domain content = store->content(false);
        const QByteArray root = content.merkle().put(swiftProjectFile(), store->contentStreamChunker());
        // Content is committed before the metadata, and a failed content commit skips the metadata
        // commit. The exit codes 2, 3 and 4 all come without a "committed" line, which the test
        // waits for.
        if (!content.commit() || !store->metadata().commit())
            return 4;
        // The test parses this line: the word, one space, the key in hex, a newline.
        std::fprintf(stderr, "committed %s\n", root.toHex().constData());
        std::fflush(stderr);
        // Keeps the store open until the kill arrives. Returning early would run the destructors
        // and end the process normally, and the test requires an end by signal.
        QThread::sleep(120);
    } catch (const Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 2;
    }
    return 0;
}

// With an empty `what` the tool lists the containers of the account, with a container name the
// objects in it. Empty parts are skipped, so the final newline adds no empty name.
QStringList swiftProjectList(const TestSupport::SwiftServer& server, const QStringList& what)
{
    QProcess swift;
    swift.start("/usr/bin/swift", QStringList{"-A", server.authUrl, "-U", server.user, "-K", server.key, "list"} + what);
    swift.waitForFinished(120000);
    return QString::fromUtf8(swift.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(SwiftProjectStoreTest, AKilledWriterLeavesTheFileInTheContainer)
{
    QString reason;
    const TestSupport::SwiftServer* server = TestSupport::SwiftServer::instance(reason);
    if (!server)
        GTEST_SKIP() << reason.toStdString();

    QTemporaryDir temp;
    const QDir projectDir(QDir(temp.path()).filePath("project"));
    ASSERT_TRUE(QDir().mkpath(projectDir.path()));
    const PrivateKey deviceKey = PrivateKey::random();
    StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                         std::make_shared<StoragePolicy>(0));
    ProjectSettings settings(projectDir, deviceKey);
    // Settings and content store must be on disk before the child starts, because it builds its
    // own ProjectSettings and ProjectStore from the directory.
    ASSERT_TRUE(settings.set("uuid", QByteArray(16, 's')));
    ASSERT_TRUE(settings.set("metaPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ASSERT_TRUE(settings.set("contentPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    const QJsonObject swiftConfig{{"type", "Swift"}, {"AuthURL", server->authUrl}, {"username", server->user},
                                  {"password", server->key}, {"tennant", ""}};
    ProjectStore::initializeContentStore(projectDir.path(), factory, swiftConfig, 1, "dQ");
    const QString contentPath = projectDir.filePath("store/content");
    // The container's name is taken from the store's own configuration now, since the directory is
    // expected to vanish at the end of the test.
    QFile json(QDir(contentPath).filePath("store.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QString container = QJsonDocument::fromJson(json.readAll()).object().value("container").toString();

    TestSupport::ChildProcess child("swiftProjectWriter", {projectDir.path(), deviceKey.keyBase64()});
    child.start();
    ASSERT_TRUE(child.waitForErr("committed ", 240000)) << child.currentErr().constData();
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    // Proves that the child died from the signal and did not leave by itself after a failure.
    ASSERT_TRUE(result.signaled) << result.err.constData();
    // Stderr may hold other output, so the key is cut out: "committed ab12\n" becomes "committed
    // ab12" at the newline, then "ab12" at the space, then the two bytes AB 12.
    const QByteArray line = result.err.mid(result.err.indexOf("committed ")).split('\n').first();
    const QByteArray root = QByteArray::fromHex(line.split(' ').value(1));
    ASSERT_FALSE(root.isEmpty()) << line.constData();

    {
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        ASSERT_TRUE(swiftProjectWaitLoaded(*store));
        EXPECT_TRUE(store->content(false).merkle().get(root) == swiftProjectFile());
        store->close();
    }

    EXPECT_TRUE(swiftProjectList(*server, {}).contains(container));
    const QStringList names = swiftProjectList(*server, {container});
    // With chunks of at most 32 KiB, 4 MiB make at least 128 of them; 20 is a loose lower bound
    // and not the expected number.
    EXPECT_GT(names.size(), 20);
    // Whole pairs of lower case hex digits: "ab01" matches, "ab0" and "AB01" do not.
    const QRegularExpression lowerHex("^([0-9a-f]{2})+$");
    for (const QString& name : names)
        EXPECT_TRUE(lowerHex.match(name).hasMatch()) << name.toStdString();

    // Marked and released, the content store leaves no container.
    KeyValueFactory::LoadResult loaded = factory.load(contentPath, nullptr);
    // Moved out of the load result so that `loaded` keeps no hold on the store and the reset below
    // gives up the one held here.
    KeyValueFactory::StorePointer content = std::move(std::get<1>(loaded));
    // The mark has to come before the release, and the future is kept because the store can no
    // longer be asked once the pointer is reset.
    QFuture<Store::DestructionResult> destroyed = content->markForDestruction();
    content.reset();
    QElapsedTimer timer;
    timer.start();
    while (!destroyed.isFinished() && timer.elapsed() < 240000) {
        // The released store goes through deleteLater, which processEvents
        // alone never delivers outside a running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(swiftProjectList(*server, {}).contains(container));
    EXPECT_FALSE(QFileInfo::exists(contentPath));
}

} // namespace SwiftProjectStoreTestLocal
