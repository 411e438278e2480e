/*
 * Keeps the optional realm key and invitation key of an unanswered invitation as named entries in
 * its extension set. The setters go through addEntry and the getters through entry, which decodes
 * the set anew on each call. accept and reject then choose which key answers the invitation.
 */
#include "Pylvan/Access/PendingInvitation.h"

#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

WEMBA_RECORD_DEFINE(PendingInvitation, "ac05249fdb17f69b6d68f4fab41f7aae")

const QString PendingInvitation::realmKeyName = QStringLiteral("realmKey");
const QString PendingInvitation::invitationKeyName = QStringLiteral("invitationKey");

std::optional<QByteArray> PendingInvitation::entry(const QString& name) const
{
    for (const QByteArray& element : extensions()) {
        const ModelObject record = ModelFromBix::read(Extension::objectInfo(), element, true);
        // Records of another type are passed over, where JoinKit::format refuses them.
        if (record.constData()->typeId() != Extension::Type)
            continue;
        const Extension extension(static_cast<const Extension::Data*>(record.constData().get()));
        if (extension.name() == name)
            return extension.value();
    }
    return std::nullopt;
}

PendingInvitation& PendingInvitation::addEntry(const QString& name, const QByteArray& value)
{
    // The set is copied, extended and written back through the record's setter.
    Set<QByteArray> entries = extensions();
    entries.insert(ModelToBix::convert(Extension(name, value, 0), true));
    return extensions(std::move(entries));
}

std::optional<PeerKey> PendingInvitation::realmKey() const
{
    const std::optional<QByteArray> value = entry(realmKeyName);
    if (!value)
        return std::nullopt;
    // The length is checked only by this constructor, so a wrong-sized value is stored without
    // complaint and throws when read.
    return PeerKey(PublicKey(ByteArray(*value)));
}

PendingInvitation& PendingInvitation::realmKey(const PeerKey& key)
{
    return addEntry(realmKeyName, key.encode());
}

std::optional<PrivateKey> PendingInvitation::invitationKey() const
{
    const std::optional<QByteArray> value = entry(invitationKeyName);
    if (!value)
        return std::nullopt;
    return PrivateKey(ByteArray(*value));
}

PendingInvitation& PendingInvitation::invitationKey(const QByteArray& keyBytes)
{
    return addEntry(invitationKeyName, keyBytes);
}

PendingInvitation& PendingInvitation::invitationKey(const PrivateKey& key)
{
    return addEntry(invitationKeyName, key.key().toQByteArray());
}

AccessControlListMember PendingInvitation::accept(const PrivateKey& devicePrivateKey) const
{
    // A carried key of the wrong size throws here; the device key is tried only when the entry is
    // absent.
    if (const std::optional<PrivateKey> key = invitationKey())
        return replyInvitation(member(), *key, InvitationResponse::Accepted, devicePrivateKey);
    return member().accept(devicePrivateKey);
}

AccessControlListMember PendingInvitation::reject(const PrivateKey& devicePrivateKey) const
{
    if (const std::optional<PrivateKey> key = invitationKey())
        return replyInvitation(member(), *key, InvitationResponse::Rejected, devicePrivateKey);
    return member().reject(devicePrivateKey);
}
