/*
 * Answers the calls devices make to a realm from a configuration object and a user store, and
 * passes configuration changes on to connected devices. expose binds the procedures to handlers; a
 * handler first records its call, then does its checks, throwing to refuse. The setters and a
 * persistent-peer registration change the configuration under _mutex, and its updated signal runs
 * pushChange on the same thread, inside that lock. So pushChange and the helpers it uses must not
 * lock _mutex, and record, which does lock it, has to run before a handler takes it.
 */
#include "RealmStandInServer.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/FileLock/FileLockService.h"
#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Pylvan/Realm/RealmConfig.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserKey.h"
#include "Pylvan/Realm/UserStore.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Util/Utilities.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutexLocker>

#include <tuple>

namespace Realm {

namespace {

namespace Procedures = RPC::Catalogue::RealmService;

// Sent and compared as a JSON string: in updateLock a numeric 1 reads as an empty string and is
// refused.
const QString standInLockVersion = QStringLiteral("1");

// Devices ask "RealmService::GetUser" without any payload.
using StandInGetUser = RPC::Procedure<std::tuple<>, QJsonObject, RPC::Catalogue::RealmService::GetUserId>;

} // namespace

// The hub, the configuration and the store are kept by reference and must outlive the server; the
// realm key is held by value.
RealmStandInServer::RealmStandInServer(RPC::Hub& hub, const PrivateKey& realmKey, RealmConfig& config,
                                       UserStore& store, QObject* parent)
    : RPC::Server(parent), _hub(hub), _realmKey(realmKey), _config(config), _store(store)
{
    // Direct: the change is pushed on the thread that made it.
    connect(&_config, &RealmConfig::updated, this, &RealmStandInServer::pushChange, Qt::DirectConnection);
}

RealmStandInServer::~RealmStandInServer() = default;

void RealmStandInServer::expose(RPC::Protocol::Map& map)
{
    // The lambdas capture this, so the server has to exist for as long as the map can dispatch a
    // call.
    map.addAsync<Procedures::RegisterUser>(
        [this](const PeerKey& caller, const QJsonObject& request) { return registerUser(caller, request); });
    map.addAsync<Procedures::RegisterPersistentPeer>([this](const PeerKey& caller, const QJsonObject& request) {
        return registerPersistentPeer(caller, request);
    });
    // The call has no payload to pass on; getUser gets an empty object, which it ignores, to keep
    // the signature of the other handlers.
    map.addAsync<StandInGetUser>(
        [this](const PeerKey& caller, const std::tuple<>&) { return getUser(caller, QJsonObject()); });
    map.addAsync<Procedures::GetAddressBookV2>(
        [this](const PeerKey& caller, const QJsonObject& request) { return getAddressBook(caller, request); });
    map.addAsync<Procedures::UpdateUserKey>(
        [this](const PeerKey& caller, const QJsonObject& request) { return updateUserKey(caller, request); });
    map.addAsync<Procedures::RemoveGuestUser>(
        [this](const PeerKey& caller, const QJsonObject& request) { return removeGuestUser(caller, request); });
    map.addAsync<Procedures::InviteGuestUser>(
        [this](const PeerKey& caller, const QJsonObject& request) { inviteGuestUser(caller, request); });
    map.addAsync<Procedures::InviteDevice>(
        [this](const PeerKey& caller, const QJsonObject& request) { inviteDevice(caller, request); });
    map.addAsync<Procedures::DeviceTokenEmail>(
        [this](const PeerKey& caller, const QJsonObject& request) { deviceTokenEmail(caller, request); });
    map.addAsync<RPC::Catalogue::FileLockService::Update>(
        [this](const PeerKey& caller, const QJsonObject& request) { return updateLock(caller, request); });
}

// A call being recorded on another thread may still reach the previous sink, because record works
// on a copy. An empty sink turns the reports off.
void RealmStandInServer::setCallSink(CallSink sink)
{
    QMutexLocker locker(&_mutex);
    _sink = std::move(sink);
}

QList<RealmStandInServer::Call> RealmStandInServer::calls() const
{
    QMutexLocker locker(&_mutex);
    return _calls;
}

// Matches the recorded name exactly: the realm procedures are recorded bare, as "GetUser", but the
// lock procedure as "FileLockService::Update".
int RealmStandInServer::callCount(const QString& procedure) const
{
    QMutexLocker locker(&_mutex);
    int count = 0;
    for (const Call& call : _calls)
        count += call.procedure == procedure ? 1 : 0;
    return count;
}

// Runs before a handler's checks, so refused calls are listed and counted too.
void RealmStandInServer::record(const QString& procedure, const PeerKey& caller)
{
    CallSink sink;
    {
        QMutexLocker locker(&_mutex);
        _calls.append({procedure, caller});
        sink = _sink;
    }
    // Called on the copy after the mutex is released: a sink that asks for calls() or callCount()
    // would otherwise deadlock, as QMutex is not recursive by default.
    if (sink)
        sink({procedure, caller});
}

// The lock stays held while the change is announced, so pushChange has run by the time this
// returns.
void RealmStandInServer::setName(const QString& name)
{
    QMutexLocker locker(&_mutex);
    _config.setName(name);
}

void RealmStandInServer::addPersistentPeer(const PeerKey& peer, const QString& title)
{
    QMutexLocker locker(&_mutex);
    _config.addPersistentPeer(PersistentPeer(peer, title, QString()));
}

void RealmStandInServer::removePersistentPeer(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    _config.removePersistentPeer(PersistentPeer(peer, QString(), QString()));
}

QFuture<QJsonObject> RealmStandInServer::eventLogOf(const PeerKey& device, const QJsonObject& request)
{
    return _hub.send<RPC::Catalogue::RealmClientService::EventLog>(device, request);
}

// Builds the same message that updateLock accepts: the lock's own fields plus the version.
QFuture<QJsonObject> RealmStandInServer::pushLock(const PeerKey& device, const FileLock::Lock& lock)
{
    QJsonObject request = lock.toJson();
    request.insert(QStringLiteral("version"), standInLockVersion);
    return _hub.send<RPC::Catalogue::FileLockService::Update>(device, request);
}

// Returns a copy, in the map's order of project and then path. Expired locks are included, since
// expiry alone does not remove an entry.
QList<FileLock::Lock> RealmStandInServer::locks() const
{
    QMutexLocker locker(&_mutex);
    QList<FileLock::Lock> held;
    for (const auto& entry : _locks)
        held.append(entry.second);
    return held;
}

// Takes no lock, because pushChange calls it with _mutex already held. A key that is both a
// persistent peer and a user's device appears twice.
QList<PeerKey> RealmStandInServer::registeredDevices() const
{
    QList<PeerKey> devices;
    for (const PersistentPeer& peer : _config.persistentPeers())
        devices.append(peer.peerKey);
    for (User& user : _store.users()) {
        for (const DeviceKey& key : user.peerKeys())
            devices.append(key.peerKey());
    }
    return devices;
}

// Accepts persistent peers as well as users' devices, whereas userOf looks in the user store
// alone.
void RealmStandInServer::requireRegistered(const PeerKey& caller) const
{
    if (!registeredDevices().contains(caller))
        throw RuntimeException(QStringLiteral("Unknown device"), {{"peer", caller.encodeBase64()}}, HERE);
}

// Some handlers drop the returned user and call this just for the exception, as their check that
// the caller belongs to a user.
User RealmStandInServer::userOf(const PeerKey& caller)
{
    std::optional<User> user = _store.getUserByPeerKey(caller, false);
    if (!user)
        throw RuntimeException(QStringLiteral("Unknown device"), {{"peer", caller.encodeBase64()}}, HERE);
    return *user;
}

// Reads the configuration without locking; the handlers that call it hold _mutex.
QJsonObject RealmStandInServer::clientConfigJson() const
{
    return ClientConfig(_config).toJson();
}

void RealmStandInServer::pushChange(const QJsonObject& changes)
{
    // Called with _mutex held by whoever changed the configuration.
    const std::optional<PeerKey> quiet = _quietFor;
    QList<PeerKey> devices = registeredDevices();
    // std::unique drops only neighbouring duplicates, hence the sort: B, A, B becomes A, B, B and
    // then A, B, so a device gets one push per change.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    for (const PeerKey& device : devices) {
        // Leaves out the peer now registering itself, the realm's own key, and devices without a
        // connection, which get the configuration when they next call getUser.
        if ((quiet && device == *quiet) || device == _hub.peerKey() || !_hub.isConnectedTo(device))
            continue;
        // The returned future is dropped: waiting for an answer here would hold _mutex and block
        // the other handlers.
        _hub.send<RPC::Catalogue::RealmClientService::UpdateConfig>(device, changes);
    }
}

