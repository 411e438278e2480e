/*
 * Checks how a version is judged against the access control list it carries. The fixture sets up a
 * project with an administrator, a participant and an observer, and stores versions as complete
 * records: tree, info, list, parents and, except for merges, a signature. Each test stores edits
 * or a merge on top of the common root version and looks at the result of isValid() and at the
 * errors it logs.
 */
#include "ProjectVersionFixture.h"
#include "Pylvan/Access/AccessControlListRole.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace VersionValidityTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;
using ProjectStoreFixture::signatureAt;
using TestSupport::LogCapture;

// A project of the device (Administrator) with a Participant and an Observer,
// and versions of it signed by any of them.
class VersionValidityTest : public ProjectVersionTest {
protected:
    const PrivateKey _participant = PrivateKey::random();
    const PrivateKey _observer = PrivateKey::random();
    ProjectVersionPtr _root;

    void SetUp() override
    {
        // The base fixture comes first. Both members must be in the list before the root version
        // is stored, because its record refers to the list as it is at that moment.
        ProjectVersionTest::SetUp();
        admit(_acl, _participant, AccessControlListRole::Participant);
        admit(_acl, _observer, AccessControlListRole::Observer);
        _root = store({}, tree({"/a"}), "Project", _deviceKey, _acl);
    }

    // Adds a device in two steps: the device key invites it with the role, and the device accepts
    // with its own key. The accepted member is then merged into the list, which is changed in
    // place.
    void admit(AccessControl& list, const PrivateKey& device, AccessControlListRole role)
    {
        const AccessControlListMember invited =
            list.deviceInvitation("inviting user", "project", role, device.publicKey(), _deviceKey);
        ASSERT_TRUE(list.merge(invited.accept(device)));
    }

    // A version with the list, signed by the author unless it is a merge.
    ProjectVersionPtr store(const QList<ProjectVersionPtr>& parents, const DirPtr& root, const QString& name,
                            const PrivateKey& author, const AccessControl& list, const QString& signedAt = "10:00:00.000")
    {
        // Stored from the inside out: the directory tree gives the root key for the info, and the
        // encrypted info gives the hash for the record.
        const ProjectVersionInfo info(name, "", QByteArray(), _store->storeDirEntry(*root));
        ProjectVersionObject record;
        record.uuid(_uuid);
        record.infoHash(_store->metadata().plaintext()->put(ProjectStore::encryptVersionInfo(_contentKey, info), false));
        record.accessControlListObjectHash(list.streamToEcas(_store->metadata().object().writer()));
        Set<QByteArray> parentIds;
        for (const ProjectVersionPtr& parent : parents)
            parentIds.insert(parent->versionId());
        record.parentIds(parentIds);
        // The signature covers the other fields, so it is made only after they are all set. With
        // two or more parents the author is ignored.
        if (parents.size() < 2)
            record.signature(signatureAt(record, author, at(signedAt)));
        // The version is loaded by the id it was stored under, so the tests judge what was read
        // from the store.
        return _store->getVersionById(_store->metadata().object().put(record));
    }
};

TEST_F(VersionValidityTest, AnEditIsJudgedByItsAuthorsRoleInItsOwnList)
{
    // Each edit is compared with the root version, which has the file "/a" and the name "Project".
    // An empty error means that the edit is valid.
    const struct {
        const char* what;
        const PrivateKey& author;
        QStringList files;
        QString name;
        QString error;
    } cases[] = {
        {"participant edits files", _participant, {"/a", "/b"}, "Project", ""},
        {"observer edits files", _observer, {"/a", "/b"}, "Project",
         "Root key is changed but the author device key is not allowed."},
        {"participant renames", _participant, {"/a"}, "Renamed",
         "Project name or description is changed but the author device key is not allowed."},
        {"administrator renames", _deviceKey, {"/a"}, "Renamed", ""},
        {"observer changes nothing", _observer, {"/a"}, "Project", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        const ProjectVersionPtr edit = store({_root}, tree(c.files), c.name, c.author, _acl);
        // This call logs the error that is searched for below.
        EXPECT_EQ(edit->isValid(), c.error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(capture.contains(Severity::Error, c.error)) << capture.messages().join("\n").toStdString();
        }
    }
}

TEST_F(VersionValidityTest, AMergeMayNotAddAMemberItsParentsLack)
{
    const ProjectVersionPtr a = store({_root}, tree({"/a", "/b"}), "Project", _deviceKey, _acl, "10:00:00.000");
    const ProjectVersionPtr b = store({_root}, tree({"/a", "/c"}), "Project", _participant, _acl, "10:00:01.000");
    // The new member goes into a copy, so both parents and the fixture keep the narrower list.
    AccessControl widened(_acl);
    admit(widened, PrivateKey::random(), AccessControlListRole::Participant);
    // The files are a proper union of both sides, so the list is the only thing wrong with this
    // merge.
    const ProjectVersionPtr merge = store({a, b}, tree({"/a", "/b", "/c"}), "Project", _deviceKey, widened);
    {
        LogCapture capture;
        EXPECT_FALSE(merge->isValid());
        EXPECT_TRUE(capture.contains(
            Severity::Error,
            "Merge of the parent access control lists do not end up as the project version access control list."));
    }
    // The second call gives the same answer without logging again, so the result of the first one
    // was remembered.
    LogCapture capture;
    EXPECT_FALSE(merge->isValid());
    EXPECT_TRUE(capture.events().isEmpty());
}

} // namespace

} // namespace VersionValidityTestLocal
