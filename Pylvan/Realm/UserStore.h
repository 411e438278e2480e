#pragma once

#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserKey.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSqlQuery;

namespace Realm {

// The user registry of a realm server: one SQLite file, through Qt Sql's
// "QSQLITE" driver, with the tables "realm_users" (one row per user),
// "realm_user_keys" (device keys), "realm_user_invitations" (invitations
// sealed for users who have not registered yet), "realm_user_private_keys"
// (user keys) and "realm_user_device_tokens". A registration code is never
// stored: only its digest (RegistrationClient::hashSecret), so whoever reads
// the file cannot register as a user. Users and device tokens are marked
// removed, never deleted.
//
//   auto store = Realm::UserStore::create(path);
//   Realm::User user = store.createUser(name, email, company, description, true);
//   hand user.registrationToken().secret() to the user;
//   store.getUserByRegistrationSecret(RegistrationClient::hashSecret(code), false);
//
// Threads: the connection is opened on a thread of the store's own and used
// only there; calls from any thread are handed over to it and wait for their
// answer. One mutex per store is held by every operation for its whole run,
// so a check and the write that depends on it (the e-mail check of
// createUser, the invitation count of a token renewal) cannot be split by
// another caller. Every operation throws RuntimeException on failure.
//
// The store moves but does not copy; users hold a reference to it, so it
// must not move or die while its users are in use.
class UserStore {
public:
    // Opens (creating when missing) the file and its tables, and adds the
    // two signature columns to a "realm_user_keys" of the older form.
    static UserStore create(const QString& path);

    UserStore(UserStore&& other) noexcept;
    UserStore& operator=(UserStore&& other) noexcept;
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;
    ~UserStore();

    // Every row, removed users included.
    unsigned userCount() const;

    // A new unregistered user with a fresh code (the returned user's token
    // holds it in plain text; the file holds its digest) and a fresh
    // registration key pair sealed under it. Throws "Invalid email address
    // provided", "User with this email address already exists." (exact,
    // case-sensitive match among users not removed) and "Name is too long"
    // beyond Constants::maxUserNameLength characters.
    User createUser(const QString& name, const QString& email, const QString& company, const QString& description,
                    bool isGuest);

    // By code digest. Throws "There are <n> matches for the same secret."
    // when several users share it.
    std::optional<User> getUserByRegistrationSecret(const QString& secretDigest, bool includeRemoved);
    std::optional<User> getUserByEmail(const QString& email);
    std::optional<User> getUserById(qint32 id);
    std::optional<User> getUserByPeerKey(const PeerKey& peerKey, bool includeRemoved);
    std::optional<User> getUserByDeviceToken(const QString& deviceToken);
    // Every user not removed, in the file's order.
    List<User> users();

    // Sets one column of the user's row: only "name", "email", "company",
    // "description", "removed" and "isGuest"; any other name throws "Cannot
    // update user column <column>". The value is bound as text.
    void updateUser(qint32 id, const QString& column, const QString& value);
    void registerUser(const User& user);
    // Writes the record's token (the digest of its secret) and registration
    // key to the row that still has the record's id, name and e-mail and is
    // not removed; another row is left alone without error.
    void updateUserRegistrationToken(const User& user);
    void updateUserRegistrationTokenExpiry(const User& user);
    // In one transaction: with more than one stored invitation throws
    // "Cannot refresh token with <n> invitations present." and changes
    // nothing; otherwise drops the invitations and writes the token and key
    // as updateUserRegistrationToken does.
    void replaceUserRegistrationToken(const User& user, const User::RegistrationToken& token,
                                      const EncryptedPrivateKey& registrationKey);

    // A peer key held already (by any user) is kept as it was.
    void addDeviceKey(const User& user, const DeviceKey& deviceKey);
    void updateDeviceKey(const User& user, const DeviceKey& deviceKey);
    Set<DeviceKey> deviceKeys(const User& user) const;

    void addInvitation(const QByteArray& sealedInvitation, const User& user);
    List<QByteArray> invitations(const User& user) const;
    void removeInvitations(const User& user);

    void setUserKey(qint32 id, const UserKey& userKey);
    std::optional<UserKey> userKey(qint32 id) const;

    QStringList deviceTokens(qint32 id) const;
    void addDeviceToken(qint32 id, const QString& deviceToken);
    void removeDeviceToken(qint32 id, const QString& deviceToken);

    // One entry per user not removed, in the order of users().
    AddressBook addressBook();

    // The user of the query's current row (the columns of the user
    // look-ups). Throws RuntimeException for a row that does not read: a
    // flag or id that is not a number, a public key that is not 32 bytes of
    // base64url.
    User makeUser(const QSqlQuery& query);

private:
    class Connection;

    explicit UserStore(std::unique_ptr<Connection> connection);

    // Runs the call on the connection's thread, waiting for it; what it
    // throws is thrown here.
    void run(const std::function<void()>& call) const;
    std::optional<User> findUser(const QString& condition, const std::function<void(QSqlQuery&)>& bind,
                                 const QString& failure, bool withStatement);
    std::optional<User> getUserByEmailLocked(const QString& email);

    std::unique_ptr<Connection> _connection;
    mutable std::mutex _mutex;
};

} // namespace Realm
