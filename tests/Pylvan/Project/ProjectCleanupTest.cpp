/*
 * Runs Project::cleanup over a small history with fixed signing times and checks which file
 * contents can still be read afterwards. The fixture commits the versions, puts the head in the
 * head log and only then loads the project. The retention period, the passed time and the run
 * interval decide whether a run is due and what it removes. The stored last_cleaned_at shows
 * whether a run got through, as aborted and blocked runs leave it unset. The last tests cover the
 * stored form of the period and its use from several threads.
 */
#include "ProjectFixture.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <random>

namespace ProjectCleanupTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectFixture;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;
using namespace std::chrono_literals;

// The generator is seeded, so a test can rebuild the expected bytes from the seed instead of
// keeping a copy. Different seeds give the files different content, so removing one can't be
// hidden by another that has the same bytes.
QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (char& byte : bytes)
        byte = char(random());
    return bytes;
}

// A history of two versions: a parent signed at 10:00 with the files "kept"
// and "gone", and the head signed at 11:50 with "kept", untouched since the
// parent, and "fresh".
class ProjectCleanupTest : public ProjectFixture {
protected:
    void SetUp() override
    {
        ProjectFixture::SetUp();
        kept = stored("kept", pattern(50000, 1));
        gone = stored("gone", pattern(50000, 2));
        fresh = stored("fresh", pattern(50000, 3));
        parent = storeVersion({_root}, treeOf({kept, gone}), at("10:00:00.000"));
        head = storeVersion({parent}, treeOf({kept, fresh}), at("11:50:00.000"));
        // The versions are committed and the head is recorded before load(), since the project is
        // built from what is stored.
        ASSERT_TRUE(_store->metadata().commit());
        _headLog.append(DeviceHead::construct(_deviceKey, {head->versionId()}));
        project = load();
    }

    // Runs a cleanup that is not aborted.
    bool clean(const QDateTime& now, std::chrono::minutes interval = 60min)
    {
        return project->cleanup(interval, running.future(), now);
    }

    // The seed is chosen by name and must match SetUp(). Names other than "kept" and "gone" fall
    // to seed 3, so this fits only the three files of the fixture; orphans are checked through
    // read() instead.
    bool holds(const File& file) { return read(file) == pattern(50000, file.name() == "kept" ? 1 : file.name() == "gone" ? 2 : 3); }

    std::shared_ptr<File> kept;
    std::shared_ptr<File> gone;
    std::shared_ptr<File> fresh;
    ProjectVersionPtr parent;
    ProjectVersionPtr head;
    std::unique_ptr<Project> project;
    // No test sets a result here, so the future handed to cleanup() stays unfinished; a finished
    // one means abort.
    Promise<void> running;
};

TEST_F(ProjectCleanupTest, RetentionDropsOnlyWhatNoHeadUsesAndNoRecentVersionAdded)
{
    // 3600 seconds before 12:00 is 11:00: the parent of 10:00 falls outside the period, the head
    // of 11:50 inside it. Only "gone" is then neither in the head nor recently added.
    project->contentRetentionSeconds(3600);
    EXPECT_TRUE(project->cleanupEnabled());
    EXPECT_TRUE(clean(at("12:00:00.000")));
    // "kept" is older than the period, but the head still has it.
    EXPECT_TRUE(holds(*kept));
    EXPECT_TRUE(holds(*fresh));
    EXPECT_TRUE(read(*gone).isEmpty());
    EXPECT_TRUE(_settings->has("last_cleaned_at"));
    // Metadata stays: the old version still loads with its tree.
    EXPECT_TRUE(parent->root()->entryFromPath("/gone"));
}

TEST_F(ProjectCleanupTest, AHeadOlderThanThePeriodKeepsItsFiles)
{
    project->contentRetentionSeconds(3600);
    // The period now begins at 22:00, after both versions, so age alone would drop all three
    // files. Being in the head is what saves two of them.
    EXPECT_TRUE(clean(at("23:00:00.000")));
    EXPECT_TRUE(holds(*kept));
    EXPECT_TRUE(holds(*fresh));
    EXPECT_TRUE(read(*gone).isEmpty());
}

TEST_F(ProjectCleanupTest, APeriodCoveringEveryVersionRemovesNothing)
{
    // A day back from 12:00 takes in the parent too, so "gone" counts as recently added. The run
    // still completes and records its time.
    project->contentRetentionSeconds(86400);
    EXPECT_TRUE(clean(at("12:00:00.000")));
    EXPECT_TRUE(_settings->has("last_cleaned_at"));
    EXPECT_TRUE(holds(*gone));
}

