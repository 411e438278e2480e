// The content downloader on its own "Synchronization client" thread while
// the main thread and the pool hand in ciphertext and plaintext batches, add
// remotes, abort jobs and change the limits, the hub answers on the pool, and
// the stores and the merkle buffer finish their writes on theirs. Run
// under ThreadSanitizer too: the entry points touch only the queue, the
// operations on jobs take the table mutex, never both.
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QThread>
#include <QtConcurrent>

#include <memory>
#include <vector>

namespace ContentDownloaderConcurrencyTestLocal {

using DownloadTesting::ScriptedHub;
using TestSupport::failureOf;

namespace {
class ContentDownloaderConcurrencyTest : public DescriptorFixture::DescriptorTest {};
} // namespace

TEST_F(ContentDownloaderConcurrencyTest, callersOnEveryThreadWhileTheDownloaderRunsOnItsOwn)
{
    const std::unique_ptr<ProjectDescriptor> descriptor = create();
    const ProjectStoreType store(descriptor.get(), ProjectStoreType::Metadata);

    // Eight batches of 40 values; each value's key is its content address.
    constexpr int batches = 8;
    QHash<QByteArray, QByteArray> values;
    std::vector<List<QByteArray>> keys(batches);
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < 40; ++i) {
            const QByteArray value = QByteArray::number(b * 1000 + i).repeated(20);
            const QByteArray key = ContentAddressed::keyFor(value);
            values.insert(key, value);
            keys[std::size_t(b)].append(key);
        }
    }
    // Two plaintext batches of 20 chunks of encrypted content each.
    const ProjectStoreType content(descriptor.get(), ProjectStoreType::Content);
    const EncryptedContentAddressed::Encoder encoder = descriptor->store()->merkleBuffer().encoder();
    std::vector<List<QByteArray>> chunkKeys(2);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 20; ++i) {
            const MerkleChunks::Chunk chunk = MerkleChunks::content(encoder, 100 * c + i + 1, 300 + i);
            values.insert(chunk.key.left(32), chunk.ciphertext);
            chunkKeys[std::size_t(c)].append(chunk.key);
        }
    }
    ScriptedHub hub;
    const PeerKey steady(PrivateKey::random().publicKey()), flaky(PrivateKey::random().publicKey());
    hub.serve(steady);
    hub.serve(flaky);
    hub.autoAnswer = [values](const QByteArray& key) { return values.value(key); };

    QThread thread;
    thread.setObjectName("Synchronization client");
    thread.start();
    ContentDownloader* downloader = nullptr;
    // Made and destroyed on its thread, as the synchronization client does.
    auto* anchor = new QObject;
    anchor->moveToThread(&thread);
    QMetaObject::invokeMethod(
        anchor, [&] { downloader = new ContentDownloader(hub); }, Qt::BlockingQueuedConnection);

    // Half the batches come from the pool, half from this thread; the pool
    // also adds remotes, asks and changes limits while they run.
    std::vector<QFuture<void>> jobs(batches);
    std::vector<QFuture<void>> callers;
    std::vector<QFuture<void>> plain(2);
    for (int c = 0; c < 2; ++c)
        callers.push_back(QtConcurrent::run([&, c] {
            plain[std::size_t(c)] = downloader->syncPlaintextBatch(content, chunkKeys[std::size_t(c)], {flaky, steady},
                                                                   QStringLiteral("chunks"));
        }));
    for (int b = 0; b < batches; b += 2) {
        callers.push_back(QtConcurrent::run([&, b] {
            jobs[std::size_t(b)] = downloader->syncCiphertextBatch(store, keys[std::size_t(b)], {flaky, steady},
                                                                   QStringLiteral("batch"));
            downloader->addRemotes(jobs[std::size_t(b)], {steady});
            downloader->setMaxInFlight(ContentDownloader::Download, std::size_t(8 + b));
            (void)downloader->downloadingFrom(jobs[std::size_t(b)]);
            (void)downloader->inFlightCount(ContentDownloader::Download);
            (void)downloader->downloadSpeed();
        }));
    }
    for (int b = 1; b < batches; b += 2)
        jobs[std::size_t(b)] = downloader->syncCiphertextBatch(store, keys[std::size_t(b)], {flaky, steady},
                                                               QStringLiteral("batch"));
    for (QFuture<void>& caller : callers)
        caller.waitForFinished();
    // The flaky peer drops out: its requests fail and the jobs move on.
    hub.setConnected(flaky, false);
    downloader->abort(jobs[1]);
    downloader->abort(jobs[2]);
    downloader->addRemote(jobs[3], steady);

    ASSERT_TRUE(pumpUntil([&] {
        for (const QFuture<void>& job : jobs)
            if (!job.isFinished())
                return false;
        return plain[0].isFinished() && plain[1].isFinished();
    }));
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(failureOf(plain[std::size_t(c)]), QString()) << "chunks " << c;
        for (const QByteArray& key : chunkKeys[std::size_t(c)])
            ASSERT_TRUE(descriptor->store()->merkleBuffer().has(key));
    }
    for (int b = 0; b < batches; ++b) {
        const QString failure = failureOf(jobs[std::size_t(b)]);
        if (b == 1 || b == 2)
            EXPECT_TRUE(failure.isEmpty() || failure == "Aborted") << failure.toStdString();
        else
            EXPECT_EQ(failure, QString()) << "batch " << b;
    }
    // What the batches that succeeded stored is in the store.
    ContentAddressed::Store stored = descriptor->store()->metadata().ciphertext();
    for (int b : {0, 3, 4, 5, 6, 7})
        for (const QByteArray& key : keys[std::size_t(b)])
            ASSERT_EQ(stored.get(key).result(), values.value(key));

    QMetaObject::invokeMethod(
        anchor, [&] { delete downloader; }, Qt::BlockingQueuedConnection);
    anchor->deleteLater();
    thread.quit();
    thread.wait();
    drainEvents();
}

} // namespace ContentDownloaderConcurrencyTestLocal
