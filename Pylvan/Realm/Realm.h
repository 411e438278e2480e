#pragma once

#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/Clock.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/PersistentPeer.h"
#include "Pylvan/Realm/UserKey.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QDateTime>
#include <QDir>
#include <QFuture>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace RPC {
class Hub;
}

namespace FileLock {
class Client;
}

namespace Realm {

class AddressBookClient;
class GuestInvitationClient;

// A realm this device belongs to: its client configuration ("config.json"),
// the realm user this device acts for ("current_user.json") and the realm's
// address book ("address_book.json"), kept in the realm's directory, and the
// clients that talk to the realm server for it (file locks, guest
// invitations, one address-book fetch at a time). The realm key is the
// configuration's "peer_key"; projects of the realm keep it in their
// "realm_key" setting.
//
// The realm lives on its database's thread (the main thread) with its
// clients. The accessors may be called from any thread; they return copies.
// updateUser and updateConfig may be called from any thread too (the realm
// client service calls them from the RPC pool): each writes its file and
// replaces the value in memory as one step, in the order of the calls.
// fetchAddressBook hands itself to the realm's thread. Signals are emitted
// with no lock held.
class Realm : public QObject {
    Q_OBJECT
public:
    // Opens the realm directory at path: "config.json" and
    // "current_user.json" must read (else the RuntimeException of their
    // load is thrown and no realm is built); "address_book.json" is read
    // when it is there, and a broken one logs an Error and leaves the book
    // empty.
    Realm(RPC::Hub& hub, const QString& path, QObject* parent = nullptr, Clock& clock = Clock::system());
    // A new realm from a registration answer: writes answer's "config" to
    // "config.json", then its "user" to "current_user.json", into the
    // existing directory path; no address book until the first fetch. A
    // failed write throws (an earlier file stays written).
    Realm(RPC::Hub& hub, const QString& path, const QJsonObject& answer, QObject* parent = nullptr,
          Clock& clock = Clock::system());
    // A realm without a directory from json's "config" and "user": nothing
    // is ever written, a fetched address book is kept in memory only.
    Realm(RPC::Hub& hub, const QJsonObject& json, QObject* parent = nullptr, Clock& clock = Clock::system());
    // A realm known only by its server key, without hub, directory or
    // clients, as projects see a realm in their own tests: no user, no
    // persistent peers; requests to the realm server fail with "Not
    // connected" and fileLockClient() and guestInvitationClient() throw it.
    explicit Realm(const PeerKey& peerKey, QObject* parent = nullptr);
    ~Realm() override;
    Realm(const Realm&) = delete;
    Realm& operator=(const Realm&) = delete;

    const PeerKey& peerKey() const { return _peerKey; }
    QString name() const;
    ClientConfig config() const;
    CurrentUser currentUser() const;
    // When the user or the configuration was last replaced, in local time;
    // null before the first replacement.
    QDateTime lastUpdate() const;
    // The current user's name; empty while the realm names no user.
    QString currentUserName() const;
    QList<PersistentPeer> persistentPeers() const;
    // A copy of the book, made under the book's lock.
    AddressBook addressBook() const;

    // Change the values in memory only (the realm's files are written by
    // the updates below).
    void setCurrentUserName(const QString& name);
    void setPersistentPeers(const QList<PersistentPeer>& peers);

    // The realm's clients; they live as long as the realm.
    FileLock::Client& fileLockClient();
    GuestInvitationClient& guestInvitationClient();

    // Write the new value's file (with a directory) and replace the value;
    // a failed write throws and changes nothing. updateUser emits
    // userRemoved when the new user is marked removed; markUserAsRemoved
    // always does. The configuration's leases are the new value's.
    void updateUser(const CurrentUser& user);
    void updateConfig(const ClientConfig& config);
    void markUserAsRemoved();

    // One request each to the realm server, not queued or repeated; the
    // future fails as the hub reports ("Not connected" and so on).
    // "RealmService::UpdateUserKey" {"user_key", "device_key" (only when
    // given)}:
    QFuture<QJsonObject> updateUserKey(const UserKey& userKey, const std::optional<DeviceKey>& deviceKey);
    // "RealmService::RemoveGuestUser" {"email"}:
    QFuture<QJsonObject> removeGuestUser(const QString& email);
    // "RealmService::InviteDevice" {"hashed_device_token"}:
    QFuture<void> inviteDevice(const QString& hashedDeviceToken);

public slots:
    // Starts a fetch of the address book from the realm server, on the
    // realm's thread. While one runs, asking again only makes exactly one
    // more fetch start when it ends. A fetched book is written to
    // "address_book.json" (with a directory), replaces the book and emits
    // addressBookFetched; a failed fetch, or an answer that does not read,
    // logs a Notice and keeps the book and its file.
    void fetchAddressBook();
    // The end of a fetch (the watcher's finished signal).
    void setAddressBook();

signals:
    void userRemoved();
    void addressBookFetched();

private:
    // The part shared by the constructors with a hub: the watcher and the
    // clients.
    void startClients();
    QString filePath(const QString& name) const;

    RPC::Hub* _hub;
    Clock& _clock;
    std::optional<QDir> _dir;
    // Serialises the updates of the user and the configuration, each a file
    // write and a replacement.
    std::mutex _updateMutex;
    // Guards _config, _currentUser and _lastUpdate.
    mutable QMutex _mutex;
    ClientConfig _config;
    CurrentUser _currentUser;
    const PeerKey _peerKey;
    mutable std::mutex _addressBookMutex;
    AddressBook _addressBook;
    QFutureWatcher<QJsonObject>* _addressBookWatcher = nullptr;
    std::unique_ptr<GuestInvitationClient> _guestInvitationClient;
    std::unique_ptr<AddressBookClient, DelayedDestructor<AddressBookClient>> _addressBookClient;
    bool _refetchAddressBook = false;
    QDateTime _lastUpdate;
    std::unique_ptr<FileLock::Client> _fileLockClient;
};

} // namespace Realm
