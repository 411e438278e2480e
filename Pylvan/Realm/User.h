#pragma once

#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/UserKey.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class UnencryptedInvitation;

namespace Realm {

class UserStore;

// One user of a realm server's user registry (UserStore), in memory, with a
// handle on the registry. Every change is written to the registry first and
// made in memory only once the write succeeded, so a failed write leaves the
// record as it was. What hangs off a user (device keys, sealed invitations,
// user key, device tokens) is read from the registry on every call.
//
// Each user has a registration key pair of its own, stored only sealed under
// the registration code (an EncryptedPrivateKey). Project invitations for a
// user who has not registered are sealed to its public key, so only the
// holder of the code opens them.
//
// A copyable value; copies share the registry, not their fields. The user
// takes no lock itself: the registry serialises its queries. The registry
// must outlive every copy.
class User {
public:
    // The registration code of a user: valid for 10 days from its making,
    // renewable until the user registers. A new token's secret is the plain
    // code (base64url of 16 random bytes, 22 characters); a token read back
    // from the registry holds the code's digest instead.
    class RegistrationToken {
    public:
        RegistrationToken() = default;
        RegistrationToken(const QString& secret, const QDateTime& created, const QDateTime& expires);

        // A fresh code, made now (UTC), expiring 10 days later at the same
        // time of day.
        static RegistrationToken makeUserRegistrationToken();

        // True when expires is a valid time strictly earlier than now.
        bool isExpired() const;
        // Expires 10 days from now; created and secret stay.
        void resetExpiry();

        const QString& secret() const { return _secret; }
        const QDateTime& created() const { return _created; }
        const QDateTime& expires() const { return _expires; }

        static constexpr int validDays = 10;

    private:
        QString _secret;
        QDateTime _created;
        QDateTime _expires;
    };

    // Writes nothing.
    User(QString name, QString email, QString company, QString description, RegistrationToken token,
         UserStore& store, EncryptedPrivateKey registrationKey, qint32 id, bool isRegistered, bool isGuest,
         bool isRemoved);

    // Write-through setters; each throws what the registry throws and then
    // changes nothing.
    void setName(const QString& name);
    void setEmail(const QString& email);
    void setCompany(const QString& company);
    void setDescription(const QString& description);
    // Marks the user removed; the row stays in the registry.
    void remove();
    // Clears the guest flag.
    void promote();

    // Unregistered to registered, once. Throws RuntimeException "User is
    // already registered." for a registered user.
    void registerUser();
    // Gives the token 10 more days from now. Throws RuntimeException "User is
    // already registered" for a registered user.
    void resetRegistrationTokenExpiry();
    // Replaces code and registration key pair, dropping the one stored
    // invitation if there is one, all in one registry transaction. Throws
    // RuntimeException "User is already registered." for a registered user
    // and "Cannot refresh token with <n> invitations present." for more than
    // one stored invitation; then nothing changed. Returns the new token with
    // the plain code.
    RegistrationToken regenerateToken();

    // Seals the invitation, with the realm's key as its "realmKey", from the
    // realm's key to the user's registration key and stores it. Throws
    // RuntimeException "Cannot invite a registered user." for a registered
    // user.
    void invite(const PrivateKey& realmKey, const UnencryptedInvitation& invitation);
    // The stored sealed invitations, in the registry's order.
    List<QByteArray> invites() const;

    Set<DeviceKey> peerKeys() const;
    // Membership with the signatures counting.
    bool hasKey(const DeviceKey& deviceKey) const;
    // True when any device key carries the peer key, whatever its signatures.
    bool hasKey(const PeerKey& peerKey) const;
    // For a registered user with a user key: the device key must be signed
    // by it. Throws RuntimeException "User is not registered.", "UserKey is
    // not present, required to add Device." or "Device key is not signed by
    // the user.". A peer key the registry holds already (for any user) is
    // silently kept as it was.
    void addDevice(const DeviceKey& deviceKey);
    // For a registered user without a user key: an unsigned device key.
    // Throws RuntimeException "User is not registered" or "UserKey present,
    // cannot add peerKey as device.".
    void addDevice(const PeerKey& peerKey);
    // Replaces the signatures stored for the device key's peer key. Throws
    // RuntimeException "User is not registered.", "User key is not set." or
    // "Device key is not signed by this user.".
    void updateDevice(const DeviceKey& deviceKey);

    std::optional<UserKey> userKey() const;
    void setUserKey(const UserKey& userKey);

    QStringList deviceTokens() const;
    void addDeviceToken(const QString& deviceToken);
    // Marks the token removed; the row stays.
    void removeDeviceToken(const QString& deviceToken);

    const QString& name() const { return _name; }
    const QString& email() const { return _email; }
    const QString& company() const { return _company; }
    const QString& description() const { return _description; }
    const RegistrationToken& registrationToken() const { return _token; }
    const EncryptedPrivateKey& registrationKey() const { return _registrationKey; }
    qint32 id() const { return _id; }
    bool isRegistered() const { return _isRegistered; }
    bool isGuest() const { return _isGuest; }
    bool isRemoved() const { return _isRemoved; }

private:
    UserStore* _store;
    QString _name;
    QString _email;
    QString _company;
    QString _description;
    RegistrationToken _token;
    EncryptedPrivateKey _registrationKey;
    qint32 _id;
    bool _isRegistered;
    bool _isGuest;
    bool _isRemoved;
};

} // namespace Realm
