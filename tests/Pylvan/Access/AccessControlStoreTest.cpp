/*
 * Writes lists to a content store and reads them back, and cuts a list down to the records that a
 * given member needs. A stripped list is built by following each chosen record from inviter to
 * inviter up to the creator, and for a kicked record by following its kicker as well. Most lists
 * are put together directly from single records, where the inviter is given by its invitation key.
 * If there is nothing to strip or a chain breaks, the set is empty and the list a null pointer.
 */
#include "Pylvan/Access/AccessControl.h"

#include "AccessControlFixture.h"
#include "Support/LogCapture.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/Object/Store.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

namespace AccessControlStoreTestLocal {

namespace {

using AclFixture::AclTest;
using AclFixture::Invited;
using TestSupport::LogCapture;

using Role = AccessControlListRole;

// Each store is built on the one declared before it. Members are initialised in the order of their
// declaration, so these three lines must not be swapped.
class AclStoreTest : public AclTest {
protected:
    TestSupport::MerkleTreeStore _ecas;
    Merkle::Store _merkle{_ecas.store()};
    Object::Store _objects{_merkle};
};

TEST_F(AclStoreTest, TheStoredObjectIsTheByteFormUnderOneRootKey)
{
    const QByteArray key = created.streamToEcas(_objects.writer());
    ASSERT_EQ(key.size(), 64);
    // Writing the same list twice gives the same key, since the key follows from the content. A
    // different list gets a different key, as checked further down.
    EXPECT_EQ(created.streamToEcas(_objects.writer()), key);
    EXPECT_EQ(_merkle.get(key), created.serialize());
    EXPECT_EQ(AccessControl(_objects.reader().get<AccessControlList>(key)), created);

    // Large lists span several chunks and still read back whole.
    Set<AccessControlListMember> members{root};
    for (int i = 0; i < 40; ++i)
        members.insert(join(rootKey, PrivateKey::random(), Role::Observer, uuid).member);
    const AccessControl large = listOf(uuid, members);
    ASSERT_TRUE(large.isValid());
    // Guards the premise of this part: if 41 records ever fitted into 32768 bytes, the list might
    // no longer be large enough to be split. The key keeps its 64 bytes however long the list is.
    ASSERT_GT(large.serialize().size(), 32768);
    const QByteArray largeKey = large.streamToEcas(_objects.writer());
    ASSERT_EQ(largeKey.size(), 64);
    EXPECT_NE(largeKey, key);
    EXPECT_EQ(_merkle.get(largeKey), large.serialize());
}

// The creator has no inviter to follow, so its chain is the record itself and the invited device
// is left out.
TEST_F(AclTest, TheStrippedListOfTheCreatorIsTheCreator)
{
    const PrivateKey device = PrivateKey::random();
    const AccessControl acl = listOf(uuid, {root, join(rootKey, device, Role::Observer, uuid).member});
    EXPECT_EQ(acl.stripped(root), Set<AccessControlListMember>{root});
    const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(root);
    ASSERT_TRUE(strippedAcl);
    EXPECT_TRUE(strippedAcl->isValid());
    EXPECT_EQ(strippedAcl->uuid(), uuid);
    EXPECT_EQ(strippedAcl->members(), Set<AccessControlListMember>{root});
    EXPECT_TRUE(strippedAcl->extensions().isEmpty());
}

TEST_F(AclTest, AStrippedListHoldsTheInvitationChain)
{
    const Invited admin = join(rootKey, PrivateKey::random(), Role::Administrator, uuid);
    // Using the administrator's invitation key makes it the inviter, which gives a chain of three:
    // observer, admin, root.
    const Invited observer = join(admin.invitationKey, PrivateKey::random(), Role::Observer, uuid);
    const Invited bystander = join(rootKey, PrivateKey::random(), Role::Participant, uuid);
    AccessControl acl = listOf(uuid, {root, admin.member, observer.member, bystander.member});
    acl.setExtensions({"StrippedACL:carried"});
    ASSERT_TRUE(acl.isValid());
    const Set<AccessControlListMember> expected{root, admin.member, observer.member};
    EXPECT_EQ(acl.stripped(observer.member), expected);
    const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(observer.member);
    ASSERT_TRUE(strippedAcl);
    EXPECT_TRUE(strippedAcl->isValid());
    EXPECT_EQ(strippedAcl->members(), expected);
    // The source list carries an extension, but the stripped list starts without any.
    EXPECT_TRUE(strippedAcl->extensions().isEmpty());
    EXPECT_EQ(*AccessControl::deserialize(strippedAcl->serialize()), *strippedAcl);
}

// Two chains meet here. The observer was invited by root directly, while its kicker leads over
// admin to root. Together they cover all four records, so in this case nothing is dropped.
TEST_F(AclTest, AKickedMemberComesWithItsKickersChain)
{
    const Invited admin = join(rootKey, PrivateKey::random(), Role::Administrator, uuid);
    const Invited kicker = join(admin.invitationKey, PrivateKey::random(), Role::Administrator, uuid);
    const Invited observer = join(rootKey, PrivateKey::random(), Role::Observer, uuid);
    const AccessControlListMember kicked = end(observer.member, kicker.invitationKey);
    const AccessControl acl = listOf(uuid, {root, admin.member, kicker.member, kicked});
    ASSERT_TRUE(acl.isValid());
    ASSERT_TRUE(kicked.isKicked());
    const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(kicked);
    ASSERT_TRUE(strippedAcl);
    EXPECT_TRUE(strippedAcl->isValid());
    EXPECT_EQ(strippedAcl->members(), (Set<AccessControlListMember>{root, admin.member, kicker.member, kicked}));
}

// The device has two records with different inviters: one from root, which it ended itself, and a
// later one from admin. Both chains are joined, and only the unrelated participant is missing.
TEST_F(AclTest, AllRecordsOfADeviceAreStripped)
{
    const PrivateKey device = PrivateKey::random();
    const Invited admin = join(rootKey, PrivateKey::random(), Role::Administrator, uuid);
    const Invited first = join(rootKey, device, Role::Observer, uuid);
    const AccessControlListMember left = end(first.member, first.invitationKey);
    const AccessControlListMember later = join(admin.invitationKey, device, Role::Participant, uuid).member;
    const Invited other = join(rootKey, PrivateKey::random(), Role::Participant, uuid);
    const AccessControl acl = listOf(uuid, {root, admin.member, left, later, other.member});
    ASSERT_TRUE(acl.isValid());
    const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(device.publicKey());
    ASSERT_TRUE(strippedAcl);
    EXPECT_TRUE(strippedAcl->isValid());
    EXPECT_EQ(strippedAcl->members(), (Set<AccessControlListMember>{root, admin.member, left, later}));
    // The ended record is kept as history but does not count for the active role, which comes from
    // the later record.
    EXPECT_EQ(strippedAcl->activeRoleForDevice(device.publicKey()), Role::Participant);
}

TEST_F(AclTest, NothingToStripGivesNoList)
{
    EXPECT_EQ(created.toStrippedAcl(Set<AccessControlListMember>()), nullptr);
    EXPECT_EQ(created.toStrippedAcl(PublicKey()), nullptr);
    EXPECT_EQ(created.toStrippedAcl(PrivateKey::random().publicKey()), nullptr);
    // An empty record gives an empty set, just like an unknown one.
    EXPECT_TRUE(created.stripped(AccessControlListMember()).isEmpty());

    LogCapture capture;
    // The record is well formed and invited by the creator, but was never put into this list.
    // stripped works on records the list holds, so it reports the mismatch and returns nothing.
    const AccessControlListMember stranger = join(rootKey, PrivateKey::random(), Role::Observer, uuid).member;
    EXPECT_TRUE(created.stripped(stranger).isEmpty());
    EXPECT_EQ(created.toStrippedAcl(stranger), nullptr);
    EXPECT_TRUE(capture.contains(Severity::Bug, "_accessControlListObject.members().contains(member) == false"));
}

TEST_F(AclTest, AMemberWhoseChainIsBrokenIsNotStripped)
{
    const Invited dangling = join(PrivateKey::random(), PrivateKey::random(), Role::Observer, uuid);
    LogCapture capture;
    const AccessControl acl = listOf(uuid, {root, dangling.member});
    ASSERT_FALSE(acl.isValid());
    // The inviter's key matches no record. The result is empty and not the part of the chain found
    // so far, so no list without a path to the creator is handed out.
    EXPECT_TRUE(acl.stripped(dangling.member).isEmpty());
    EXPECT_TRUE(capture.contains(Severity::Bug, "found.isEmpty()"));
    EXPECT_EQ(acl.toStrippedAcl(dangling.member), nullptr);
}

} // namespace

} // namespace AccessControlStoreTestLocal
