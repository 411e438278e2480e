/*
 * Builds, checks, answers, merges and orders one invitation as this device holds it. The
 * constructors reach the same state from a received record, a pending invitation or a JSON
 * document: the member record, the keys, and the payload decrypted from the member. Answering
 * replaces only the member record, and leaving may also fill in the invitation key; the payload
 * stays as construction decrypted it. toJson and toPendingInvitation give the forms that two of
 * the constructors read back, and neither carries the decrypted payload.
 */
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/DeviceInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Signature.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonValue>

namespace {

// toJson writes these entry names and the JSON constructor looks them up, so changing one cuts the
// reader off from documents already written.
const QString versionKey = QStringLiteral("version");
const QString memberKey = QStringLiteral("member");
const QString realmKeyKey = QStringLiteral("realm_key");
const QString invitationPrivateKeyKey = QStringLiteral("invitationPrivateKey");

// The document version this code writes, and the newest it reads.
constexpr int documentVersion = 1;

// Runs in the initialiser list, before the constructor's checks. A missing or non-string entry
// reaches the decoder as no bytes, and what the decoder throws leaves the constructor.
AccessControlListMember decodeMember(const QJsonObject& json)
{
    quint64 offset = 0;
    return Serialization::For<AccessControlListMember>::decode(fromBase64Url(json.value(memberKey).toString()),
                                                               offset);
}

// Whether the member's invitation public key is the key's, comparing bytes so
// that a malformed key in the member cannot throw.
bool isKeyOf(const AccessControlListMember& member, const PrivateKey& invitationPrivateKey)
{
    return member.invitationPublicKey() == invitationPrivateKey.publicKey();
}

} // namespace

ProjectInvitation::ProjectInvitation(const AccessControlListMember& member, const PeerKey& realmPeerKey,
                                     const PrivateKey& privateKey, std::optional<PrivateKey> invitationPrivateKey)
    : _member(member)
    , _realmPeerKey(realmPeerKey)
    , _privateKey(privateKey)
    , _invitationPrivateKey(std::move(invitationPrivateKey))
{
    _invitation = _member.decryptInvitation(_privateKey, _invitationPrivateKey);
    requireValidRealmKey();
    requireValidMember();
    requireMatchingInvitationKey();
    requireDecrypted();
    requireThisDevice();
}

// A pending record without a realm key gets a default PeerKey here, which requireValidRealmKey
// then refuses, so the initialiser list needs no check of its own.
ProjectInvitation::ProjectInvitation(const PendingInvitation& pending, const PrivateKey& privateKey)
    : _member(pending.member())
    , _realmPeerKey(pending.realmKey().value_or(PeerKey()))
    , _privateKey(privateKey)
    , _invitationPrivateKey(pending.invitationKey())
{
    // These checks run before decrypting, so a bad realm key, member or invitation key is refused
    // under its own text and not as a decryption failure.
    requireValidRealmKey();
    requireValidMember();
    requireMatchingInvitationKey();
    _invitation = _member.decryptInvitation(_privateKey, _invitationPrivateKey);
    requireDecrypted();
    requireThisDevice();
}

ProjectInvitation::ProjectInvitation(const QJsonObject& json, const PrivateKey& privateKey)
    : _member(decodeMember(json))
    , _realmPeerKey(PublicKey::fromBase64(json.value(realmKeyKey).toString()))
    , _privateKey(privateKey)
{
    // Only an absent entry means that the key is unknown; one that is present, even as null, is
    // decoded as a key. This comes before the next two steps, which compare the key and decrypt
    // with it.
    const QJsonValue invitationKeyValue = json.value(invitationPrivateKeyKey);
    if (!invitationKeyValue.isUndefined())
        _invitationPrivateKey = PrivateKey::fromBase64(invitationKeyValue.toString());
    requireMatchingInvitationKey();
    _invitation = _member.decryptInvitation(_privateKey, _invitationPrivateKey);
    requireDecrypted();

    // A version that is absent or not a whole number reads as 0 and passes, as 1 does; 2 is
    // refused.
    const int version = json.value(versionKey).toInt(0);
    if (version > documentVersion)
        throw RuntimeException("Unsupported ProjectInvitation version", {{"version", QString::number(version)}},
                               HERE);
    // Tested before validity, so that an empty member is reported as a decoding failure and not as
    // an invalid member.
    if (_member == _member.empty())
        throw RuntimeException("Failed to decode Acl member", {}, HERE);
    requireValidMember();
    requireThisDevice();
}

