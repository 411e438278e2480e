// The paged listing of a version's keys: one key lister per remote and
// project, named by a random id, restarted on a wrong id, and purged when
// many are idle.
#include "SyncServerFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Pylvan/Sync/KeyLister.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QThread>

#include <gtest/gtest.h>

namespace SyncServerDeltaIterateTestLocal {

namespace {

using SyncServerTesting::SyncServerTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

class SyncServerDeltaIterateTest : public SyncServerTest {
public:
    // A version of the project, merged into its head, whose tree adds count
    // small files of distinct content: one stored key each.
    ProjectVersionPtr versionWithFiles(ProjectDescriptor& descriptor, int count)
    {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
        Merkle::Store merkle = descriptor.store()->content(true).merkle();
        for (int i = 0; i < count; ++i) {
            const QByteArray bytes = SyncServerTesting::syncServerValue(quint32(i), 77);
            const QByteArray key = merkle.put(bytes, StreamChunker(4096, 32768, 1));
            const QString name = QStringLiteral("f%1").arg(i);
            EXPECT_TRUE(root->insertEntry("/" + name, std::make_shared<File>(name, when, quint64(bytes.size()), key),
                                          when));
        }
        contentOf(descriptor).writer().commit().waitForFinished();
        const QSharedPointer<Project> project = descriptor.project();
        const ProjectVersionPtr version = project->updateVersionRootDir(project->headVersion(), root);
        EXPECT_TRUE(version);
        if (version)
            project->merge(version);
        return version;
    }

    DeltaIteratorResult start(const PeerKey& remote, ProjectDescriptor& descriptor, const QByteArray& versionId)
    {
        return server->deltaIterate(remote, DeltaIterator(hashFrom(remote, descriptor), versionId, "content",
                                                          QByteArray(), DeltaType::Diff));
    }
    DeltaIteratorResult next(const PeerKey& remote, ProjectDescriptor& descriptor, const QByteArray& iteratorId)
    {
        return server->deltaIterate(remote, DeltaIterator(hashFrom(remote, descriptor), QByteArray(), "content",
                                                          iteratorId, DeltaType::Full));
    }
};

TEST_F(SyncServerDeltaIterateTest, PagesOfAVersionsKeysUnderOneIdAndARestartOnAWrongId)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    const ProjectVersionPtr version = versionWithFiles(project, 2500);
    ASSERT_TRUE(version);

    LogCapture startCapture;
    const DeltaIteratorResult first = start(remote, project, version->versionId());
    const QByteArray id = first.iteratorId();
    ASSERT_EQ(id.size(), 16) << qPrintable(startCapture.fullMessages().join("|"));
    QList<int> sizes{first.keys().size()};
    Set<QByteArray> listed = first.keys();
    for (int page = 0; page < 4; ++page) {
        const DeltaIteratorResult result = next(remote, project, id);
        EXPECT_EQ(result.iteratorId(), id);
        sizes.append(result.keys().size());
        listed.unite(result.keys());
    }
    // After the end the lister stays, with its id, and answers empty pages.
    EXPECT_EQ(sizes, (QList<int>{1024, 1024, 452, 0, 0}));
    EXPECT_EQ(listed.size(), 2500);
    for (const QByteArray& key : listed)
        EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(server->keyListerCount(), 1);

    // A wrong id restarts the lister's own version under a new id.
    const DeltaIteratorResult restarted = next(remote, project, QByteArray(16, 'w'));
    ASSERT_EQ(restarted.iteratorId().size(), 16);
    EXPECT_NE(restarted.iteratorId(), id);
    EXPECT_EQ(restarted.keys().size(), 1024);
    EXPECT_TRUE(listed.contains(restarted.keys()));
    // The old id no longer matches either: yet another restart.
    const DeltaIteratorResult again = next(remote, project, id);
    EXPECT_NE(again.iteratorId(), restarted.iteratorId());
    EXPECT_EQ(again.keys().size(), 1024);
    EXPECT_EQ(server->keyListerCount(), 1);
}

TEST_F(SyncServerDeltaIterateTest, FailuresAnswerEmptyAndLeaveTheListerAsItWas)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    const ProjectVersionPtr version = versionWithFiles(project, 1030);
    ASSERT_TRUE(version);

    // A continuation without a listing.
    {
        LogCapture capture;
        EXPECT_EQ(next(remote, project, QByteArray(16, 'n')), DeltaIteratorResult());
        EXPECT_TRUE(capture.contains(Severity::Error, remote.toTag() + " is asking for non-existing iterator"));
    }
    const DeltaIteratorResult first = start(remote, project, version->versionId());
    ASSERT_EQ(first.keys().size(), 1024);

