/*
 * Signs and checks one device's set of version ids. Signing and verification both cover the record
 * with an empty Signature in its signature field, so construct sets the ids before signing and
 * isValid blanks the signature before verifying.
 */
#include "Pylvan/Model/DeviceHead.h"

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Util/Utilities.h"

DeviceHead DeviceHead::construct(const PrivateKey& key, const Set<QByteArray>& versionIds)
{
    DeviceHead head;
    head.versionIds(versionIds);
    head.signature(Signature::sign(head, key));
    return head;
}

bool DeviceHead::isValid() const
{
    // One snapshot of the fields, checked and verified as a whole.
    DeviceHead copy(*this);
    const auto fields = static_cast<const DeviceHead&>(copy).data();
    const Signature& headSignature = fields->field<Field_signature>();
    if (headSignature.publicKey().size() != PublicKey::keyBytes)
        return false;
    const Set<QByteArray>& ids = fields->field<Field_versionIds>();
    if (ids.isEmpty() || ids.contains(QByteArray()))
        return false;
    if (headSignature.isEmpty())
        return false;
    // headSignature refers into the record held by fields, so this write must leave that record
    // alone, and fields must live until verify returns.
    copy.signature(Signature());
    return headSignature.verify(copy);
}

QByteArray DeviceHead::deviceId() const
{
    return signature().publicKey();
}

QString DeviceHead::toString() const
{
    QStringList ids;
    for (const QByteArray& id : versionIds().sorted())
        ids << toBase64Url(id).left(PublicKey::tagCharacters);
    return toBase64Url(deviceId()).left(PublicKey::tagCharacters) + QStringLiteral(" -> {") +
           ids.join(QLatin1Char(',')) + QLatin1Char('}');
}
