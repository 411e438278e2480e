// Replays a download through the merkle buffer into a Forest content store,
// cut at every sync, rename and acknowledgement under both disk models (see
// Support/PowerCutReplay.h): the store must open, hold every chunk whose write
// the buffer acknowledged, and every meta chunk it holds must have its whole
// subtree.
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/MerkleChunks.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Forest/ForestDb.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHash>

#include <cstdio>

namespace MerkleBufferPowerCutTestLocal {

using MerkleChunks::Chunk;

namespace {

constexpr int files = 3;

ConvergentEncryption encryption()
{
    return ConvergentEncryption(ByteArray(QByteArray(32, 'p')));
}

// Per file a root over 3 meta chunks over 5 content chunks each; the same in
// the workload and the checker.
struct Trees {
    Trees()
    {
        const EncryptedContentAddressed::Encoder encoder(encryption());
        for (int f = 0; f < files; ++f) {
            QList<Chunk> metas;
            for (int m = 0; m < 3; ++m) {
                QList<Chunk> leaves;
                for (int i = 0; i < 5; ++i) {
                    leaves.append(MerkleChunks::content(encoder, f * 1000 + m * 100 + i, 3000 + i));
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

QString forestPath(const QString& work)
{
    return QDir(work).filePath(QStringLiteral("content/forest"));
}

// Fetches the files wave by wave as a download does (each wave's keys in
// reverse, so that parents come before their children), and acknowledges
// each content chunk once its future has finished, and each file once its
// root is complete.
TEST_CHILD(merkleBufferPowerCutWorkload)
{
    TestSupport::ChildApplication application("merkleBufferPowerCutWorkload");
    Cryptography::init();
    try {
        ContentAddressed::Store cas(
            std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new ForestStore(forestPath(args.value(0)), nullptr)));
        EncryptedContentAddressed::Store ecas(cas, encryption());
        const auto buffer = std::make_shared<MerkleBuffer>(ecas);
        ContentAddressed::BatchWriter::Policy policy;
        policy.count = 4;
        policy.milliseconds = 2;
        buffer->setBatchPolicy(policy);
        const Trees trees;
        for (const Chunk& root : trees.roots) {
            for (QList<MerkleBuffer::MissingKey> missing = buffer->missingKeys(root.key, root.size);
                 !missing.isEmpty(); missing = buffer->missingKeys(root.key, root.size)) {
                std::reverse(missing.begin(), missing.end());
                QList<std::pair<QByteArray, QFuture<void>>> futures;
                for (const MerkleBuffer::MissingKey& key : missing) {
                    const Chunk& chunk = trees.chunks[key.first];
                    futures.append({chunk.key, buffer->bufferedPut(chunk.key, chunk.ciphertext, key.second)});
                }
                for (const auto& put : futures) {
                    synchronize<void>(put.second, false);
                    if (!trees.metaKeys.contains(put.first))
                        PowerCutReplay::acknowledge("chunk " + toBase64Url(put.first).toLatin1());
                }
            }
            if (!buffer->isComplete(root.key))
                return 3;
            PowerCutReplay::acknowledge("file " + toBase64Url(root.key).toLatin1());
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// Why the stored chunk under key lacks part of its subtree, or empty.
QString subtreeFault(const ForestDb& db, const EncryptedContentAddressed::Encoder& encoder, const QByteArray& key)
{
    const QByteArray ciphertext = db.get(key.left(32));
    if (ciphertext.isEmpty())
        return QStringLiteral("chunk %1 is missing").arg(toBase64Url(key).left(8));
    const QByteArray plaintext = encoder.decrypt(key, ciphertext);
    if (plaintext.startsWith(MerkleTree::contentIdentifier()))
        return QString();
    for (const MerkleTree::ChunkMetadata& record : MerkleTree::extractMetadata(plaintext)) {
        const QString fault = subtreeFault(db, encoder, record.hash);
        if (!fault.isEmpty())
            return QStringLiteral("below %1: %2").arg(toBase64Url(key).left(8), fault);
    }
    return QString();
}

QString checkStore(const QString& work, const QStringList& acks)
{
    static const Trees trees;
    const EncryptedContentAddressed::Encoder encoder(encryption());
    try {
        ForestDb db(forestPath(work));
        if (!db.isValid())
            return QStringLiteral("the store does not open after %1 acknowledgements").arg(acks.size());
        for (const QString& ack : acks) {
            const QByteArray key = fromBase64Url(ack.section(QLatin1Char(' '), 1));
            const QString fault = subtreeFault(db, encoder, key);
            if (!fault.isEmpty())
                return QStringLiteral("acknowledged %1: %2").arg(ack.left(14), fault);
        }
        for (const QByteArray& meta : trees.metaKeys) {
            if (db.has(meta.left(32))) {
                const QString fault = subtreeFault(db, encoder, meta);
                if (!fault.isEmpty())
                    return QStringLiteral("a stored meta chunk lacks its subtree: ") + fault;
            }
        }
    } catch (const Exception& e) {
        return QStringLiteral("after %1 acknowledgements: %2").arg(acks.size()).arg(e.message());
    }
    return QString();
}

TEST(MerkleBufferPowerCut, EveryAcknowledgedChunkSurvivesACutAndNoStoredMetaChunkLacksAChild)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    Cryptography::init();
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("merkleBufferPowerCutWorkload")), QString());
    const PowerCutReplay::Result result = replay.check(checkStore);
    // Every content chunk and every file.
    EXPECT_EQ(result.acknowledged, files * 15 + files);
    EXPECT_GT(result.cuts, files * 4);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
    std::printf("%d trees checked\n", result.cuts);
}

} // namespace

} // namespace MerkleBufferPowerCutTestLocal