// Works in two stages: whatever can refuse the registration is checked first, and the store is
// written to from registerUser() on.
QJsonObject RealmStandInServer::registerUser(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("RegisterUser"), caller);
    std::optional<User> user = _store.getUserByRegistrationSecret(request.value(QStringLiteral("secret")).toString(),
                                                                 false);
    if (!user)
        throw RuntimeException(QStringLiteral("Unknown registration code"), {}, HERE);
    if (user->isRegistered())
        throw RuntimeException(QStringLiteral("User is already registered."), {}, HERE);
    if (user->registrationToken().isExpired())
        throw RuntimeException(QStringLiteral("Registration code expired"), {}, HERE);
    // Zero means no limit. With a limit of 5, four registered users let this one in as the fifth,
    // while five refuse it. The user being registered is not in the count, having been found
    // unregistered above.
    const unsigned maxUsers = _config.maxUsers();
    if (maxUsers > 0) {
        unsigned registered = 0;
        for (const User& listed : _store.users())
            registered += listed.isRegistered() ? 1 : 0;
        if (registered >= maxUsers)
            throw RuntimeException(QStringLiteral("The realm has no room for another user"), {}, HERE);
    }

    // The keys are read before anything is written.
    std::optional<UserKey> userKey;
    std::optional<DeviceKey> deviceKey;
    // Both keys must be present to be used; with just one of them the request is treated as having
    // none, and the caller is added by its peer key alone.
    if (request.contains(QStringLiteral("user_key")) && request.contains(QStringLiteral("device_key"))) {
        userKey = UserKey::fromJson(request.value(QStringLiteral("user_key")).toObject());
        deviceKey = DeviceKey::fromJson(request.value(QStringLiteral("device_key")).toObject());
        if (!userKey)
            throw RuntimeException(QStringLiteral("Invalid user key"), {}, HERE);
        // Together with the signature check below, this ties the calling device to the user key it
        // brings: a device key made for another device is refused even if its signature is good.
        if (!(deviceKey->peerKey() == caller))
            throw RuntimeException(QStringLiteral("The device key is not the caller's"), {}, HERE);
        if (!deviceKey->verify(userKey->publicKey()))
            throw RuntimeException(QStringLiteral("Device key is not signed by the user."), {}, HERE);
    }

    {
        // The result is discarded. Building it here makes a configuration that cannot be read
        // throw before the user is marked registered, not when the answer is put together.
        QMutexLocker locker(&_mutex);
        clientConfigJson();
    }
    QJsonArray sealed;
    for (const QByteArray& invitation : user->invites())
        sealed.append(toBase64Url(invitation));
    user->registerUser();
    if (userKey) {
        user->setUserKey(*userKey);
        user->addDevice(*deviceKey);
    } else {
        user->addDevice(caller);
    }
    // Needed for clientConfigJson; the store calls above run without this mutex.
    QMutexLocker locker(&_mutex);
    return QJsonObject{{QStringLiteral("user"), CurrentUser(*user).toJson()},
                       {QStringLiteral("config"), clientConfigJson()},
                       {QStringLiteral("invitation"),
                        QJsonObject{{QStringLiteral("invitation_private_key"), user->registrationKey().toJson()},
                                    {QStringLiteral("encrypted_invitations"), sealed}}}};
}