TEST_F(ProjectCleanupTest, NothingToDoOrNothingAllowed)
{
    // No period and no storage peer: nothing to do, nothing written.
    EXPECT_FALSE(project->cleanupEnabled());
    EXPECT_TRUE(clean(at("12:00:00.000")));
    EXPECT_FALSE(_settings->has("last_cleaned_at"));
    EXPECT_TRUE(holds(*gone));

    // A storage peer keeps everything, whatever the period.
    project->contentRetentionSeconds(60);
    project->setLocalPersistentStorageEnabled(true);
    EXPECT_FALSE(project->cleanupEnabled());
    // With nothing to do cleanup() returned true above; here, where it is not allowed, it returns
    // false. Neither case records a time.
    EXPECT_FALSE(clean(at("12:00:00.000")));
    // At 12:00 a period of 60 seconds no longer covers "gone", so it survives because of the
    // storage peer setting alone.
    EXPECT_TRUE(holds(*gone));
    EXPECT_FALSE(_settings->has("last_cleaned_at"));
}

TEST_F(ProjectCleanupTest, OneRunPerInterval)
{
    project->contentRetentionSeconds(3600);
    ASSERT_TRUE(clean(at("12:00:00.000")));
    // No version refers to this file, so a run that takes place removes it. Its content tells a
    // due run from a skipped one.
    const std::shared_ptr<File> orphan = stored("orphan", pattern(50000, 4));
    ASSERT_FALSE(read(*orphan).isEmpty());
    // The later runs are timed from the system clock, not from the 12:00 given above: 59 minutes
    // is still inside the interval of 60, and 61 is past it.
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_FALSE(project->cleanup(60min, running.future(), now.addSecs(59 * 60)));
    EXPECT_FALSE(read(*orphan).isEmpty());
    EXPECT_TRUE(project->cleanup(60min, running.future(), now.addSecs(61 * 60)));
    EXPECT_TRUE(read(*orphan).isEmpty());
}

TEST_F(ProjectCleanupTest, ALastCleanupTimeThatCannotBeUsedMakesTheRunDue)
{
    project->contentRetentionSeconds(3600);
    const QDateTime now = QDateTime::currentDateTime();
    const struct {
        const char* name;
        std::function<void()> store;
    } cases[] = {
        {"not a time", [&] { ASSERT_TRUE(_settings->set("last_cleaned_at", "yesterday-ish")); }},
        {"ahead", [&] { ASSERT_TRUE(_settings->set("last_cleaned_at", now.addDays(3).toString(Qt::ISODate).toLatin1())); }},
        {"unopenable", [&] {
             // This overwrites the file itself instead of going through set(), so the 80 bytes are
             // nothing the settings object wrote.
             QFile file(_projectDir.filePath("last_cleaned_at"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(80, 'x'));
         }},
    };
    // A time three days ahead would, if believed, hold back cleanup until then, and the other two
    // values give no time at all. Each must make the run due.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside store() returns only from the lambda, so the loop goes on after a
        // failure.
        c.store();
        // The orphans have equal content under different names. The turn before removed it, so the
        // assert shows that it was stored anew.
        const std::shared_ptr<File> orphan = stored(c.name, pattern(50000, 5));
        ASSERT_FALSE(read(*orphan).isEmpty());
        EXPECT_TRUE(project->cleanup(60min, running.future(), now));
        EXPECT_TRUE(read(*orphan).isEmpty());
        // Written anew: the next run within the interval is not due.
        const QDateTime written = QDateTime::fromString(QString::fromLatin1(_settings->get("last_cleaned_at")), Qt::ISODate);
        EXPECT_TRUE(written.isValid());
        EXPECT_FALSE(project->cleanup(60min, running.future(), QDateTime::currentDateTime().addSecs(1)));
    }
}

TEST_F(ProjectCleanupTest, AnAbortedOrBlockedRunLeavesEverything)
{
    project->contentRetentionSeconds(3600);
    Promise<void> aborted;
    aborted.setResult();
    EXPECT_FALSE(project->cleanup(60min, aborted.future(), at("12:00:00.000")));
    EXPECT_TRUE(holds(*gone));
    EXPECT_FALSE(_settings->has("last_cleaned_at"));

    {
        ContentAddressed::Store content = _store->content(true).ciphertext();
        // The writer lives to the end of this block and holds the run back. The last call below is
        // due only because neither failed run recorded a time.
        const ContentAddressed::Writer writer = content.writer();
        LogCapture capture;
        EXPECT_FALSE(clean(at("12:00:00.000")));
        EXPECT_TRUE(capture.contains(Severity::Notice, "there is problably still a writer active"));
    }
    EXPECT_TRUE(holds(*gone));
    EXPECT_FALSE(_settings->has("last_cleaned_at"));
    EXPECT_TRUE(clean(at("12:00:00.000")));
}

