// Sixteen remotes list keys, estimate differences and page through a
// version's keys at once on a thread pool, while the main thread serves
// GetValue and the metadata store takes and commits new values. Every
// listing must stay whole and every value read must arrive. Meant for
// ThreadSanitizer as much as for the answers.
#include "SyncServerFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace SyncServerConcurrencyTestLocal {

namespace {

using SyncServerTesting::SyncServerTest;

// One server is put under load from two sides at once. Sixteen pool runs, one per remote, each
// repeat a key listing, a difference estimate and a paged version listing, and return a text
// naming the first fault. The main thread meanwhile fetches values and commits new ones until the
// count of finished runs reaches sixteen. The metadata store and the version are filled before the
// runs start, so that each run has a fixed minimum to check against.
class SyncServerConcurrencyTest : public SyncServerTest {};

TEST_F(SyncServerConcurrencyTest, SixteenRemotesOnThePoolWhileTheMainThreadServesValuesAndCommits)
{
    ProjectDescriptor& project = newProject();
    std::vector<PeerKey> remotes;
    for (int i = 0; i < 16; ++i)
        remotes.push_back(admit(project));
    ContentAddressed::Store metadata = metadataOf(project);
    fill(metadata, 3000, 1);
    // Taken before any concurrent commit: the set is what every listing must at least contain, the
    // list gives the main thread keys by index.
    const Set<QByteArray> initial = keysOf(metadata);
    const List<QByteArray> initialList = metadata.reader().keys();

    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
    Merkle::Store merkle = project.store()->content(true).merkle();
    // The contents are distinct, so each file adds one stored key and the version's listing must
    // come to exactly 1500.
    for (int i = 0; i < 1500; ++i) {
        const QByteArray bytes = SyncServerTesting::syncServerValue(quint32(i), 5);
        const QString name = QStringLiteral("f%1").arg(i);
        ASSERT_TRUE(root->insertEntry("/" + name,
                                      std::make_shared<File>(name, when, quint64(bytes.size()), merkle.put(bytes, StreamChunker(4096, 32768, 1))),
                                      when));
    }
    contentOf(project).writer().commit().waitForFinished();
    const QSharedPointer<Project> loaded = project.project();
    const ProjectVersionPtr version = loaded->updateVersionRootDir(loaded->headVersion(), root);
    ASSERT_TRUE(version);
    loaded->merge(version);

    QThreadPool pool;
    // One thread per remote, so that no run has to wait for another to end.
    pool.setMaxThreadCount(16);
    std::atomic<int> finished{0};
    std::vector<QFuture<QString>> runs;
    const QByteArray estimator = SetDifferenceEstimator().serialize();
    for (const PeerKey& remote : remotes) {
        const QByteArray hash = hashFrom(remote, project);
        runs.push_back(QtConcurrent::run(&pool, [this, remote, hash, &initial, &version, &estimator, &finished] {
            QString fault;
            for (int round = 0; round < 2 && fault.isEmpty(); ++round) {
                Set<QByteArray> listed;
                Key after;
                for (;;) {
                    const Set<Key> page =
                        server->listKeys(remote, ListKeysRequest(hash, after, "metadata")).keySet().keys();
                    if (page.isEmpty())
                        break;
                    // The greatest key of the page becomes the cursor for the next request,
                    // whatever order the set yields its keys in.
                    for (const Key& key : page) {
                        listed.insert(key.key());
                        if (after.key() < key.key())
                            after = key;
                    }
                }
                // A superset is enough, since keys committed during the listing may turn up in it
                // too.
                if (!listed.contains(initial))
                    fault = "a listing missed keys";
                const EstimateDifferenceResult estimate =
                    server->estimateDifference(remote, EstimateDifferenceRequest(hash, estimator, "metadata"));
                // The estimator sent was built without any keys, so the server's filled store must
                // differ from it.
                if (estimate.estimatedDifference() <= 0)
                    fault = "no difference estimated";
                DeltaIteratorResult page =
                    server->deltaIterate(remote, DeltaIterator(hash, version->versionId(), "content", QByteArray(),
                                                               DeltaType::Diff));
                int keys = 0;
                // Continuations name the iterator and leave the version empty. With pages of 1024
                // keys, 1500 come as 1024, then 476, then an empty page that ends the loop. A
                // lister shared between remotes or restarted midway would upset the sum.
                while (!page.keys().isEmpty()) {
                    keys += page.keys().size();
                    page = server->deltaIterate(
                        remote, DeltaIterator(hash, QByteArray(), "content", page.iteratorId(), DeltaType::Full));
                }
                if (keys != 1500)
                    fault = QStringLiteral("a version listing held %1 keys").arg(keys);
            }
            // Counted after a fault as well, otherwise the main thread's loop would not end.
            ++finished;
            return fault;
        }));
    }

    // Meanwhile: values served on this thread, new values committed.
    int served = 0;
    quint32 added = 0;
    while (finished.load() < 16) {
        // The index wraps, so serving can go on past the end of the list for as long as the runs
        // need.
        const QByteArray key = initialList.at(served % initialList.size());
        const QFuture<QByteArray> value =
            server->getValue(remotes.front(), GetValueRequest(project.projectUuid(), 0, key));
        // Events are pumped while waiting, so work queued to this thread can go on; blocking on
        // the future would stop it.
        ASSERT_TRUE(pumpUntil([&] { return value.isFinished(); }));
        ASSERT_FALSE(value.result().isEmpty());
        ++served;
        // Commits come at the 20th, 40th, 60th value and so on, each with a fresh value because
        // added moves on.
        if (served % 20 == 0) {
            metadata.put(SyncServerTesting::syncServerValue(added++, 6), false).waitForFinished();
            metadata.writer().commit().waitForFinished();
        }
    }
    // Asking for the result waits for the run, and a non-empty text shows up in the failure
    // message.
    for (QFuture<QString>& run : runs)
        EXPECT_EQ(run.result(), QString());
    // Guards against runs that finished before the main thread served anything, which would have
    // tested no overlap.
    EXPECT_GT(served, 0);
    // Each remote started two version listings, one per round, but the second replaced the first.
    EXPECT_EQ(server->keyListerCount(), 16);
}

} // namespace

} // namespace SyncServerConcurrencyTestLocal
