#pragma once

// The realm server side of a stand-in realm: the "RealmService" procedures a
// device calls (registration with a code or as a persistent peer, the user
// and configuration, the address book) and the file-lock procedure, answered
// from a RealmConfig and a UserStore; each configuration change the realm
// configuration announces is pushed as "RealmClientService::UpdateConfig" to
// the registered devices the hub is connected to.
//
//   Realm::RealmStandInServer server(hub, realmKey, config, store, parent);
//   server.expose(map);     // before the hub serves
//   config.setName("Acme"); // pushed to the connected devices
//   QFuture<QJsonObject> events = server.eventLogOf(device, {});
//
// Threads: the handlers run on the protocol map's pool. Reads and writes of
// the configuration and the lock table are serialised by one mutex; the
// store serialises itself. Pushes and calls go through the hub, which hands
// them to its own thread.
#include "Pylvan/FileLock/Lock.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace RPC {
class Hub;
}

namespace Realm {

class RealmConfig;
class User;
class UserStore;

class RealmStandInServer : public RPC::Server {
    Q_OBJECT
public:
    struct Call {
        QString procedure;
        PeerKey caller;
    };
    // Told of every served call ("RegisterUser", "GetUser", ...) as it
    // arrives, on the thread serving it.
    using CallSink = std::function<void(const Call&)>;

    RealmStandInServer(RPC::Hub& hub, const PrivateKey& realmKey, RealmConfig& config, UserStore& store,
                       QObject* parent);
    ~RealmStandInServer() override;

    void expose(RPC::Protocol::Map& map) override;

    void setCallSink(CallSink sink);
    QList<Call> calls() const;
    int callCount(const QString& procedure) const;

    // The configuration's changes, made under the server's lock (the
    // handlers change it too).
    void setName(const QString& name);
    void addPersistentPeer(const PeerKey& peer, const QString& title);
    void removePersistentPeer(const PeerKey& peer);

    // The device's event log between the request's "start" and "end".
    QFuture<QJsonObject> eventLogOf(const PeerKey& device, const QJsonObject& request);
    // Pushes the lock to the device as the realm's lock update.
    QFuture<QJsonObject> pushLock(const PeerKey& device, const FileLock::Lock& lock);

    // The locks the realm holds now.
    QList<FileLock::Lock> locks() const;

    // The devices of registered users and the persistent peers.
    QList<PeerKey> registeredDevices() const;

    QJsonObject registerUser(const PeerKey& caller, const QJsonObject& request);
    QJsonObject registerPersistentPeer(const PeerKey& caller, const QJsonObject& request);
    QJsonObject getUser(const PeerKey& caller, const QJsonObject& request);
    QJsonObject getAddressBook(const PeerKey& caller, const QJsonObject& request);
    QJsonObject updateLock(const PeerKey& caller, const QJsonObject& request);
    // {"user_key", "device_key" (optional)} of the caller's user: answers
    // {"user"} with the key set.
    QJsonObject updateUserKey(const PeerKey& caller, const QJsonObject& request);
    // {"email"} of a guest: marks the guest removed.
    QJsonObject removeGuestUser(const PeerKey& caller, const QJsonObject& request);
    // A new guest ("name", "email", "company", "description") or a known
    // one ("reinvite": true, "email"), invited with "invitation".
    void inviteGuestUser(const PeerKey& caller, const QJsonObject& request);
    // {"hashed_device_token"}: kept for the caller's user.
    void inviteDevice(const PeerKey& caller, const QJsonObject& request);
    // Recorded only: a realm would send the e-mail.
    void deviceTokenEmail(const PeerKey& caller, const QJsonObject& request);

private:
    void record(const QString& procedure, const PeerKey& caller);
    // Throws "Unknown device" for a caller that is neither.
    void requireRegistered(const PeerKey& caller) const;
    // The user whose device the caller is; throws "Unknown device".
    User userOf(const PeerKey& caller);
    QJsonObject clientConfigJson() const;
    void pushChange(const QJsonObject& changes);

    RPC::Hub& _hub;
    PrivateKey _realmKey;
    RealmConfig& _config;
    UserStore& _store;

    mutable QMutex _mutex;
    QList<Call> _calls;
    CallSink _sink;
    // A device registering as a persistent peer is not told of its own
    // addition: its answer carries it.
    std::optional<PeerKey> _quietFor;
    std::map<std::pair<QByteArray, QString>, FileLock::Lock> _locks;
};

} // namespace Realm
