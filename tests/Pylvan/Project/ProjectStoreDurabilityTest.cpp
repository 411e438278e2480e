/*
 * Checks that committed metadata and content survive when the process that wrote them is killed
 * without any cleanup. The test prepares settings and a content store in a temporary directory,
 * and a child process opens the same directory, writes, commits and prints the two keys. That line
 * is the parent's signal to kill the child, after which it opens the store itself and reads both
 * values back by those keys.
 */
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace ProjectStoreDurabilityTestLocal {

namespace {


// Writes one object into each domain, commits both, reports the keys on
// stderr and then waits to be killed.
TEST_CHILD(projectStoreWriter)
{
    const QDir projectDir(args.value(0));
    // The settings are sealed with the device key, so the child needs the parent's key to read
    // them.
    const PrivateKey deviceKey = PrivateKey::fromBase64(args.value(1));
    // Stores answer through event loops.
    TestSupport::ChildApplication application("projectStoreWriter");
    try {
        StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                             std::make_shared<StoragePolicy>(0));
        ProjectSettings settings(projectDir, deviceKey);
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        if (store->state() != ProjectStore::Loaded)
            return 3;
        const QByteArray metaKey = store->metadata().merkle().put("metadata value", StreamChunker(4096, 32768, 1));
        // The put and the commit below must work on the same Domain object, so it is kept in a
        // variable.
        ProjectStore::Domain content = store->content(false);
        const QByteArray contentKey = content.plaintext()->put(QByteArray(70000, 'c'), false);
        if (!store->metadata().commit() || !content.commit())
            return 4;
        // Printed after both commits have succeeded, so a kill triggered by this line cannot
        // interrupt them. The early returns leave it out, and the parent's wait then fails.
        std::fprintf(stderr, "committed %s %s\n", metaKey.toHex().constData(), contentKey.toHex().constData());
        // SIGKILL runs no exit handlers, so text still in a buffer would be lost.
        std::fflush(stderr);
        // Keeps the store open until the kill, so no destructor gets the chance to write anything
        // late.
        QThread::sleep(60);
    } catch (const Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 2;
    }
    return 0;
}

// The parameter is the engine type written into the content store's configuration.
class ProjectStoreDurabilityTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProjectStoreDurabilityTest, CommittedDataSurvivesAKill)
{
    QTemporaryDir temp;
    const QDir projectDir(QDir(temp.path()).filePath("project"));
    ASSERT_TRUE(QDir().mkpath(projectDir.path()));
    const PrivateKey deviceKey = PrivateKey::random();
    StoreFactory factory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                         std::make_shared<StoragePolicy>(0));
    ProjectSettings settings(projectDir, deviceKey);
    ASSERT_TRUE(settings.set("uuid", QByteArray(16, 'u')));
    // Both keys are stored before the child starts, so the child and the later reopening work with
    // the same ones.
    ASSERT_TRUE(settings.set("metaPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ASSERT_TRUE(settings.set("contentPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ProjectStore::initializeContentStore(projectDir.path(), factory, QJsonObject{{"type", GetParam()}}, 1, "dQ");

    TestSupport::ChildProcess child("projectStoreWriter", {projectDir.path(), deviceKey.keyBase64()});
    child.start();
    ASSERT_TRUE(child.waitForErr("committed ")) << child.currentErr().constData();
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    // Shows that the signal ended the child; a normal exit would have run its destructors and
    // proved nothing about the commits.
    ASSERT_TRUE(result.signaled) << result.err.constData();

    // Other output may come before the line, so it is cut out from its marker up to the newline.
    // "committed ab12 cd34" splits into three words, with the metadata key at index 1 and the
    // content key at index 2.
    const QByteArray line = result.err.mid(result.err.indexOf("committed ")).split('\n').first();
    const QList<QByteArray> words = line.split(' ');
    ASSERT_EQ(words.size(), 3) << line.constData();
    const QByteArray metaKey = QByteArray::fromHex(words[1]);
    const QByteArray contentKey = QByteArray::fromHex(words[2]);

    // The first ProjectStore opened in this process, so what it returns comes from what the child
    // left behind.
    const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
    ASSERT_EQ(store->state(), ProjectStore::Loaded);
    EXPECT_EQ(store->metadata().merkle().get(metaKey), "metadata value");
    EXPECT_EQ(store->content(false).plaintext()->get(contentKey), QByteArray(70000, 'c'));
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectStoreDurabilityTest, ::testing::Values("Dara", "Forest"));

} // namespace

} // namespace ProjectStoreDurabilityTestLocal
