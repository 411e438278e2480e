/*
 * Signs an identity, decides whether one is acceptable, and packs its extensions. sign and valid
 * both work on a copy whose signature field is emptied, so that the same content is signed and
 * verified. The overload of valid that takes a list runs the plain check first, then looks for the
 * signer among the list's members. The phone number methods go through decodedExtensions and
 * setExtensions, which convert between records and stored bytes. Neither setter signs, so sign
 * must come after them.
 */
#include "Pylvan/Identity/Identity.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/EmailAddressParser.h"

#include <QDate>
#include <QTime>

WEMBA_RECORD_DEFINE(Identity, "05a7c47543968c5e27cf091947dfbf23")

const QString Identity::phoneNumberExtension = QStringLiteral("phoneNumber");

namespace {

// Identities signed before this moment (local time) are not accepted.
QDateTime earliestSigningTime()
{
    return QDateTime(QDate(2015, 7, 7), QTime(0, 0), Qt::LocalTime);
}

bool acceptableNameCharacter(QChar character)
{
    // Letters and digits of any script pass, as does printable ASCII. The test sees one UTF-16
    // unit at a time, so characters stored as surrogate pairs are refused, and so are combining
    // marks: a precomposed "é" passes, "e" followed by U+0301 does not.
    const ushort code = character.unicode();
    return character.isLetterOrNumber() || (code >= 0x20 && code <= 0x7e);
}

} // namespace

QByteArray Identity::uuid() const
{
    const QByteArray listUuid = aclUuid();
    if (!listUuid.isEmpty())
        return listUuid;
    // Without a list uuid the result depends on the signer, so signing with another key changes
    // the identity's uuid.
    return signature().publicKey();
}

void Identity::sign(const PrivateKey& key)
{
    Identity unsignedCopy(*this);
    // A signature cannot cover itself; valid empties the field in the same way before it verifies.
    unsignedCopy.signature(Signature());
    signature(Signature::sign(unsignedCopy, key));
}

bool Identity::valid() const
{
    // One snapshot of the fields, so that every check sees the same values.
    Identity copy(*this);
    const Signature ownSignature = copy.signature();
    copy.signature(Signature());
    if (!ownSignature.verify(copy)) {
        LOG_ERROR("Invalid signature for Identity.");
        return false;
    }
    const QString identityName = copy.name();
    if (identityName.isEmpty() || identityName.size() > maximumNameLength) {
        LOG_ERROR("Identity name is not set or is too long.");
        return false;
    }
    // simplified trims the ends and turns each inner run of white space into one space, so "Ann
    // Lee" with two spaces differs from its result and is refused.
    if (identityName != identityName.simplified()) {
        LOG_ERROR("Identity name contains double or unnecessary white spaces.");
        return false;
    }
    for (const QChar character : identityName) {
        if (!acceptableNameCharacter(character)) {
            LOG_ERROR("Invalid character detected for Identity name.");
            return false;
        }
    }
    if (copy.description().size() > maximumDescriptionLength) {
        LOG_ERROR("Identity description is too long.");
        return false;
    }
    const QString address = copy.emailAddress();
    // The address is optional: an empty one skips both tests.
    if (!address.isEmpty()) {
        if (address.size() > maximumEmailAddressLength) {
            LOG_ERROR("Identity email address it too long.");
            return false;
        }
        if (!EmailAddressParser::isValid(address)) {
            LOG_ERROR("Invalid email address for ", address);
            return false;
        }
    }
    if (copy.verifiedEmailAddresses().size() > maximumVerifiedEmailAddresses) {
        LOG_ERROR("Too many verified email addresses for Identity.");
        return false;
    }
    const QDateTime signedAt = ownSignature.timestamp();
    // A signing time exactly at the limit passes; one millisecond earlier does not.
    if (!signedAt.isValid() || signedAt < earliestSigningTime()) {
        LOG_ERROR("Invalid timestamp for Identity.");
        return false;
    }
    return true;
}

bool Identity::valid(const AccessControl& list) const
{
    if (!valid())
        return false;
    const QByteArray listUuid = aclUuid();
    // An identity without a list uuid belongs to no list, even if its signer is an administrator
    // of this one.
    if (listUuid.isEmpty())
        return false;
    if (listUuid != list.uuid()) {
        LOG_ERROR("AccessControl uuid mismatch.");
        return false;
    }
    // valid() verified the signature, so its key has 32 bytes.
    const std::optional<PublicKey> signer = PublicKey::from(signature().publicKey(), std::nothrow);
    if (!signer)
        return false;
    for (const AccessControlListMember& member : list.members()) {
        // One member record must meet all three conditions; an invited administrator who has not
        // accepted does not count.
        if (member.isInvitationAccepted() && member.role() == AccessControlListRole::Administrator
            && member.deviceKey() == *signer)
            return true;
    }
    return false;
}

bool Identity::hasVerifiedEmailAddress(const TrustedServicePublicKeys&) const
{
    return false;
}

void Identity::setExtensions(const Set<Extension>& extensionSet)
{
    Set<QByteArray> encoded;
    // The flag must agree with the one decodedExtensions passes to read, which needs the type
    // identifier at the front.
    for (const Extension& extension : extensionSet)
        encoded.insert(ModelToBix::convert(extension, true));
    extensions(std::move(encoded));
}

Set<Extension> Identity::decodedExtensions() const
{
    Set<Extension> decoded;
    for (const QByteArray& bytes : extensions()) {
        const ModelObject record = ModelFromBix::read(Extension::objectInfo(), bytes, true);
        Extension extension;
        // The type is compared before the cast, because the bytes may hold another kind of record.
        // In that case extension stays empty and is skipped below.
        if (record.constData()->typeId() == Extension::Type)
            extension = Extension(static_cast<const Extension::Data*>(record.constData().get()));
        if (extension.isEmpty()) {
            LOG_BUG("ByteArray is not from type Extension.");
            continue;
        }
        decoded.insert(extension);
    }
    return decoded;
}

QString Identity::phoneNumber() const
{
    // In sorted order, so that every device reads the same one of several.
    for (const Extension& extension : decodedExtensions().sorted()) {
        if (extension.name() != phoneNumberExtension)
            continue;
        const QByteArray value = extension.value();
        // A null value gives a null text, the same answer as for a missing extension.
        if (value.isNull())
            return QString();
        // Given a bare pointer, fromUtf8 stops at the first zero byte, so the bytes "12", 0, "34"
        // read as "12".
        return QString::fromUtf8(value.constData());
    }
    return QString();
}

void Identity::setPhoneNumber(const QString& phoneNumber)
{
    Set<Extension> kept;
    for (const Extension& extension : decodedExtensions()) {
        // Drops every earlier phone number entry, so that exactly one is left after the insert
        // below. An empty number is stored as an entry too and does not remove the extension.
        if (extension.name() != phoneNumberExtension)
            kept.insert(extension);
    }
    kept.insert(Extension(phoneNumberExtension, phoneNumber.toUtf8(), 0));
    setExtensions(kept);
}