// Can be repeated: a peer already in the configuration is not added again and gets the same kind
// of answer.
QJsonObject RealmStandInServer::registerPersistentPeer(const PeerKey& caller, const QJsonObject&)
{
    record(QStringLiteral("RegisterPersistentPeer"), caller);
    QMutexLocker locker(&_mutex);
    // A configuration that does not read (a version missing) refuses the
    // registration before anything is written.
    clientConfigJson();
    if (!_config.hasPersistentStoragePeer(caller)) {
        // Has to be set before the peer is added, because pushChange runs inside addPersistentPeer
        // and reads it there. It is reset afterwards so that later changes reach this peer as
        // well.
        _quietFor = caller;
        _config.addPersistentPeer(PersistentPeer(caller, QStringLiteral("Storage ") + caller.toTag(), QString()));
        _quietFor.reset();
    }
    // Read back from the configuration, so the answer shows the stored entry, including the title
    // of a peer that was added earlier.
    std::optional<PersistentPeer> self;
    for (const PersistentPeer& peer : _config.persistentPeers())
        if (peer.peerKey == caller)
            self = peer;
    return QJsonObject{{QStringLiteral("user"), CurrentUser(*self).toJson()},
                       {QStringLiteral("config"), clientConfigJson()}};
}

QJsonObject RealmStandInServer::getUser(const PeerKey& caller, const QJsonObject&)
{
    record(QStringLiteral("GetUser"), caller);
    QMutexLocker locker(&_mutex);
    // Persistent peers are looked up first, so a key that is also a user's device is answered as
    // the peer.
    for (const PersistentPeer& peer : _config.persistentPeers()) {
        if (peer.peerKey == caller)
            return QJsonObject{{QStringLiteral("user"), CurrentUser(peer).toJson()},
                               {QStringLiteral("config"), clientConfigJson()}};
    }
    const std::optional<User> user = _store.getUserByPeerKey(caller, true);
    if (!user)
        throw RuntimeException(QStringLiteral("Unknown device"), {{"peer", caller.encodeBase64()}}, HERE);
    return QJsonObject{{QStringLiteral("user"), CurrentUser(*user).toJson()},
                       {QStringLiteral("config"), clientConfigJson()}};
}

