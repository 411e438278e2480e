/*
 * Checks how a Project derives new versions from an existing one, which edits it refuses, and what
 * a join kit holds for a role. The tests load a Project over the fixture's settings, stores and
 * head log and compare what comes back with `_root`. The updateVersion calls return the new
 * version, or null with a log line when refused, and the first test hands that result to merge()
 * before it expects the head to move. rename() moves the head by itself and throws on refusal.
 * Kits are reached two ways: sealed in the access list's extensions, or directly through
 * createJoinKit().
 */
#include "ProjectFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Model/Extension.h"
#include "Pylvan/RecordBytes.h"

#include <gtest/gtest.h>

namespace ProjectEditTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectFixture;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

class ProjectEditTest : public ProjectFixture {
protected:
    // The list of the version with the device invited in the role, and its
    // invitation key.
    std::pair<AccessControl, PrivateKey> invite(const ProjectVersionPtr& version, const PrivateKey& invitee,
                                                AccessControlListRole role)
    {
        // The invitation goes into a copy, so the version keeps its old list and the caller can
        // submit the changed one as an update to it.
        AccessControl acl(version->accessControl());
        const AccessControlListMember member =
            acl.deviceInvitation("owner", "Project", role, invitee.publicKey(), _deviceKey);
        // The invitation carries a private key of its own, encrypted for the invitee. Kits are
        // looked up and opened with this key, not with the invitee's device key.
        return {acl, PrivateKey(ByteArray(member.decryptInvitation(invitee).privateKey()))};
    }

    static QList<QByteArray> entriesOf(const AccessControl& acl)
    {
        QList<QByteArray> entries;
        for (const QByteArray& element : acl.extensions()) {
            // Extensions are raw byte strings that may hold other data too; the prefix marks the
            // sealed kits.
            if (element.startsWith("joinKit:"))
                entries.append(element);
        }
        return entries;
    }
};

TEST_F(ProjectEditTest, NewDetailsMakeOneSignedChildAndEqualDetailsNothing)
{
    const auto project = load();
    {
        LogCapture capture;
        // Passing the version's own details back is refused with null, so an edit without a change
        // makes no empty child.
        EXPECT_FALSE(project->updateVersionInfo(_root, *_root->versionInfo()));
        EXPECT_TRUE(capture.contains(Severity::Error, "ProjectVersionInfo is equal to current version."));
        EXPECT_FALSE(project->updateVersionInfo(nullptr, *_root->versionInfo()));
        EXPECT_TRUE(capture.contains(Severity::Error, "Version is null."));
        // The leading space makes the name invalid. This is logged as a Bug, while equal details
        // and a null version are logged as an Error.
        ProjectVersionInfo badName = *_root->versionInfo();
        badName.name(" bad");
        EXPECT_FALSE(project->updateVersionInfo(_root, badName));
        EXPECT_TRUE(capture.contains(Severity::Bug, "!newProjectInfo.isValid()"));
    }
    // Starting from a copy of the current details leaves the description as the one difference, so
    // the name must come through unchanged.
    ProjectVersionInfo info = *_root->versionInfo();
    info.description("now described");
    const ProjectVersionPtr edited = project->updateVersionInfo(_root, info);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->parentIds(), Set<QByteArray>{_root->versionId()});
    EXPECT_EQ(edited->description(), QString("now described"));
    EXPECT_EQ(edited->name(), _root->name());
    // The description is part of the info object, so its hash changes; the access list was not
    // touched and keeps its hash.
    EXPECT_NE(edited->projectVersionObject().infoHash(), _root->projectVersionObject().infoHash());
    EXPECT_EQ(edited->projectVersionObject().accessControlListObjectHash(),
              _root->projectVersionObject().accessControlListObjectHash());
    EXPECT_EQ(edited->deviceKey(), _deviceKey.publicKey());
    EXPECT_TRUE(edited->isValid());
    project->merge(edited);
    // The child names the root as its parent, so after the merge it replaces the root as head
    // instead of standing beside it.
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>{edited});
}

