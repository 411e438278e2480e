// Invitations reaching the project database: the first for an unknown
// project makes the project, the next goes to its descriptor; invitations of
// an older release are handed over once at start-up.

#include "DatabaseFixture.h"
#include "Pylvan/Access/AccessControlMemberFixture.h"

#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QFile>
#include <QThread>

#include <thread>

namespace ReceivedInvitationTestLocal {

namespace {

using DatabaseFixture::DatabaseTest;

// The inviting side of the member fixture, inviting the database's device.
struct Inviter : MemberFixture::MemberTest {
    // The base is a test fixture whose TestBody is pure virtual; the empty override lets an
    // Inviter be made as a plain member object.
    void TestBody() override {}
    MemberFixture::Invitation inviteKey(const PrivateKey& device, const QByteArray& uuid) const
    {
        return invite(DeviceInvitation(PublicKeyObject::fromPublicKey(device.publicKey())),
                      AccessControlListRole::Participant, uuid);
    }
};

class ReceivedInvitationTest : public DatabaseTest {
protected:
    // Opens the database but leaves the load to each test, since the migration test must write its
    // old files first. The signal is connected here, so projects made during a load are recorded
    // too.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        open();
        QObject::connect(&database(), &ProjectDatabase::projectStateChange,
                         [this](ProjectDescriptor* descriptor, bool added) { changes.append({descriptor, added}); });
    }

    // Invites afresh on every call, with the same inviter, device and realm. Two calls with one
    // uuid therefore give two invitations to the same project, which the first test relies on.
    ProjectInvitation invitation(const QByteArray& uuid) const
    {
        return ProjectInvitation(inviter.inviteKey(_hub.privateKey(), uuid).member, realm, _hub.privateKey(),
                                 std::nullopt);
    }

    // An invitation file as an older release wrote it: the pending record,
    // sealed to the device key.
    void writeOldInvitation(const QString& name, const PendingInvitation& pending)
    {
        // mkpath also succeeds when the directory is already there, so a test can write several
        // files in turn.
        QDir(dataDir()).mkpath("invitations");
        TestSupport::writeFile(dataDir().filePath("invitations/" + name),
                               _hub.privateKey().encrypt(ModelToBix::convert(pending, true)));
    }

