// Runs for three peers of one project on a "Synchronization client" thread
// while the project's metadata store takes new values and commits on the
// pool, so that the estimator a run sends is rebuilt under it. Meant for
// ThreadSanitizer; under the other sanitizers it checks that every run ends
// well and the store holds every peer's keys.
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QtConcurrent>

#include <atomic>
#include <memory>
#include <vector>

namespace ProjectMetaDownloaderConcurrencyTestLocal {

using DownloadTesting::PeerServer;
using DownloadTesting::ScriptedHub;
using TestSupport::failureOf;

namespace {

// The bytes depend only on the two numbers, so the checks at the end can rebuild a value and look
// up its key without keeping a list. For example, valueOf(9, 0) is "peer 9 value 0".
QByteArray valueOf(int peer, int index)
{
    return QByteArray("peer ") + QByteArray::number(peer) + " value " + QByteArray::number(index);
}

class ProjectMetaDownloaderConcurrencyTest : public DescriptorFixture::DescriptorTest {};

} // namespace

TEST_F(ProjectMetaDownloaderConcurrencyTest, threePeersReconcileOnTheSyncThreadWhileTheStoreCommits)
{
    ScriptedHub hub;
    const std::unique_ptr<ProjectDescriptor> descriptor = create();
    ContentAddressed::Store local = descriptor->store()->metadata().ciphertext();
    std::vector<PeerKey> peers;
    std::vector<std::shared_ptr<PeerServer>> servers;
    for (int p = 0; p < 3; ++p) {
        peers.emplace_back(PrivateKey::random().publicKey());
        servers.push_back(
            std::make_shared<PeerServer>(peers.back(), descriptor->projectUuid(), DownloadTesting::memoryCas()));
        // Half listed, half through the filter.
        if (p == 2)
            servers.back()->filterOverride = QByteArray();
        // These 300 values are unique to the peer. The 50 added below under number 9 are the same
        // for all three, so each server holds 350 values and the union is 950.
        for (int i = 0; i < 300; ++i)
            servers.back()->store().put(valueOf(p, i), false).waitForFinished();
        for (int i = 0; i < 50; ++i)
            servers.back()->store().put(valueOf(9, i), false).waitForFinished();
        // Waiting here means the hub starts serving a peer only after its values are committed.
        servers.back()->store().writer().commit().waitForFinished();
        hub.serveFrom(peers.back(), servers.back());
    }

    QThread syncThread;
    syncThread.setObjectName(QStringLiteral("Synchronization client"));
    auto contentDownloader = new ContentDownloader(hub);
    auto meta = new ProjectMetaDownloader(hub, *contentDownloader, *descriptor);
    // Both objects must be moved from the thread they currently live on, which is why this happens
    // here and not inside the new thread.
    contentDownloader->moveToThread(&syncThread);
    meta->moveToThread(&syncThread);
    syncThread.start();

    std::atomic<bool> stop{false};
    QFuture<int> committer = QtConcurrent::run([&] {
        int rounds = 0;
        for (; !stop; ++rounds) {
            // The round number makes each value new, so every commit has a change to write.
            local.put(QByteArray("local ") + QByteArray::number(rounds), false).waitForFinished();
            local.writer().commit().waitForFinished();
        }
        return rounds;
    });

    std::vector<QFuture<void>> runs;
    // The blocking call starts the runs on the sync thread and returns only once the vector is
    // filled, so this thread can then read it without a lock.
    QMetaObject::invokeMethod(
        meta,
        [&] {
            for (const PeerKey& peer : peers)
                runs.push_back(meta->download(peer));
        },
        Qt::BlockingQueuedConnection);
    const bool ended = pumpUntil(
        [&] {
            for (const QFuture<void>& run : runs)
                if (!run.isFinished())
                    return false;
            return true;
        },
        120000);
    // Must come before result(), which waits for a loop that ends only when it sees this flag.
    stop = true;
    EXPECT_GT(committer.result(), 0);
    // A finished run is removed on a later turn of the thread's loop.
    std::size_t left = 1;
    // The number of tries is bounded, so a run that is never removed fails the check on left below
    // instead of hanging the test.
    for (int tries = 0; left != 0 && tries < 1000; ++tries) {
        QMetaObject::invokeMethod(
            meta, [&] { left = meta->runCount(); }, Qt::BlockingQueuedConnection);
        if (left != 0)
            QThread::msleep(5);
    }
    // The objects are deleted on their own thread while its loop still runs, since a blocking call
    // after quit() would never return. The downloader holding a reference to the other goes first.
    QMetaObject::invokeMethod(
        meta,
        [&] {
            delete meta;
            delete contentDownloader;
        },
        Qt::BlockingQueuedConnection);
    syncThread.quit();
    syncThread.wait();
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();

    // A failed ASSERT returns from the test at once, so it comes after the teardown; earlier, it
    // would destroy a running QThread.
    ASSERT_TRUE(ended);
    EXPECT_EQ(left, 0u);
    for (std::size_t p = 0; p < runs.size(); ++p)
        EXPECT_EQ(failureOf(runs[p]), QString()) << "peer " << p;
    // Steps of 37 sample nine values per peer, from 0 to 296.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 300; i += 37)
            EXPECT_TRUE(local.has(ContentAddressed::keyFor(valueOf(p, i))).result()) << p << " " << i;
    EXPECT_TRUE(local.has(ContentAddressed::keyFor(valueOf(9, 0))).result());
}

} // namespace ProjectMetaDownloaderConcurrencyTestLocal