void ProjectInvitation::requireValidRealmKey() const
{
    if (!_realmPeerKey.isValid())
        throw RuntimeException("Invalid Realm PeerKey", {}, HERE);
}

void ProjectInvitation::requireValidMember() const
{
    if (!_member.isValid())
        throw RuntimeException("Invalid Acl member", {}, HERE);
}

// Without a known key there is nothing to compare and the check passes; leaveIfNotTerminated can
// still read the key from the payload later.
void ProjectInvitation::requireMatchingInvitationKey() const
{
    if (_invitationPrivateKey && !isKeyOf(_member, *_invitationPrivateKey))
        throw RuntimeException("Invitation key mismatch", {}, HERE);
}

void ProjectInvitation::requireDecrypted() const
{
    if (_invitation == _invitation.empty())
        throw RuntimeException("Failed to decrypt ACL invitation", {}, HERE);
}

// A member without a valid device key names no device and passes; a valid one must equal the
// public half of the key held here.
void ProjectInvitation::requireThisDevice() const
{
    const PublicKey device = _member.deviceKey();
    if (device.isValid() && device != _privateKey.publicKey())
        throw RuntimeException("Invitation is not for this device", {}, HERE);
}

QJsonObject ProjectInvitation::toJson() const
{
    QJsonObject json;
    json.insert(versionKey, documentVersion);
    json.insert(memberKey, toBase64Url(ModelToBix::convert(_member, false)));
    json.insert(realmKeyKey, _realmPeerKey.encodeBase64());
    // The entry is left out rather than written empty, because the JSON constructor takes an entry
    // that is present for a key.
    if (_invitationPrivateKey)
        json.insert(invitationPrivateKeyKey, _invitationPrivateKey->keyBase64());
    return json;
}

PeerKey ProjectInvitation::inviter() const
{
    return _invitation.creatorDeviceKey().toPublicKey();
}

QString ProjectInvitation::projectRole() const
{
    return Enum::toString(_member.role());
}

QString ProjectInvitation::projectName() const
{
    if (_member.role() == AccessControlListRole::Facilitator)
        return QStringLiteral("Facilitator project");
    return _invitation.aclName();
}

QDateTime ProjectInvitation::invitationDateTime() const
{
    // The time is the one in the inviter's signature on the member record, not the time of
    // receipt.
    return _member.inviterSignature().timestamp();
}

PublicKey ProjectInvitation::invitationPublicKey() const
{
    return _member.invitationPublicKey().toPublicKey();
}

bool ProjectInvitation::isAddressedInvitation() const
{
    return _member.target().type() == InvitationTarget::Device;
}

PendingInvitation ProjectInvitation::toPendingInvitation() const
{
    PendingInvitation pending;
    pending.member(_member);
    pending.realmKey(_realmPeerKey);
    if (_invitationPrivateKey)
        pending.invitationKey(*_invitationPrivateKey);
    return pending;
}

// With a known invitation key the member is answered through its raw bytes; otherwise the member
// is given only the device key. _member is assigned after the answering call returns, so a throw
// leaves it as it was.
void ProjectInvitation::accept()
{
    if (_invitationPrivateKey)
        _member = UnencryptedInvitation(_member, _invitationPrivateKey->key().toQByteArray()).accept(_privateKey);
    else
        _member = _member.accept(_privateKey);
}

void ProjectInvitation::reject()
{
    if (_invitationPrivateKey)
        _member = UnencryptedInvitation(_member, _invitationPrivateKey->key().toQByteArray()).reject(_privateKey);
    else
        _member = _member.reject(_privateKey);
}