    Inviter inviter;
    const PeerKey realm = PrivateKey::random().publicKey();
    // One entry per signal: the descriptor, not owned here, and whether it was added.
    QList<std::pair<ProjectDescriptor*, bool>> changes;
};

TEST_F(ReceivedInvitationTest, TheFirstInvitationMakesTheProjectAndTheNextGoesToItsDescriptor)
{
    loadAndWait();
    const QByteArray uuid(16, 'a');
    auto first = database().receivedInvitation(invitation(uuid), PrivateKey::random().publicKey());
    // Called on the database's own thread, the work is done before the call returns, so no event
    // loop has to run. Compare the test with a second thread below.
    ASSERT_TRUE(first.isFinished());
    ProjectDescriptor& made = first.result().get();
    EXPECT_EQ(made.projectUuid(), uuid);
    EXPECT_EQ(database().projectDescriptorByUuid(uuid), &made);
    EXPECT_TRUE(QFileInfo(made.path()).isDir());
    // Canonical paths resolve links on both sides, so a temporary directory reached through a link
    // still compares equal.
    EXPECT_EQ(QFileInfo(made.path()).dir().canonicalPath(), projectsDir().canonicalPath());
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0], std::make_pair(&made, true));

    // The same project again, without a sender: the descriptor, no signal.
    auto second = database().receivedInvitation(invitation(uuid), std::nullopt);
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(&second.result().get(), &made);
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(database().projectDescriptors().size(), 1u);

    // Made directly for a known project: refused, nothing made.
    EXPECT_EQ(TestSupport::thrownMessage([&] { database().createProjectFromInvitation(invitation(uuid)); }),
              "Project already exists");
    // Counted on disk as well: a refusal that came after the directory was made would leave two
    // here.
    EXPECT_EQ(projectsDir().entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

TEST_F(ReceivedInvitationTest, AnInvitationFromAnotherThreadIsQueuedToTheDatabasesThread)
{
    loadAndWait();
    const QByteArray uuid(16, 'b');
    const ProjectInvitation invited = invitation(uuid);
    QFuture<std::reference_wrapper<ProjectDescriptor>> future;
    // The thread writes the future and the test reads it only after join, which orders the two
    // accesses without a lock.
    std::thread caller([&] { future = database().receivedInvitation(invited, std::nullopt); });
    caller.join();
    // join blocks without running the event loop, so the queued call is still waiting at this
    // point. Pumping below is what carries it out.
    EXPECT_FALSE(future.isFinished()) << "the database's thread has not run yet";
    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(future.result().get().projectUuid(), uuid);
    ASSERT_EQ(changes.size(), 1);
}

TEST_F(ReceivedInvitationTest, AnInvitationThatDoesNotBuildFailsTheFutureAndRegistersNothing)
{
    loadAndWait();
    // No directory can be made where the projects directory was: a file
    // stands there (which stops root too).
    const QString aside = dataDir().filePath("projects-aside");
    ASSERT_TRUE(QDir().rename(projectsDir().path(), aside));
    TestSupport::writeFile(projectsDir().path(), "not a directory");
    auto future = database().receivedInvitation(invitation(QByteArray(16, 'c')), std::nullopt);
    // A failure on the database's thread also ends the future before the call returns.
    ASSERT_TRUE(future.isFinished());
    EXPECT_FALSE(failure(future).isEmpty());
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(database().projectDescriptorByUuid(QByteArray(16, 'c')), nullptr);
    // The file has to go first: QDir::rename does not replace an existing target.
    ASSERT_TRUE(QFile::remove(projectsDir().path()));
    ASSERT_TRUE(QDir().rename(aside, projectsDir().path()));
    EXPECT_TRUE(projectsDir().entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(ReceivedInvitationTest, OldInvitationsAreHandedOverOnceAndTheirDirectoryIsMoved)
{
    const QByteArray uuid(16, 'd');
    writeOldInvitation("with-realm.PylvanInvitation", invitation(uuid).toPendingInvitation());
    // Only the member is set, so this record names no realm, unlike the one above. It is skipped
    // with a notice and its file stays.
    PendingInvitation withoutRealm;
    withoutRealm.member(inviter.inviteKey(_hub.privateKey(), QByteArray(16, 'e')).member);
    writeOldInvitation("without-realm.PylvanInvitation", withoutRealm);
    TestSupport::writeFile(dataDir().filePath("invitations/damaged.PylvanInvitation"), "not a sealed box");
    TestSupport::writeFile(dataDir().filePath("invitations/other.txt"), "left alone");

    // Must exist before the load, because the migration logs while loading.
    TestSupport::LogCapture capture;
    loadAndWait();

    EXPECT_TRUE(capture.contains(Severity::Notice, "Invitation migrated"));
    EXPECT_TRUE(capture.contains(Severity::Notice, "Skipping migration of old Pylvan 1 invitation."));
    EXPECT_TRUE(capture.contains(Severity::Warning, "Could not migrate PendingInvitation."));
    bool migrationError = false;
    for (const EventLog::Event& event : events)
        migrationError |= DatabaseFixture::descriptions(event).contains("Could not migrate PendingInvitation.");
    EXPECT_TRUE(migrationError);

    EXPECT_FALSE(QFileInfo::exists(dataDir().filePath("invitations")));
    const QDir migrated(dataDir().filePath("invitations-migrated"));
    QStringList left = migrated.entryList(QDir::Files);
    // Sorted so that the comparison does not depend on the order of the directory listing. Of the
    // four files written, only the migrated one is gone.
    left.sort();
    EXPECT_EQ(left, (QStringList{"damaged.PylvanInvitation", "other.txt", "without-realm.PylvanInvitation"}));

    // The invitation with a realm made its project.
    ASSERT_TRUE(pumpUntil([&] { return !changes.isEmpty(); }));
    EXPECT_NE(database().projectDescriptorByUuid(uuid), nullptr);

    // A later start finds nothing left to migrate.
    capture.clear();
    // The capture was cleared just before; otherwise the first start's "Invitation migrated" would
    // still match below.
    close();
    open();
    loadAndWait();
    EXPECT_FALSE(capture.contains(Severity::Notice, "Invitation migrated"));
    // Its invitation file is gone by now, so the project is found from what the first start
    // stored.
    EXPECT_NE(database().projectDescriptorByUuid(uuid), nullptr);
}

} // namespace

} // namespace ReceivedInvitationTestLocal
