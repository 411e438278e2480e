// Reads arbitrary input as the two carriers of an invitation with its key:
// the first part as the text form of an unencrypted invitation (as a realm
// passes it on), the second as the Bix form of a pending invitation, without
// type identifier (as a realm delivers it) and with it (as older invitation
// files hold it). Reading may only refuse with Exception, reading entries
// only with RuntimeException, answering only with Exception. A text that is
// read writes back to a text that reads to the same record; an answer that
// succeeds is Accepted and holds the invitation key for the answering
// device.
//
// The third part is an invitation document (JSON text, as a peer pushes it
// or an invitation file holds it) read as a ProjectInvitation by a device
// with a fixed key, so that documents of invitations to that device decrypt.
// Texts longer than a document may be are not parsed. Reading, answering and
// leaving may only refuse with Exception; a document that is read names a
// valid member and writes back to a document that reads to the same
// invitation; an answer that succeeds is kept when merged into the
// unanswered copy, and a leave that succeeds ends the membership without a
// kick.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes carriers of real invitations to dir
// and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/Serialization.h"

#include <QDir>
#include <QJsonDocument>

#include <functional>

namespace {

using FuzzSupport::check;

const PrivateKey& answeringDevice()
{
    static const PrivateKey key = PrivateKey::random();
    return key;
}

void checkAnswer(const AccessControlListMember& invited, const std::function<AccessControlListMember()>& answer)
{
    AccessControlListMember accepted;
    try {
        accepted = answer();
    } catch (const Exception&) {
        return;
    }
    check(accepted.isInvitationAccepted(), "an answer that is not Accepted");
    check(accepted.invitationPublicKey() == invited.invitationPublicKey(), "the answer names another member");
    check(accepted.decryptInvitationKey(answeringDevice()).publicKey() == invited.invitationPublicKey().toPublicKey(),
          "the answer does not hold the invitation key");
}

void checkText(const QByteArray& input)
{
    UnencryptedInvitation invitation;
    try {
        invitation = UnencryptedInvitation::fromBase64Encoded(QString::fromLatin1(input));
    } catch (const Exception&) {
        return;
    }
    const QString text = invitation.toBase64Encoded();
    check(!text.contains(QLatin1Char('=')) && !text.contains(QLatin1Char('+')) && !text.contains(QLatin1Char('/')),
          "the text form is not url-safe");
    check(UnencryptedInvitation::fromBase64Encoded(text) == invitation, "the text form does not read back");
    check(invitation.toBase64Encoded() == text, "the text form changed");

    const PendingInvitation pending = invitation.toPendingInvitation();
    check(pending.member() == invitation.accessControlListMember(), "the pending invitation has another member");
    try {
        const std::optional<PrivateKey> key = pending.invitationKey();
        check(key && key->key().toQByteArray() == invitation.unencryptedInvitationKey(),
              "the pending invitation has another key");
    } catch (const RuntimeException&) {
        check(invitation.unencryptedInvitationKey().size() != PrivateKey::secretKeyBytes,
              "a key of the right size was refused");
    }
    checkAnswer(invitation.accessControlListMember(), [&] { return invitation.accept(answeringDevice()); });
}

void checkPending(const PendingInvitation& pending)
{
    try {
        (void)pending.realmKey();
    } catch (const RuntimeException&) {
    }
    try {
        (void)pending.invitationKey();
    } catch (const RuntimeException&) {
    }
    (void)pending.projectUuid();
    checkAnswer(pending.member(), [&] { return pending.accept(answeringDevice()); });
    check(Serialization::For<PendingInvitation>::encode(pending) == ModelToBix::convert(pending, false),
          "two encodings differ");
}

void checkBix(const QByteArray& input)
{
    try {
        quint64 offset = 0;
        const PendingInvitation pending = Serialization::For<PendingInvitation>::decode(input, offset);
        check(offset <= quint64(input.size()), "the decoder read past the end");
        checkPending(pending);
    } catch (const Exception&) {
    }
    const ModelObject record = ModelFromBix::read(PendingInvitation::objectInfo(), input, true);
    if (record.constData()->typeId() == PendingInvitation::Type)
        checkPending(PendingInvitation(static_cast<const PendingInvitation::Data*>(record.constData().get())));
}

// The device that reads invitation documents: the same key in every run, so
// that seeds hold invitations it decrypts.
const PrivateKey& documentDevice()
{
    static const PrivateKey key = FuzzSupport::seededKey('\x51');
    return key;
}

// Answers or leaves a copy; a change that succeeds leaves a valid member.
void checkChange(const ProjectInvitation& invitation, void (ProjectInvitation::*change)(), bool leaving)
{
    ProjectInvitation changed = invitation;
    try {
        (changed.*change)();
    } catch (const Exception&) {
        check(changed == invitation, "a refused change changed the invitation");
        return;
    }
    // Validity is not checked here: a pending member's inviter signature is
    // not verified until it is answered, so a peer's forged member reads and
    // answers, and only the answered member shows the forgery.
    check(changed.projectUuid() == invitation.projectUuid(), "a change moved the invitation to another project");
    check(changed.invitationPublicKey() == invitation.invitationPublicKey(), "a change named another invitation");
    if (leaving) {
        if (invitation.isTerminated())
            check(changed == invitation, "leaving changed an ended membership");
        else
            check(changed.isTerminated() && !changed.isKicked(), "leaving did not end the membership as left");
        return;
    }
    check(changed.isReplied(), "an answer left the invitation unanswered");
    ProjectInvitation merged = invitation;
    try {
        merged.update(changed);
    } catch (const Exception&) {
        check(false, "an answered copy did not merge");
    }
    check(merged.isReplied(), "merging an answered copy lost the answer");
}

void checkDocument(const QByteArray& text)
{
    if (text.size() > ProjectInvitation::maximumDocumentBytes)
        return;
    const QJsonObject json = QJsonDocument::fromJson(text).object();
    std::optional<ProjectInvitation> read;
    try {
        read.emplace(json, documentDevice());
    } catch (const Exception&) {
        return;
    }
    const ProjectInvitation& invitation = *read;
    check(invitation.aclMember().isValid(), "a document with an invalid member was read");
    const QJsonObject written = invitation.toJson();
    try {
        const ProjectInvitation again(written, documentDevice());
        check(again == invitation, "the written document reads to another invitation");
        check(again.toJson() == written, "the written document changed");
    } catch (const Exception&) {
        check(false, "the written document does not read back");
    }
    ProjectInvitation same = invitation;
    check(!same.update(invitation) && same == invitation, "an update with itself changed the invitation");
    check(!(invitation < invitation), "an invitation sorts before itself");
    (void)invitation.projectName();
    (void)invitation.projectRole();
    (void)invitation.toPendingInvitation();
    checkChange(invitation, &ProjectInvitation::accept, false);
    checkChange(invitation, &ProjectInvitation::reject, false);
    checkChange(invitation, &ProjectInvitation::leaveIfNotTerminated, true);
}

void writeSeeds(const QString& directory)
{
    const PrivateKey owner = PrivateKey::random();
    AccessControl acl(owner);
    const UnencryptedInvitation email =
        acl.emailInvitation("owner", "project", AccessControlListRole::Participant, "guest@example.org", owner);
    const AccessControlListMember device = acl.deviceInvitation(
        "owner", "project", AccessControlListRole::Observer, PrivateKey::random().publicKey(), owner);
    PendingInvitation realm = email.toPendingInvitation();
    realm.realmKey(PrivateKey::random().publicKey());
    PendingInvitation bare;
    bare.member(device);

    // Invitations of the document device, known by their invitation key or
    // not, answered or not.
    const PeerKey realmKey = PrivateKey::random().publicKey();
    const UnencryptedInvitation emailToDevice =
        acl.emailInvitation("owner", "project", AccessControlListRole::Administrator, "device@example.org", owner);
    ProjectInvitation keyed(emailToDevice.accessControlListMember(), realmKey, documentDevice(),
                            PrivateKey(ByteArray(emailToDevice.unencryptedInvitationKey())));
    ProjectInvitation addressed(acl.deviceInvitation("owner", "project", AccessControlListRole::Facilitator,
                                                     documentDevice().publicKey(), owner),
                                realmKey, documentDevice(), std::nullopt);
    addressed.accept();
    const auto document = [](const ProjectInvitation& invitation) {
        return QJsonDocument(invitation.toJson()).toJson();
    };

    const auto write = [&](const char* name, const QByteArray& text, const QByteArray& bix,
                           const QByteArray& json) {
        FuzzFiles::writeFile(QDir(directory).filePath(QLatin1String(name)),
                             FuzzFiles::join({text, bix, json}));
    };
    write("email", email.toBase64Encoded().toLatin1(), ModelToBix::convert(realm, false), document(keyed));
    write("device", UnencryptedInvitation(device, QByteArray()).toBase64Encoded().toLatin1(),
          ModelToBix::convert(bare, true), document(addressed));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    (void)answeringDevice();
    (void)documentDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 3);
    checkText(parts.at(0));
    if (parts.size() > 1)
        checkBix(parts.at(1));
    if (parts.size() > 2)
        checkDocument(parts.at(2));
    return 0;
}