void ProjectInvitation::leaveIfNotTerminated()
{
    if (_member.isTerminated())
        return;

    // Worked out aside and taken at the end, so that a refusal leaves the
    // invitation as it was.
    ProjectInvitation left = *this;
    // The end signature below is made over the member record, so the rejection has to be in the
    // record first.
    if (left._member.isInvited())
        left.reject();
    // A key found here is kept in the copy, so after a successful leave this invitation holds it
    // and toJson writes it.
    if (!left._invitationPrivateKey) {
        const QByteArray keyBytes = left._member.decryptInvitation(left._privateKey, std::nullopt).privateKey();
        if (keyBytes.isEmpty())
            throw RuntimeException("Can't find and decrypt invitation from given member.", {}, HERE);
        left._invitationPrivateKey = PrivateKey(ByteArray(keyBytes));
    }
    left._member.endSignature(Signature::sign(left._member, *left._invitationPrivateKey));
    *this = left;
}

bool ProjectInvitation::update(const ProjectInvitation& other)
{
    if (*this == other)
        return false;

    if (invitationPublicKey() != other.invitationPublicKey())
        throw RuntimeException("Update: Invitation key mismatch", {}, HERE);
    if (_realmPeerKey != other._realmPeerKey)
        throw RuntimeException("Update: Realm key mismatch", {}, HERE);
    if (_privateKey != other._privateKey)
        throw RuntimeException("Update: Device key mismatch", {}, HERE);
    if (_invitation != other._invitation)
        throw RuntimeException("Update: Invitation mismatch", {}, HERE);
    if (_member.aclUuid() != other._member.aclUuid())
        throw RuntimeException("Update: ACL uuid mismatch", {}, HERE);
    if (_member.invitationPublicKey() != other._member.invitationPublicKey())
        throw RuntimeException("Update: Invitation public key mismatch", {}, HERE);

    // Every refusal comes before the first change.
    bool takeOthersKey = false;
    // If K is the invitation's key: ours K with theirs K or none changes nothing here, ours K with
    // theirs L is refused, ours none with theirs K is taken over after its public key matches, and
    // none on both sides passes through.
    if (_invitationPrivateKey) {
        if (other._invitationPrivateKey && *other._invitationPrivateKey != *_invitationPrivateKey)
            throw RuntimeException("Update: Invitation private key mismatch", {}, HERE);
    } else if (other._invitationPrivateKey) {
        if (other._invitationPrivateKey->publicKey() != invitationPublicKey())
            throw RuntimeException("Other has mismatching invitation private key", {}, HERE);
        takeOthersKey = true;
    }
    // Two equal records need no choice (and fittest would report the call).
    bool changed = false;
    if (_member != other._member) {
        const AccessControlListMember fittest = AccessControl::fittest(_member, other._member);
        if (fittest != _member) {
            _member = fittest;
            changed = true;
        }
    }
    if (takeOthersKey) {
        _invitationPrivateKey = other._invitationPrivateKey;
        changed = true;
    }
    return changed;
}

bool ProjectInvitation::operator==(const ProjectInvitation& other) const
{
    return _member == other._member && _realmPeerKey == other._realmPeerKey
           && _invitationPrivateKey == other._invitationPrivateKey;
}

bool ProjectInvitation::operator<(const ProjectInvitation& other) const
{
    const int byMember = _member.compare(other._member);
    if (byMember != 0)
        return byMember < 0;
    // Testing < in both directions tells equal realm keys from greater ones; only equal ones go on
    // to the invitation key.
    if (_realmPeerKey < other._realmPeerKey)
        return true;
    if (other._realmPeerKey < _realmPeerKey)
        return false;
    // Settles a missing key before the dereference below. With the earlier parts equal, none
    // against K gives true, K against none gives false, and none against none gives false, as a
    // strict ordering needs.
    if (!_invitationPrivateKey || !other._invitationPrivateKey)
        return !_invitationPrivateKey && other._invitationPrivateKey;
    return *_invitationPrivateKey < *other._invitationPrivateKey;
}
