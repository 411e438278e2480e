// A download through the merkle buffer into a project's on-disk content store
// (Dara and Forest) is killed with SIGKILL part way; after reopening, every
// chunk whose batched write was acknowledged is stored, and every meta chunk
// the store holds has its whole subtree.
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace MerkleBufferKillTestLocal {

using MerkleChunks::Chunk;

namespace {

constexpr int files = 6;

// The same trees in the child and the test: per file a root over 8 meta
// chunks over 40 content chunks each.
struct Trees {
    explicit Trees(const EncryptedContentAddressed::Encoder& encoder)
    {
        for (int f = 0; f < files; ++f) {
            QList<Chunk> metas;
            for (int m = 0; m < 8; ++m) {
                QList<Chunk> leaves;
                for (int i = 0; i < 40; ++i) {
                    leaves.append(MerkleChunks::content(encoder, f * 10000 + m * 100 + i, 1500 + i));
                    chunks.insert(leaves.last().key, leaves.last());
                }
                metas.append(MerkleChunks::meta(encoder, leaves));
                chunks.insert(metas.last().key, metas.last());
                metaKeys.append(metas.last().key);
            }
            roots.append(MerkleChunks::meta(encoder, metas));
            chunks.insert(roots.last().key, roots.last());
            metaKeys.append(roots.last().key);
        }
    }

    QList<Chunk> roots;
    QList<QByteArray> metaKeys;
    QHash<QByteArray, Chunk> chunks;
};

StoreFactory makeFactory(const PrivateKey& deviceKey)
{
    return StoreFactory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey.publicKey(),
                        std::make_shared<StoragePolicy>(0));
}

// Downloads the files wave by wave, each wave's chunks in a random order and
// all at once, reporting each wave on stderr, then waits to be killed.
TEST_CHILD(merkleBufferDownloader)
{
    const QDir projectDir(args.value(0));
    const PrivateKey deviceKey = PrivateKey::fromBase64(args.value(1));
    TestSupport::ChildApplication application("merkleBufferDownloader");
    try {
        StoreFactory factory = makeFactory(deviceKey);
        ProjectSettings settings(projectDir, deviceKey);
        const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
        if (store->state() != ProjectStore::Loaded)
            return 3;
        MerkleBuffer& buffer = store->merkleBuffer();
        const Trees trees(buffer.encoder());
        int wave = 0;
        for (const Chunk& root : trees.roots) {
            for (QList<MerkleBuffer::MissingKey> missing = buffer.missingKeys(root.key, root.size);
                 !missing.isEmpty(); missing = buffer.missingKeys(root.key, root.size)) {
                std::shuffle(missing.begin(), missing.end(), *QRandomGenerator::global());
                QList<QFuture<void>> futures;
                for (const MerkleBuffer::MissingKey& key : missing) {
                    const Chunk& chunk = trees.chunks[key.first];
                    futures.append(buffer.bufferedPut(chunk.key, chunk.ciphertext, key.second));
                }
                // The store may answer through this thread's event loop.
                for (const QFuture<void>& future : futures)
                    synchronize<void>(future, true);
                // Acknowledged: the content chunks of the wave are committed.
                for (const MerkleBuffer::MissingKey& key : missing) {
                    if (!trees.metaKeys.contains(key.first))
                        std::fprintf(stdout, "%s\n", qPrintable(toBase64Url(key.first)));
                }
                std::fflush(stdout);
                std::fprintf(stderr, "wave %d\n", ++wave);
                std::fflush(stderr);
            }
        }
        std::fprintf(stderr, "all done\n");
        std::fflush(stderr);
        QThread::sleep(60);
    } catch (const Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 2;
    }
    return 0;
}

class MerkleBufferKillTest : public ::testing::TestWithParam<const char*> {
};

TEST_P(MerkleBufferKillTest, AKilledDownloadKeepsWhatWasAcknowledgedAndNoMetaChunkWithoutItsSubtree)
{
    QTemporaryDir temp;
    const QDir projectDir(QDir(temp.path()).filePath("project"));
    ASSERT_TRUE(QDir().mkpath(projectDir.path()));
    const PrivateKey deviceKey = PrivateKey::random();
    StoreFactory factory = makeFactory(deviceKey);
    ProjectSettings settings(projectDir, deviceKey);
    ASSERT_TRUE(settings.set("uuid", QByteArray(16, 'u')));
    ASSERT_TRUE(settings.set("metaPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ASSERT_TRUE(settings.set("contentPrivateKey", SymmetricKey::generateKey().toByteArray().toQByteArray()));
    ProjectStore::initializeContentStore(projectDir.path(), factory, QJsonObject{{"type", QString::fromLatin1(GetParam())}}, 1, "dQ");

    TestSupport::ChildProcess child("merkleBufferDownloader", {projectDir.path(), deviceKey.keyBase64()});
    child.start();
    // Mid-way through the third file.
    ASSERT_TRUE(child.waitForErr("wave 7")) << child.currentErr().constData();
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.signaled) << result.err.constData();

    const auto store = std::make_shared<ProjectStore>(projectDir, settings, factory);
    ASSERT_EQ(store->state(), ProjectStore::Loaded);
    ProjectStore::Domain content = store->content(false);
    const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = content.plaintext()->reader();
    const Trees trees(content.plaintext()->encoder());
    // Every acknowledged chunk survived the kill.
    QList<QByteArray> acknowledged = result.out.split('\n');
    // A line cut by the kill is no acknowledgement.
    acknowledged.removeLast();
    int acknowledgedChunks = 0;
    for (const QByteArray& line : acknowledged) {
        if (line.isEmpty())
            continue;
        ++acknowledgedChunks;
        EXPECT_TRUE(reader->has(fromBase64Url(QString::fromLatin1(line)))) << line.constData();
    }
    EXPECT_GT(acknowledgedChunks, 0);
    int storedMetas = 0;
    for (const QByteArray& key : trees.metaKeys) {
        if (!reader->has(key))
            continue;
        ++storedMetas;
        EXPECT_TRUE(MerkleTree::isComplete(*reader, key, true)) << toBase64Url(key).toStdString();
    }
    // The first files were complete before the kill.
    EXPECT_GE(storedMetas, 2 * 9);

    // A new download after the restart completes what is missing.
    MerkleBuffer& buffer = store->merkleBuffer();
    EXPECT_EQ(buffer.checkConsistency(), std::make_pair(true, QString()));
    for (const Chunk& root : trees.roots) {
        for (QList<MerkleBuffer::MissingKey> missing = buffer.missingKeys(root.key, root.size); !missing.isEmpty();
             missing = buffer.missingKeys(root.key, root.size)) {
            for (const MerkleBuffer::MissingKey& key : missing) {
                const Chunk& chunk = trees.chunks[key.first];
                synchronize<void>(buffer.bufferedPut(chunk.key, chunk.ciphertext, key.second), true);
            }
        }
        EXPECT_TRUE(MerkleTree::isComplete(*reader, root.key, true));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, MerkleBufferKillTest, ::testing::Values("Dara", "Forest"));

} // namespace

} // namespace MerkleBufferKillTestLocal