QJsonObject RealmStandInServer::getAddressBook(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("GetAddressBookV2"), caller);
    requireRegistered(caller);
    // Only the number 2 selects V2. A missing version reads as 0 and gives V1, as do 3 and the
    // string "2".
    const AddressBook::Format format = request.value(QStringLiteral("version")).toInt() == 2
                                           ? AddressBook::Format::V2
                                           : AddressBook::Format::V1;
    return _store.addressBook().toJson(format);
}

// Grants, renews or releases a lock on one file, identified by project and path. A lock held by
// another device is a normal answer with result false; a malformed or foreign request throws.
QJsonObject RealmStandInServer::updateLock(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("FileLockService::Update"), caller);
    if (request.value(QStringLiteral("version")).toString() != standInLockVersion)
        throw RuntimeException(QStringLiteral("Incorrect version"), {}, HERE);
    requireRegistered(caller);
    const FileLock::Lock lock = FileLock::Lock::fromJson(request);
    // A device may speak only for itself; otherwise it could release or replace a lock in another
    // device's name.
    if (!(lock.peer() == caller))
        throw RuntimeException(QStringLiteral("The lock is not the caller's"), {}, HERE);

    QMutexLocker locker(&_mutex);
    const auto file = std::make_pair(lock.projectUuid(), lock.path());
    const auto held = _locks.find(file);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (lock.state() == FileLock::State::Released) {
        // Only the holder's release removes the entry. Releasing a lock that is absent or held by
        // another device changes nothing and still answers true.
        if (held != _locks.end() && held->second.peer() == caller)
            _locks.erase(held);
        return QJsonObject{{QStringLiteral("result"), true}};
    }
    // If A's lock expires at 12:00:00, B is refused at 11:59:59 and takes the lock over at
    // 12:00:00, since the expiration must lie after now to count. A itself passes at any time,
    // which is how it renews.
    if (held != _locks.end() && !(held->second.peer() == caller) && held->second.expiration() > now)
        return QJsonObject{{QStringLiteral("result"), false}};
    _locks.insert_or_assign(file, lock);
    return QJsonObject{{QStringLiteral("result"), true},
                       {QStringLiteral("locks"), QJsonArray{lock.toJson()}}};
}

