/*
 * Signs version records and checks them against the same blanked form. Signing and verifying both
 * go through signedForm, so a change to what it clears would invalidate signatures already made.
 * Versions with several parents follow the opposite rule to the others: they must carry no
 * signature.
 */
#include "Pylvan/Model/ProjectVersionObject.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

namespace {

// The form a version's signature covers: no id and the empty Signature.
ProjectVersionObject signedForm(const ProjectVersionObject& version)
{
    // The fields are cleared on a copy, so the caller's record keeps its id and signature.
    ProjectVersionObject copy(version);
    copy.id(QByteArray());
    copy.signature(Signature());
    return copy;
}

} // namespace

void ProjectVersionObject::sign(const PrivateKey& key)
{
    if (parentIds().size() > 1)
        throw RuntimeException(QStringLiteral("Merge commits cannot be signed."), {}, HERE);
    ProjectVersionObject copy = signedForm(*this);
    const Signature newSignature = Signature::sign(copy, key);
    // The new signature is tried on the copy first, and this record is touched only once it
    // verifies. The copy's empty id makes no difference, because verification clears the id
    // anyway.
    copy.signature(newSignature);
    if (!copy.verifySignature())
        throw RuntimeException(QStringLiteral("Signature verification failed."), {}, HERE);
    signature(newSignature);
}

bool ProjectVersionObject::verifySignature() const
{
    // One snapshot of the fields, so that a concurrent setter cannot mix two states.
    const ProjectVersionObject snapshot(*this);
    const Signature versionSignature = snapshot.signature();
    // Two parents with an empty signature give true, two parents with any signature false; the
    // signature is not verified in either case.
    if (snapshot.parentIds().size() > 1)
        return versionSignature.isEmpty();
    if (versionSignature.isEmpty())
        return false;
    return versionSignature.verify(signedForm(snapshot));
}

bool ProjectVersionObject::isValid() const
{
    // All checks, the signature's included, look at this one copy. The cheap field checks come
    // before the cryptographic one.
    const ProjectVersionObject snapshot(*this);
    if (snapshot.isEmpty()) {
        LOG_ERROR("all empty.");
        return false;
    }
    if (snapshot.id().isEmpty()) {
        LOG_ERROR("id empty.");
        return false;
    }
    if (snapshot.uuid().isEmpty()) {
        LOG_ERROR("uuid empty.");
        return false;
    }
    if (snapshot.infoHash().isEmpty()) {
        LOG_ERROR("infoHash empty.");
        return false;
    }
    if (snapshot.accessControlListObjectHash().isEmpty()) {
        LOG_ERROR("acl hash empty.");
        return false;
    }
    if (!snapshot.verifySignature()) {
        LOG_ERROR("Signature failed.");
        return false;
    }
    return true;
}

QDateTime ProjectVersionObject::timestamp() const
{
    // Fetched once, so that the emptiness test and the time read below concern the same signature.
    const Signature versionSignature = signature();
    if (versionSignature.isEmpty())
        throw RuntimeException(QStringLiteral("This version is not signed."), {}, HERE);
    return versionSignature.timestamp();
}

std::optional<PublicKey> ProjectVersionObject::deviceKey() const
{
    const Signature versionSignature = signature();
    if (versionSignature.isEmpty())
        return std::nullopt;
    return PublicKey::from(versionSignature.publicKey(), std::nothrow);
}
