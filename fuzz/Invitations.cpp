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
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes carriers of real invitations to dir
// and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/Serialization.h"

#include <QDir>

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

    const auto write = [&](const char* name, const QByteArray& text, const QByteArray& bix) {
        FuzzFiles::writeFile(QDir(directory).filePath(QLatin1String(name)),
                             FuzzFiles::join({text, bix}));
    };
    write("email", email.toBase64Encoded().toLatin1(), ModelToBix::convert(realm, false));
    write("device", UnencryptedInvitation(device, QByteArray()).toBase64Encoded().toLatin1(),
          ModelToBix::convert(bare, true));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    (void)answeringDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 2);
    checkText(parts.at(0));
    if (parts.size() > 1)
        checkBix(parts.at(1));
    return 0;
}