TEST_F(ProjectCleanupTest, AStoragePeerWithoutAHeadStopsTheRun)
{
    const PrivateKey peer = PrivateKey::random();
    // The peer is admitted through an accepted invitation and a new version, and then declares
    // itself. The assert on hasRemotePersistentStorage() confirms that this was taken up.
    AccessControl acl(head->accessControl());
    const AccessControlListMember invited =
        acl.deviceInvitation("owner", "Project", AccessControlListRole::Facilitator, peer.publicKey(), _deviceKey);
    ASSERT_TRUE(acl.merge(invited.accept(peer)));
    const ProjectVersionPtr admitted = project->updateVersionAccessControl(head, acl);
    ASSERT_TRUE(admitted);
    project->merge(admitted);
    PersistentStoragePeer optIn;
    optIn.projectUuid(_uuid);
    optIn.enabled(1);
    optIn.sign(peer);
    ASSERT_TRUE(_peers.update(optIn));
    ASSERT_TRUE(project->hasRemotePersistentStorage());
    EXPECT_TRUE(project->cleanupEnabled());
    {
        LogCapture capture;
        EXPECT_FALSE(clean(at("12:00:00.000")));
        EXPECT_TRUE(capture.contains(Severity::Error, "Persistent peers have no head, aborting cleanup."));
    }
    EXPECT_TRUE(holds(*gone));
    // The peer holds the parent: only what came after it stays here.
    _headLog.append(DeviceHead::construct(peer, {parent->versionId()}));
    EXPECT_TRUE(clean(at("12:00:00.000")));
    EXPECT_TRUE(holds(*kept));
    EXPECT_TRUE(holds(*fresh));
    EXPECT_TRUE(read(*gone).isEmpty());
}

TEST_F(ProjectCleanupTest, ThePeriodIsStoredAsFourBigEndianBytes)
{
    project->contentRetentionSeconds(3600);
    EXPECT_EQ(_settings->get("contentRetentionSeconds"), QByteArray::fromHex("00000e10"));
    EXPECT_EQ(load()->contentRetentionSeconds(), 3600u);
    // Only the first four bytes count: 0000ffff is 65535 and the trailing aaaa is ignored. Two
    // bytes are too few and make load() throw, although 0e10 alone would read as 3600.
    ASSERT_TRUE(_settings->set("contentRetentionSeconds", QByteArray::fromHex("0000ffffaaaa")));
    EXPECT_EQ(load()->contentRetentionSeconds(), 65535u);
    ASSERT_TRUE(_settings->set("contentRetentionSeconds", QByteArray::fromHex("0e10")));
    EXPECT_EQ(thrownMessage([&] { load(); }), "QByteArray is too small for this type of integer");
}

// The period is written on one thread while others read it and clean.
TEST_F(ProjectCleanupTest, ThePeriodChangesWhileOthersReadIt)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    QList<QThread*> readers;
    for (int i = 0; i < 2; ++i) {
        readers.append(QThread::create([&] {
            while (!stop) {
                const unsigned seconds = project->contentRetentionSeconds();
                // The period starts at 0 and the writer below sets only 1000 to 1199, so a value
                // from 1 to 999 would be one that nobody wrote.
                EXPECT_TRUE(seconds == 0 || seconds >= 1000);
                (void)project->cleanupEnabled();
                ++reads;
            }
        }));
        readers.last()->start();
    }
    QThread* cleaner = QThread::create([&] {
        for (int i = 0; i < 3; ++i)
            (void)project->cleanup(0min, running.future(), at("12:00:00.000"));
    });
    cleaner->start();
    for (unsigned i = 0; i < 200; ++i)
        project->contentRetentionSeconds(1000 + i);
    // The readers are stopped only after the cleaner is done, so they run beside both the writes
    // and the cleanups. Each thread is waited for before it is deleted, as it uses locals of this
    // test.
    cleaner->wait();
    stop = true;
    for (QThread* reader : readers) {
        reader->wait();
        delete reader;
    }
    delete cleaner;
    EXPECT_EQ(project->contentRetentionSeconds(), 1199u);
    EXPECT_GT(reads.load(), 0);
    // The head protects these two whichever period a run saw. What happens to "gone" depends on
    // timing, so it is not checked.
    EXPECT_TRUE(holds(*kept));
    EXPECT_TRUE(holds(*fresh));
}

} // namespace

} // namespace ProjectCleanupTestLocal