// Both keys are checked before either is stored, so a bad device key leaves the old user key in
// place.
QJsonObject RealmStandInServer::updateUserKey(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("UpdateUserKey"), caller);
    User user = userOf(caller);
    const std::optional<UserKey> userKey = UserKey::fromJson(request.value(QStringLiteral("user_key")).toObject());
    if (!userKey)
        throw RuntimeException(QStringLiteral("Invalid user key"), {}, HERE);
    std::optional<DeviceKey> deviceKey;
    if (request.contains(QStringLiteral("device_key"))) {
        deviceKey = DeviceKey::fromJson(request.value(QStringLiteral("device_key")).toObject());
        if (!(deviceKey->peerKey() == caller))
            throw RuntimeException(QStringLiteral("The device key is not the caller's"), {}, HERE);
        // Checked against the key in this request, not the stored one, as the device key has to
        // match the user key about to be set.
        if (!deviceKey->verify(userKey->publicKey()))
            throw RuntimeException(QStringLiteral("Device key is not signed by the user."), {}, HERE);
    }
    user.setUserKey(*userKey);
    if (deviceKey)
        user.updateDevice(*deviceKey);
    return QJsonObject{{QStringLiteral("user"), CurrentUser(user).toJson()}};
}

QJsonObject RealmStandInServer::removeGuestUser(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("RemoveGuestUser"), caller);
    userOf(caller);
    std::optional<User> guest = _store.getUserByEmail(request.value(QStringLiteral("email")).toString());
    // An unknown address and a user who is not a guest get the same error, so this call cannot
    // remove an ordinary user.
    if (!guest || !guest->isGuest())
        throw RuntimeException(QStringLiteral("No such guest"), {}, HERE);
    guest->remove();
    return QJsonObject();
}

void RealmStandInServer::inviteGuestUser(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("InviteGuestUser"), caller);
    userOf(caller);
    // Decoded before the guest is created, so that an exception here leaves no uninvited guest in
    // the store.
    const UnencryptedInvitation invitation =
        UnencryptedInvitation::fromBase64Encoded(request.value(QStringLiteral("invitation")).toString());
    const QString email = request.value(QStringLiteral("email")).toString();
    std::optional<User> guest;
    // A missing "reinvite" reads as false and creates a new guest; the last argument of
    // createUser, true here, is false for the ordinary users made in main.cpp.
    if (request.value(QStringLiteral("reinvite")).toBool()) {
        guest = _store.getUserByEmail(email);
        if (!guest)
            throw RuntimeException(QStringLiteral("No such guest"), {}, HERE);
    } else {
        guest = _store.createUser(request.value(QStringLiteral("name")).toString(), email,
                                  request.value(QStringLiteral("company")).toString(),
                                  request.value(QStringLiteral("description")).toString(), true);
    }
    guest->invite(_realmKey, invitation);
}

void RealmStandInServer::inviteDevice(const PeerKey& caller, const QJsonObject& request)
{
    record(QStringLiteral("InviteDevice"), caller);
    const QString token = request.value(QStringLiteral("hashed_device_token")).toString();
    // A missing or non-string token also reads as empty and is refused here, before the caller is
    // looked up.
    if (token.isEmpty())
        throw RuntimeException(QStringLiteral("No device token"), {}, HERE);
    userOf(caller).addDeviceToken(token);
}

// Still refuses a caller that is not a user's device, though by then the call has been recorded.
void RealmStandInServer::deviceTokenEmail(const PeerKey& caller, const QJsonObject&)
{
    record(QStringLiteral("DeviceTokenEmail"), caller);
    userOf(caller);
}

} // namespace Realm
