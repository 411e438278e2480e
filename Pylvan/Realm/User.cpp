/*
 * Keeps one user's record in step with the registry. A change goes to the registry first and
 * reaches the fields only when that call returns, so an exception on the way leaves them
 * untouched. The registered flag splits the life of a user: before it is set, the code can be
 * renewed or replaced and invitations can be sealed; afterwards, devices can be added. Device
 * keys, invitations, the user key and device tokens are not cached, so each call asks the registry
 * again.
 */
#include "Pylvan/Realm/User.h"

#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/UserStore.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

namespace Realm {

namespace {

// Takes the location as an argument so that the exception points at the refusing method, not at
// this helper.
[[noreturn]] void refuse(const QString& message, const EventLog::SourceCodeLocation& location)
{
    throw RuntimeException(message, {}, location);
}

} // namespace

User::RegistrationToken::RegistrationToken(const QString& secret, const QDateTime& created, const QDateTime& expires)
    : _secret(secret), _created(created), _expires(expires)
{
}

User::RegistrationToken User::RegistrationToken::makeUserRegistrationToken()
{
    // One reading of the clock serves both times, so they lie exactly validDays apart.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return RegistrationToken(toBase64Url(EntropyPool::randomBytes(16)), now, now.addDays(validDays));
}

// A token without a valid expiry time never expires.
bool User::RegistrationToken::isExpired() const
{
    return _expires.isValid() && _expires < QDateTime::currentDateTimeUtc();
}

void User::RegistrationToken::resetExpiry()
{
    _expires = QDateTime::currentDateTimeUtc().addDays(validDays);
}

// The registry comes as a reference, so there is always one, but is kept as a pointer, which
// leaves the user assignable.
User::User(QString name, QString email, QString company, QString description, RegistrationToken token,
           UserStore& store, EncryptedPrivateKey registrationKey, qint32 id, bool isRegistered, bool isGuest,
           bool isRemoved)
    : _store(&store), _name(std::move(name)), _email(std::move(email)), _company(std::move(company)),
      _description(std::move(description)), _token(std::move(token)), _registrationKey(std::move(registrationKey)),
      _id(id), _isRegistered(isRegistered), _isGuest(isGuest), _isRemoved(isRemoved)
{
}

void User::setName(const QString& name)
{
    _store->updateUser(_id, QStringLiteral("name"), name);
    _name = name;
}

void User::setEmail(const QString& email)
{
    _store->updateUser(_id, QStringLiteral("email"), email);
    _email = email;
}

void User::setCompany(const QString& company)
{
    _store->updateUser(_id, QStringLiteral("company"), company);
    _company = company;
}

void User::setDescription(const QString& description)
{
    _store->updateUser(_id, QStringLiteral("description"), description);
    _description = description;
}

void User::remove()
{
    _store->updateUser(_id, QStringLiteral("removed"), QStringLiteral("1"));
    _isRemoved = true;
}

void User::promote()
{
    _store->updateUser(_id, QStringLiteral("isGuest"), QStringLiteral("0"));
    _isGuest = false;
}

void User::registerUser()
{
    if (_isRegistered)
        refuse(QStringLiteral("User is already registered."), HERE);
    // The registry sees the record while it still says unregistered; the flag follows once the
    // call has returned.
    _store->registerUser(*this);
    _isRegistered = true;
}

void User::resetRegistrationTokenExpiry()
{
    if (_isRegistered)
        refuse(QStringLiteral("User is already registered"), HERE);
    // The registry call takes a whole user, so the new expiry is set on a copy. If the write
    // throws, the copy is dropped and this token keeps its old expiry.
    User renewed(*this);
    renewed._token.resetExpiry();
    _store->updateUserRegistrationTokenExpiry(renewed);
    _token = renewed._token;
}

User::RegistrationToken User::regenerateToken()
{
    if (_isRegistered)
        refuse(QStringLiteral("User is already registered."), HERE);
    RegistrationToken token = RegistrationToken::makeUserRegistrationToken();
    // The private key is sealed under the plain code, so a new code needs a new key pair: the new
    // code could not open the old sealed key.
    EncryptedPrivateKey registrationKey(PrivateKey::random(), token.secret());
    // Counting, dropping the invitations and writing the new token are one
    // transaction of the registry; the record changes once it committed.
    _store->replaceUserRegistrationToken(*this, token, registrationKey);
    // Copies of this user made earlier keep the old token and key; an invitation sealed through
    // one of them would go to the replaced key.
    _token = token;
    _registrationKey = registrationKey;
    return token;
}

void User::invite(const PrivateKey& realmKey, const UnencryptedInvitation& invitation)
{
    if (_isRegistered)
        refuse(QStringLiteral("Cannot invite a registered user."), HERE);
    PendingInvitation pending = invitation.toPendingInvitation();
    // Set before the conversion, so that the realm's key is part of the sealed bytes.
    pending.realmKey(realmKey.publicKey());
    const QByteArray bytes = ModelToBix::convert(pending, false);
    _store->addInvitation(realmKey.encrypt(_registrationKey.publicKey(), bytes), *this);
}

List<QByteArray> User::invites() const
{
    return _store->invitations(*this);
}

Set<DeviceKey> User::peerKeys() const
{
    return _store->deviceKeys(*this);
}

bool User::hasKey(const DeviceKey& deviceKey) const
{
    return peerKeys().contains(deviceKey);
}

// Compares the peer keys one by one, because a look-up in the set would need the whole device key,
// signatures included.
bool User::hasKey(const PeerKey& peerKey) const
{
    for (const DeviceKey& key : peerKeys()) {
        if (key.peerKey() == peerKey)
            return true;
    }
    return false;
}

void User::addDevice(const DeviceKey& deviceKey)
{
    if (!_isRegistered)
        refuse(QStringLiteral("User is not registered."), HERE);
    // Read once, so that the presence check and the signature check use the same key. It must be
    // tested before it is dereferenced below.
    const std::optional<UserKey> key = userKey();
    if (!key)
        refuse(QStringLiteral("UserKey is not present, required to add Device."), HERE);
    if (!deviceKey.verify(key->publicKey()))
        refuse(QStringLiteral("Device key is not signed by the user."), HERE);
    _store->addDeviceKey(*this, deviceKey);
}

void User::addDevice(const PeerKey& peerKey)
{
    if (!_isRegistered)
        refuse(QStringLiteral("User is not registered"), HERE);
    if (userKey())
        refuse(QStringLiteral("UserKey present, cannot add peerKey as device."), HERE);
    // A device key made from a peer key alone carries no user's signature, which is why this way
    // is closed once the user has a user key.
    _store->addDeviceKey(*this, DeviceKey(peerKey));
}

// The way to change signatures already stored, since addDevice() leaves a known peer key as it
// was. The checks are the same as there: registered, user key present, signed by it.
void User::updateDevice(const DeviceKey& deviceKey)
{
    if (!_isRegistered)
        refuse(QStringLiteral("User is not registered."), HERE);
    const std::optional<UserKey> key = userKey();
    if (!key)
        refuse(QStringLiteral("User key is not set."), HERE);
    if (!deviceKey.verify(key->publicKey()))
        refuse(QStringLiteral("Device key is not signed by this user."), HERE);
    _store->updateDeviceKey(*this, deviceKey);
}

std::optional<UserKey> User::userKey() const
{
    return _store->userKey(_id);
}

void User::setUserKey(const UserKey& userKey)
{
    // No field holds the user key, so the next userKey() call, and with it the choice between the
    // two addDevice() overloads, follows what the registry then returns.
    _store->setUserKey(_id, userKey);
}

QStringList User::deviceTokens() const
{
    return _store->deviceTokens(_id);
}

void User::addDeviceToken(const QString& deviceToken)
{
    _store->addDeviceToken(_id, deviceToken);
}

void User::removeDeviceToken(const QString& deviceToken)
{
    _store->removeDeviceToken(_id, deviceToken);
}

} // namespace Realm
