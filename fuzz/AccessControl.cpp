// Reads arbitrary bytes as an access-control list, as join kits, invitation
// replies and stored versions carry it. Reading may only refuse with
// RuntimeException. A list that is read is valid, writes back to the same
// bytes, answers every lookup without throwing, and strips to valid lists.
// Merged into the replica that holds only its creator it gives itself back
// or is refused without a change; merged with that replica it stays as it
// is. Lists that are not valid still check, look up, strip and merge
// without throwing.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes lists of a few members to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Access/AccessControl.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDir>

namespace {

using FuzzSupport::check;

void checkLookups(const AccessControl& acl)
{
    (void)acl.creator();
    (void)acl.activeMemberPublicKeys();
    (void)acl.prettyPrint();
    for (const AccessControlListMember& member : acl.members()) {
        const PublicKey device = member.deviceKey();
        const AccessControlListMember preferred = acl.mostOpportune(device);
        // An invalid list may hold empty records, which a device without a
        // key may prefer.
        check(!acl.isValid() || (!preferred.isEmpty() && preferred.deviceKey() == device),
              "a device without its record");
        const AccessControlListRole role = acl.activeRoleForDevice(device);
        check(acl.maySync(device) == (role >= AccessControlListRole::Facilitator), "sync permission");
        check(!acl.mayChangeFiles(device) || acl.mayReadProject(device), "permissions do not add up");
        check(!acl.mayManageUsers(device) || acl.mayChangeFiles(device), "permissions do not add up");
        check(!acl.mayBeInvited(device) || (acl.isValid() && !acl.maySync(device)), "a member may be invited");
        (void)acl.memberByInvitationPublicKey(PublicKey::from(member.invitationPublicKey().byteArray(), std::nothrow)
                                                  .value_or(PublicKey()));
        const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(member);
        if (acl.isValid()) {
            check(strippedAcl && strippedAcl->isValid(), "a member of a valid list does not strip");
            check(strippedAcl->members().contains(member), "the stripped list lacks the member");
            check(strippedAcl->uuid() == acl.uuid(), "the stripped list has another uuid");
        }
    }
}

void checkMerges(const AccessControl& acl)
{
    const std::unique_ptr<AccessControl> rootOnly = acl.toStrippedAcl(acl.creator());
    check(rootOnly && rootOnly->isValid(), "the creator does not strip");

    AccessControl grown = *rootOnly;
    if (grown.merge(acl)) {
        check(grown == acl && grown.isValid(), "merging into the creator's replica changed the list");
    } else {
        check(grown == *rootOnly, "a refused merge changed the list");
    }
    // A creator that never accepted admits no one, itself included.
    AccessControl whole = acl;
    const bool took = whole.merge(*rootOnly);
    check(whole == acl, "merging its own stripped list changed the list");
    check(took || !acl.creator().isInvitationAccepted(), "a list refused its own creator");
    (void)acl.diff(*rootOnly);
    (void)rootOnly->diff(acl);

    for (const AccessControlListMember& member : acl.members()) {
        AccessControl single = *rootOnly;
        if (single.merge(member))
            check(single.isValid() && single.members().contains(member), "a merged record is missing");
        else
            check(single == *rootOnly, "a refused record changed the list");
    }
}

void checkList(const QByteArray& input)
{
    // Whatever decodes checks without throwing.
    const ModelObject record = ModelFromBix::read(AccessControlList::objectInfo(), input, true);
    if (record.constData()->typeId() == AccessControlList::Type) {
        const AccessControl raw(AccessControlList(static_cast<const AccessControlList::Data*>(record.constData().get())));
        checkLookups(raw);
    }

    std::unique_ptr<AccessControl> acl;
    try {
        acl = AccessControl::deserialize(input);
    } catch (const RuntimeException&) {
        return;
    }
    check(acl->isValid() && acl->list().isValid(), "a list read is not valid");
    const QByteArray written = acl->serialize();
    const std::unique_ptr<AccessControl> again = AccessControl::deserialize(written);
    check(*again == *acl, "round trip changed the list");
    check(again->serialize() == written, "round trip changed the bytes");
    check(!acl->creator().isEmpty(), "a valid list without creator");
    checkMerges(*acl);
}

void writeSeeds(const QString& directory)
{
    const PrivateKey owner = PrivateKey::random();
    AccessControl created(owner);
    const PrivateKey rootKey = *created.myInvitationPrivateKey(owner);
    const auto join = [&](const PrivateKey& inviter, AccessControlListRole role) {
        const PrivateKey device = PrivateKey::random();
        const PrivateKey invitationKey = PrivateKey::random();
        const AccessControlListInvitation invitation("project", "user", PublicKeyObject(),
                                                     invitationKey.key().toQByteArray(), {});
        EncryptedByteArray encrypted;
        encrypted.setValue(ModelToBix::convert(invitation, true), invitationKey,
                           Set<PublicKey>{invitationKey.publicKey(), device.publicKey()});
        AccessControlListMember member;
        member.aclUuid(created.uuid())
            .invitationPublicKey(PublicKeyObject::fromPublicKey(invitationKey.publicKey()))
            .role(role)
            .target(DeviceInvitation(PublicKeyObject::fromPublicKey(device.publicKey())))
            .validUntil(QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC))
            .encryptedInvitation(encrypted);
        member.inviterSignature(Signature::sign(member, inviter));
        return std::make_pair(member.accept(device), invitationKey);
    };
    const auto admin = join(rootKey, AccessControlListRole::Administrator);
    const auto observer = join(admin.second, AccessControlListRole::Observer);
    AccessControlListMember kicked = join(rootKey, AccessControlListRole::Participant).first;
    kicked.endSignature(Signature::sign(kicked, admin.second));
    const AccessControl several(AccessControlList(
        created.uuid(), {created.creator(), admin.first, observer.first, kicked}, {"StrippedACL:seed"}));

    FuzzFiles::writeFile(QDir(directory).filePath("created"), created.serialize());
    FuzzFiles::writeFile(QDir(directory).filePath("several"), several.serialize());
    FuzzFiles::writeFile(QDir(directory).filePath("stripped"), several.toStrippedAcl(kicked)->serialize());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkList(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