TEST_F(ProjectEditTest, ANewTreeIsStoredAndTheSameTreeRefused)
{
    const auto project = load();
    LogCapture capture;
    EXPECT_FALSE(project->updateVersionRootDir(_root, _root->root()));
    EXPECT_TRUE(capture.contains(Severity::Error, "Root is equal to current version."));
    // A copied tree is another object with the same content. It passes the first check, which
    // stops the version's own root, and is refused by the later comparison of the details, hence
    // the different message.
    EXPECT_FALSE(project->updateVersionRootDir(_root, _root->root()->copyDir()));
    EXPECT_TRUE(capture.contains(Severity::Error, "ProjectVersionInfo is equal to current version."));
    EXPECT_FALSE(project->updateVersionRootDir(_root, nullptr));
    EXPECT_TRUE(capture.contains(Severity::Bug, "New root is nullptr."));

    const ProjectVersionPtr edited = project->updateVersionRootDir(_root, tree({"/a", "/b"}));
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->root()->entryFromPath("/b"));
    EXPECT_EQ(edited->name(), _root->name());
}

TEST_F(ProjectEditTest, AnInvitationGetsOneSealedKitForItsRole)
{
    const auto project = load();
    const PrivateKey invitee = PrivateKey::random();
    // The list returned here holds the invitation but no kit; updateVersionAccessControl() adds
    // the kit while it builds the new version.
    const auto [acl, invitationKey] = invite(_root, invitee, AccessControlListRole::Observer);
    const ProjectVersionPtr invited = project->updateVersionAccessControl(_root, acl);
    ASSERT_TRUE(invited);
    EXPECT_EQ(invited->projectVersionObject().infoHash(), _root->projectVersionObject().infoHash());
    const QList<QByteArray> entries = entriesOf(invited->accessControl());
    ASSERT_EQ(entries.size(), 1);
    // The kit is found by the invitation's public key. An empty result means that there is none
    // for that key, as at the end of this test.
    const QByteArray found = JoinKit::fromExtensions(invited->accessControl().extensions(), invitationKey.publicKey());
    ASSERT_FALSE(found.isEmpty());
    const JoinKit kit = JoinKit::open(found, invitationKey, invitationKey.publicKey());
    EXPECT_TRUE(kit.isValid());
    EXPECT_EQ(kit.contentKey(), _contentKey.toQByteArray());
    EXPECT_EQ(kit.metadataKey(), _metaKey.toQByteArray());
    EXPECT_EQ(kit.rootVersion(), _root->projectVersionObject());

    // The same list again changes nothing.
    {
        LogCapture capture;
        // `acl` is still the list from before the kit was added, yet it counts as equal to the one
        // in `invited`. Submitting a list twice therefore makes neither a version nor a second
        // kit.
        EXPECT_FALSE(project->updateVersionAccessControl(invited, acl));
        EXPECT_TRUE(capture.contains(Severity::Error, "AccessControl is equal to current version."));
        EXPECT_FALSE(project->updateVersionAccessControl(nullptr, acl));
        EXPECT_TRUE(capture.contains(Severity::Error, "Version is null."));
    }

    // An invitation answered before the list arrives never gets a kit.
    const PrivateKey second = PrivateKey::random();
    AccessControl answered(invited->accessControl());
    const AccessControlListMember member =
        answered.deviceInvitation("owner", "Project", AccessControlListRole::Participant, second.publicKey(), _deviceKey);
    const PrivateKey secondKey(ByteArray(member.decryptInvitation(second).privateKey()));
    // Merging the acceptance first means the project meets this invitation already answered, with
    // nobody left waiting for a kit.
    ASSERT_TRUE(answered.merge(member.accept(second)));
    const ProjectVersionPtr joined = project->updateVersionAccessControl(invited, answered);
    ASSERT_TRUE(joined);
    // The first invitation's kit is carried over with the same bytes, and no entry is added for
    // the second.
    EXPECT_EQ(entriesOf(joined->accessControl()), entries);
    EXPECT_TRUE(JoinKit::fromExtensions(joined->accessControl().extensions(), secondKey.publicKey()).isEmpty());
}

