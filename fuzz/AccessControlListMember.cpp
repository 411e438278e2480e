// Reads arbitrary bytes as an access-control list member, as peers send it
// (with type identifier, and without), and runs every check a list runs on
// its members. None may throw; invitedBy and opening the invitation may throw
// RuntimeException only. Whatever is read must write back to bytes that read
// again as an equal member with the same validity, and a valid member must
// hold what validity promises.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes members in every state to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Access/AccessControlListInvitation.h"
#include "Pylvan/Access/AccessControlListMember.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDir>

#include <sodium.h>

#include <algorithm>
#include <iterator>

namespace {

using FuzzSupport::check;

// The same device key in every run, so that an input the fuzzer built
// around it reproduces.
const PrivateKey& deviceKey()
{
    static const PrivateKey key = [] {
        unsigned char seed[crypto_sign_SEEDBYTES];
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
        std::fill(std::begin(seed), std::end(seed), 0x42);
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
        return PrivateKey(ByteArray(secretKey, crypto_sign_SECRETKEYBYTES));
    }();
    return key;
}

AccessControlListMember read(const QByteArray& bytes, bool withTypeIdentifier)
{
    const ModelObject record = ModelFromBix::read(AccessControlListMember::objectInfo(), bytes, withTypeIdentifier);
    if (record.constData()->typeId() != AccessControlListMember::Type)
        return AccessControlListMember();
    return AccessControlListMember(static_cast<const AccessControlListMember::Data*>(record.constData().get()));
}

void checkMember(const QByteArray& input, bool withTypeIdentifier)
{
    const AccessControlListMember member = read(input, withTypeIdentifier);
    const bool valid = member.isValid();
    const PublicKey device = member.deviceKey();
    const QByteArray uuid = member.generateAclUuid();
    check(uuid.isEmpty() || uuid.size() == AccessControlListMember::aclUuidBytes, "uuid of a wrong size");
    check(!member.isKicked() || member.isTerminated(), "kicked but not terminated");
    (void)member.target().type();

    const QByteArray written = ModelToBix::convert(member, withTypeIdentifier);
    const AccessControlListMember again = read(written, withTypeIdentifier);
    check(again == member, "round trip changed the member");
    check(ModelToBix::convert(again, withTypeIdentifier) == written, "round trip changed the bytes");
    check(again.isValid() == valid, "round trip changed the validity");

    if (valid) {
        check(member.aclUuid().size() == AccessControlListMember::aclUuidBytes, "valid member with a bad uuid");
        check(member.role() >= AccessControlListRole::Facilitator &&
                  member.role() <= AccessControlListRole::Administrator,
              "valid member with a bad role");
        const InvitationTarget target = member.target();
        check(target.type() == InvitationTarget::Device || target.type() == InvitationTarget::Weak,
              "valid member with an unsupported target");
        if (target.type() == InvitationTarget::Device)
            check(DeviceInvitation(target).devicePublicKey() == device, "device key is not the invited device");
        if (member.isInvitationAccepted()) {
            check(device.isValid(), "accepted member without a device");
            check(uuid.size() == AccessControlListMember::aclUuidBytes, "accepted member without a uuid");
        }
    }

    try {
        (void)member.invitedBy();
    } catch (const RuntimeException&) {
    }
    try {
        (void)member.decryptInvitation(deviceKey());
    } catch (const RuntimeException&) {
    }
    // The fuzzer may learn the device's public key from the comparisons and
    // make it the invitation key: then the answer must succeed, and be
    // valid unless the member carried extensions, names another device, or
    // has an inviter signature that does not verify (which a pending member
    // may have: it is checked once the member is answered).
    for (InvitationResponse response : {InvitationResponse::Accepted, InvitationResponse::Rejected}) {
        try {
            const AccessControlListMember answered = replyInvitation(member, deviceKey(), response, deviceKey());
            check(valid && member.isInvited() && !member.isTerminated(), "answered a member that is not pending");
            check(member.invitationPublicKey() == deviceKey().publicKey(), "answered with another key");
            const bool otherDevice = member.target().type() == InvitationTarget::Device &&
                                     !(DeviceInvitation(member.target()).devicePublicKey() == deviceKey().publicKey());
            AccessControlListMember inviterLayer = member;
            inviterLayer.inviterSignature(Signature()).encryptedInvitationKey(QByteArray()).extensions({})
                .responseDeviceSignature(Signature())
                .responseInvitationSignature(Signature()).endSignature(Signature());
            if (member.extensions().isEmpty() && !(otherDevice && response == InvitationResponse::Accepted) &&
                member.inviterSignature().verify(inviterLayer))
                check(answered.isValid(), "the answer is not valid");
        } catch (const RuntimeException&) {
        }
    }
}

void writeSeed(const QString& directory, const QString& name, const AccessControlListMember& member)
{
    FuzzFiles::writeFile(QDir(directory).filePath(name), ModelToBix::convert(member, true));
}

void writeSeeds(const QString& directory)
{
    const PrivateKey inviterDevice = PrivateKey::random();
    const PrivateKey inviterKey = PrivateKey::random();
    const PrivateKey invited = PrivateKey::random();
    const auto invite = [&](const InvitationTarget& target, const PrivateKey& invitationKey) {
        const AccessControlListInvitation invitation("project", "user",
                                                     PublicKeyObject::fromPublicKey(inviterDevice.publicKey()),
                                                     invitationKey.key().toQByteArray(), {});
        Set<PublicKey> readers{inviterDevice.publicKey(), invitationKey.publicKey()};
        if (target.type() == InvitationTarget::Device)
            readers.insert(invited.publicKey());
        EncryptedByteArray encrypted;
        encrypted.setValue(ModelToBix::convert(invitation, true), invitationKey, readers);
        AccessControlListMember member;
        member.aclUuid(QByteArray(16, 'u'))
            .invitationPublicKey(PublicKeyObject::fromPublicKey(invitationKey.publicKey()))
            .role(AccessControlListRole::Participant)
            .target(target)
            .validUntil(QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC))
            .encryptedInvitation(encrypted);
        member.inviterSignature(Signature::sign(member, inviterKey));
        return member;
    };
    const PrivateKey deviceInvitationKey = PrivateKey::random();
    const AccessControlListMember pending =
        invite(DeviceInvitation(PublicKeyObject::fromPublicKey(invited.publicKey())), deviceInvitationKey);
    const PrivateKey weakInvitationKey = PrivateKey::random();
    const AccessControlListMember weak = invite(WeakInvitation("someone@example.org"), weakInvitationKey);
    const AccessControlListMember accepted = pending.accept(invited);
    const AccessControlListMember rejected =
        replyInvitation(weak, weakInvitationKey, InvitationResponse::Rejected, invited);
    AccessControlListMember kicked = accepted;
    kicked.endSignature(Signature::sign(accepted, inviterKey));

    writeSeed(directory, QStringLiteral("pending"), pending);
    writeSeed(directory, QStringLiteral("weak"), weak);
    writeSeed(directory, QStringLiteral("accepted"), accepted);
    writeSeed(directory, QStringLiteral("rejected"), rejected);
    writeSeed(directory, QStringLiteral("kicked"), kicked);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    (void)deviceKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    checkMember(input, true);
    checkMember(input, false);
    return 0;
}