    // An unknown version: logged with the remote's tag, the lister kept.
    {
        LogCapture capture;
        EXPECT_EQ(start(remote, project, QByteArray(32, 'u')), DeltaIteratorResult());
        const QStringList lines = capture.messages().filter("is asking for unknown version");
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines.first(), remote.toTag() + " is asking for unknown version");
        EXPECT_TRUE(capture.fullMessages().filter("request.versionId().size()").size() == 1);
    }
    {
        LogCapture capture;
        EXPECT_EQ(start(remote, project, QByteArray()), DeltaIteratorResult());
        EXPECT_TRUE(capture.contains(Severity::Error, remote.toTag() + " is asking for empty version id"));
    }
    const DeltaIteratorResult second = next(remote, project, first.iteratorId());
    EXPECT_EQ(second.iteratorId(), first.iteratorId());
    EXPECT_EQ(second.keys().size(), 6);

    // Other remotes: a non-member, and a hash this device does not know.
    const PeerKey outsider = stranger();
    const qint64 before = statistic("syncserver.deltaiterate.remote.not.in.project");
    {
        LogCapture capture;
        EXPECT_EQ(start(outsider, project, version->versionId()), DeltaIteratorResult());
        EXPECT_TRUE(capture.contains(Severity::Error, outsider.toTag() + " is not in project"));
    }
    EXPECT_EQ(statistic("syncserver.deltaiterate.remote.not.in.project"), before + 1);
    {
        LogCapture capture;
        EXPECT_EQ(server->deltaIterate(remote, DeltaIterator(QByteArray(32, 'x'), version->versionId(), "content",
                                                             QByteArray(), DeltaType::Diff)),
                  DeltaIteratorResult());
        EXPECT_TRUE(capture.contains(Severity::Warning,
                                     "Received a deltaIterate RPC from remote but the project is unknown to us."));
    }
    EXPECT_EQ(server->keyListerCount(), 1);

    // A second start of the same remote replaces its listing.
    const DeltaIteratorResult replaced = start(remote, project, version->versionId());
    EXPECT_NE(replaced.iteratorId(), first.iteratorId());
    EXPECT_EQ(replaced.keys().size(), 1024);
    EXPECT_EQ(server->keyListerCount(), 1);
    // Another member has a listing of its own.
    const PeerKey other = admit(project);
    EXPECT_EQ(start(other, project, version->versionId()).keys().size(), 1024);
    EXPECT_EQ(server->keyListerCount(), 2);
}

TEST(SyncServerKeyListerTest, AListerWhoseStoreIsGoneThrows)
{
    SynchronizationServer::KeyLister lister(std::weak_ptr<ProjectStore>(), QByteArray(32, 'v'));
    EXPECT_EQ(lister.id().size(), 16);
    EXPECT_EQ(lister.versionId(), QByteArray(32, 'v'));
    EXPECT_EQ(thrownMessage([&] { lister.nextKeys(1024); }), "Can't get a pointer to the ProjectStore");
    // Ids are drawn at random.
    SynchronizationServer::KeyLister other(std::weak_ptr<ProjectStore>(), QByteArray(32, 'v'));
    EXPECT_NE(other.id(), lister.id());
}

TEST(SyncServerKeyListerTest, ThePurgeRunsFromAThousandListersAndDropsThoseIdleOverAThousandSeconds)
{
    const auto listerKey = [](int i) {
        return SynchronizationServer::KeyListerKey(PeerKey(), QByteArray::number(i));
    };
    SynchronizationServer::KeyListers listers;
    for (int i = 0; i < 600; ++i)
        listers.emplace(listerKey(i), SynchronizationServer::KeyLister({}, QByteArray(32, 'v')));
    // Later listers are used after this moment.
    QThread::msleep(20);
    const QDateTime between = QDateTime::currentDateTimeUtc();
    QThread::msleep(20);
    for (int i = 600; i < 999; ++i)
        listers.emplace(listerKey(i), SynchronizationServer::KeyLister({}, QByteArray(32, 'v')));

    // 999: nothing goes, however old.
    EXPECT_EQ(SynchronizationServer::purgeIdleKeyListers(listers, between.addSecs(100000)), 0);
    EXPECT_EQ(listers.size(), 999u);

    listers.emplace(listerKey(999), SynchronizationServer::KeyLister({}, QByteArray(32, 'v')));
    // Exactly 1000 s idle is not more than 1000 s.
    EXPECT_EQ(SynchronizationServer::purgeIdleKeyListers(listers, listers.begin()->second.lastUse().addSecs(1000)), 0);
    // 1000 s after the moment between: only the earlier 600 are idle longer.
    EXPECT_EQ(SynchronizationServer::purgeIdleKeyListers(listers, between.addSecs(1000)), 600);
    EXPECT_EQ(listers.size(), 400u);
    for (const auto& [key, lister] : listers)
        EXPECT_GE(key.second.toInt(), 600);
}

} // namespace

} // namespace SyncServerDeltaIterateTestLocal