TEST_F(ProjectEditTest, OnlyAnAdministratorRenames)
{
    const PrivateKey outsider = PrivateKey::random();
    // The outsider's device gets a head at the root version, so its project has something to
    // rename. Its key was never invited, which is why rename() throws.
    _headLog.append(DeviceHead::construct(outsider, {_root->versionId()}));
    EXPECT_EQ(thrownMessage([&] { load(outsider)->rename("Other"); }), "Not allowed to change project name");

    const auto project = load();
    int updated = 0;
    // Connected without a receiver object, the lambda runs inside the emit itself, so the count
    // can be checked without an event loop.
    QObject::connect(project.get(), &Project::headUpdated, [&] { ++updated; });
    EXPECT_EQ(thrownMessage([&] { project->rename(" bad"); }), "Can not update because project name is invalid");
    // The current name is accepted silently: no exception, no signal and no new version.
    project->rename(*_root->name());
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>{_root});
    project->rename("Renamed");
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(project->headVersion()->name(), QString("Renamed"));
    // A rename changes the details alone; the child still points to the same tree as its parent.
    EXPECT_EQ(project->headVersion()->rootKey(), _root->rootKey());
    EXPECT_EQ(project->headVersion()->parentIds(), Set<QByteArray>{_root->versionId()});
}

TEST_F(ProjectEditTest, KitsFollowTheRoleAndCarryTheFormat)
{
    // With a head named "Child" above the root, the checks below can tell whether a kit describes
    // the root or the head.
    const ProjectVersionPtr child = storeVersion({_root}, tree({"/a", "/c"}), at("10:00:00.000"), "Child");
    _headLog.append(DeviceHead::construct(_deviceKey, {child->versionId()}));
    const auto project = load();
    // `kit` tells whether the role gets a kit at all, `reads` whether that kit holds the content
    // key and the project details. A Facilitator gets the metadata key without either; the cast
    // value 5 is refused like Uninvited.
    const struct {
        AccessControlListRole role;
        bool kit;
        bool reads;
    } cases[] = {
        {AccessControlListRole::Uninvited, false, false},
        {AccessControlListRole::Facilitator, true, false},
        {AccessControlListRole::Observer, true, true},
        {AccessControlListRole::Participant, true, true},
        {AccessControlListRole::Administrator, true, true},
        {AccessControlListRole(5), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.role));
        // A fresh capture for each role keeps a message logged for an earlier one from satisfying
        // this check.
        LogCapture capture;
        const JoinKit kit = project->createJoinKit(c.role);
        if (!c.kit) {
            EXPECT_EQ(kit, JoinKit());
            EXPECT_TRUE(capture.contains(Severity::Error, "Given role is not a of the project."));
            continue;
        }
        EXPECT_TRUE(kit.isValid());
        EXPECT_EQ(kit.rootVersion(), _root->projectVersionObject());
        EXPECT_EQ(kit.accessControl(), _root->accessControl().serialize());
        EXPECT_EQ(kit.metadataKey(), _metaKey.toQByteArray());
        EXPECT_EQ(!kit.contentKey().isEmpty(), c.reads);
        EXPECT_EQ(kit.versionInfo() != ProjectVersionInfo(), c.reads);
        if (c.reads) {
            // The root's name, although the head is called "Child".
            EXPECT_EQ(kit.versionInfo().name(), "Project");
        }
        ASSERT_EQ(kit.extensions().size(), 1);
        EXPECT_EQ(readRecord<Extension>(*kit.extensions().begin(), true), Extension("DataVersion", "1", 0));
        EXPECT_TRUE(capture.contains(Severity::Warning, "Did not add custom chunking algo to joinkit"));
    }
    // Given a peer key, the role comes from the access list: this device may read content, while
    // an unlisted key gets the empty kit.
    EXPECT_EQ(project->createJoinKit(PeerKey(_deviceKey.publicKey())).contentKey(), _contentKey.toQByteArray());
    EXPECT_EQ(project->createJoinKit(PeerKey(PrivateKey::random().publicKey())), JoinKit());

    // The project is already loaded, so the setting has to be read when the kit is made. The
    // chunker then joins the data version as a second extension.
    ASSERT_TRUE(_settings->set("ContentChunkingAlgorithm", "RollingHash:LargeChunks"));
    const JoinKit kit = project->createJoinKit(AccessControlListRole::Observer);
    EXPECT_EQ(kit.extensions().size(), 2);
    EXPECT_EQ(kit.format().contentChunker.configuration(),
              StreamChunker(QByteArray("RollingHash:LargeChunks")).configuration());
}

} // namespace

} // namespace ProjectEditTestLocal
