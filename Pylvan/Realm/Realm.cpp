/*
 * Keeps a realm's configuration, user and address book in memory and, when there is a directory,
 * in JSON files too. Constructors given a hub end in startClients; without a hub, requests return
 * failed futures. An update builds and writes the new value under _updateMutex and takes _mutex
 * only to put it in place, so readers never wait for the disk. The address book goes its own way:
 * fetchAddressBook starts a client, the watcher reports its end to setAddressBook, and that stores
 * the answer and starts a repeat if one was asked for.
 */
#include "Pylvan/Realm/Realm.h"

#include "Pylvan/FileLock/Client.h"
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Util/Promise.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace Realm {

namespace {

const QString configFile = QStringLiteral("config.json");
const QString currentUserFile = QStringLiteral("current_user.json");
const QString addressBookFile = QStringLiteral("address_book.json");

QString inDirectory(const QString& path, const QString& name)
{
    return QDir(path).filePath(name);
}

} // namespace

// Members are initialised in the order of their declaration, so _config must stay declared before
// _peerKey, which is copied from it. The same holds for the other constructors that take a hub.
Realm::Realm(RPC::Hub& hub, const QString& path, QObject* parent, Clock& clock)
    : QObject(parent), _hub(&hub), _clock(clock), _dir(QDir(path)),
      _config(ClientConfig::load(hub, inDirectory(path, configFile))),
      _currentUser(CurrentUser::load(inDirectory(path, currentUserFile))), _peerKey(_config.peerKey),
      _addressBook(AddressBook::load(inDirectory(path, addressBookFile), std::nothrow))
{
    startClients();
}

Realm::Realm(RPC::Hub& hub, const QString& path, const QJsonObject& answer, QObject* parent, Clock& clock)
    : QObject(parent), _hub(&hub), _clock(clock), _dir(QDir(path)),
      _config(ClientConfig::create(hub, inDirectory(path, configFile),
                                   answer.value(QStringLiteral("config")).toObject())),
      _currentUser(CurrentUser::create(inDirectory(path, currentUserFile),
                                       answer.value(QStringLiteral("user")).toObject())),
      _peerKey(_config.peerKey)
{
    startClients();
}

// Leaves _dir empty, which is what later turns every update and fetched book into a change in
// memory only.
Realm::Realm(RPC::Hub& hub, const QJsonObject& json, QObject* parent, Clock& clock)
    : QObject(parent), _hub(&hub), _clock(clock),
      _config(hub, json.value(QStringLiteral("config")).toObject()),
      _currentUser(json.value(QStringLiteral("user")).toObject()), _peerKey(_config.peerKey)
{
    startClients();
}

// Does not call startClients, so the watcher and both client pointers stay null. The destructor,
// the client accessors and fetchAddressBook each check for this state.
Realm::Realm(const PeerKey& peerKey, QObject* parent)
    : QObject(parent), _hub(nullptr), _clock(Clock::system()),
      _config(QJsonObject{{QStringLiteral("peer_key"), peerKey.encodeBase64()}}), _currentUser(QJsonObject()),
      _peerKey(peerKey)
{
}

Realm::~Realm()
{
    // The members in reverse order: the file-lock client first, a running
    // fetch's client later (deleted later), then the guest invitation
    // client; the watcher goes with the other children, without a call of
    // setAddressBook.
    _fileLockClient.reset();
    // The watcher is a child object and is deleted only in QObject's destructor, after the members
    // of this class are gone. Cutting the connection here keeps its finished signal from reaching
    // a realm that is half destroyed. A realm without a hub has no watcher.
    if (_addressBookWatcher)
        _addressBookWatcher->disconnect(this);
}

// Dereferences _hub, so only constructors that were given one may call it. The clients have this
// realm as parent and a unique_ptr as owner: the pointer deletes them while the members are
// destroyed, which also takes them off the child list, so QObject does not delete them a second
// time.
void Realm::startClients()
{
    _addressBookWatcher = new QFutureWatcher<QJsonObject>(this);
    _guestInvitationClient = std::make_unique<GuestInvitationClient>(*_hub, _peerKey, this, _clock);
    _fileLockClient = std::make_unique<FileLock::Client>(*_hub, _peerKey, this, _clock);
    connect(_addressBookWatcher, &QFutureWatcherBase::finished, this, &Realm::setAddressBook);
}

// Needs a realm with a directory; callers test _dir first.
QString Realm::filePath(const QString& name) const
{
    return _dir->filePath(name);
}

QString Realm::name() const
{
    QMutexLocker lock(&_mutex);
    return _config.name;
}

ClientConfig Realm::config() const
{
    QMutexLocker lock(&_mutex);
    return _config;
}

CurrentUser Realm::currentUser() const
{
    QMutexLocker lock(&_mutex);
    return _currentUser;
}

QDateTime Realm::lastUpdate() const
{
    QMutexLocker lock(&_mutex);
    return _lastUpdate;
}

QString Realm::currentUserName() const
{
    QMutexLocker lock(&_mutex);
    return _currentUser.name;
}

QList<PersistentPeer> Realm::persistentPeers() const
{
    QMutexLocker lock(&_mutex);
    return _config.persistentPeers;
}

// The book has a mutex of its own, so copying it does not hold up readers of the configuration or
// the user.
AddressBook Realm::addressBook() const
{
    std::lock_guard<std::mutex> lock(_addressBookMutex);
    return _addressBook;
}

// Leaves _lastUpdate alone. A later markUserAsRemoved starts from the value in memory and so
// builds on this change.
void Realm::setCurrentUserName(const QString& name)
{
    QMutexLocker lock(&_mutex);
    _currentUser.name = name;
}

void Realm::setPersistentPeers(const QList<PersistentPeer>& peers)
{
    QMutexLocker lock(&_mutex);
    _config.persistentPeers = peers;
}

FileLock::Client& Realm::fileLockClient()
{
    // Null only when startClients never ran, that is, in a realm without a hub.
    if (!_fileLockClient)
        throw RuntimeException(QStringLiteral("Not connected"), {}, HERE);
    return *_fileLockClient;
}

GuestInvitationClient& Realm::guestInvitationClient()
{
    if (!_guestInvitationClient)
        throw RuntimeException(QStringLiteral("Not connected"), {}, HERE);
    return *_guestInvitationClient;
}

void Realm::updateUser(const CurrentUser& user)
{
    bool removed = false;
    {
        std::lock_guard<std::mutex> update(_updateMutex);
        const QJsonObject json = user.toJson();
        // The write comes before _mutex is taken: if it throws, the old user and _lastUpdate are
        // still in place.
        CurrentUser written = _dir ? CurrentUser::create(filePath(currentUserFile), json) : CurrentUser(json);
        removed = written.isRemoved;
        QMutexLocker lock(&_mutex);
        _currentUser = std::move(written);
        _lastUpdate = _clock.localNow();
    }
    // Emitted after both locks are released, because neither mutex is recursive: a directly
    // connected slot that calls currentUser() or updateUser() would otherwise deadlock.
    if (removed)
        emit userRemoved();
}

void Realm::markUserAsRemoved()
{
    {
        std::lock_guard<std::mutex> update(_updateMutex);
        // currentUser() locks _mutex and lets it go again, so this must come before the locker
        // below. Holding _updateMutex since before the read keeps another updateUser from slipping
        // in between the read and the replacement.
        QJsonObject json = currentUser().toJson();
        json.insert(QStringLiteral("is_removed"), true);
        CurrentUser written = _dir ? CurrentUser::create(filePath(currentUserFile), json) : CurrentUser(json);
        QMutexLocker lock(&_mutex);
        _currentUser = std::move(written);
        _lastUpdate = _clock.localNow();
    }
    emit userRemoved();
}

void Realm::updateConfig(const ClientConfig& config)
{
    std::lock_guard<std::mutex> update(_updateMutex);
    const QJsonObject json = config.toJson();
    // Three cases: a directory implies a hub, so the first may dereference _hub; a hub alone gives
    // a value in memory made with the hub; with neither, the value is built from the JSON only.
    ClientConfig written = _dir    ? ClientConfig::create(*_hub, filePath(configFile), json)
                           : _hub ? ClientConfig(*_hub, json)
                                  : ClientConfig(json);
    // Declared after written and therefore destroyed before it: _mutex is already free when the
    // old configuration, swapped into written, is destroyed.
    QMutexLocker lock(&_mutex);
    // The old configuration, and with it its leases, goes after the new one
    // holds its own, so that the hub never stops wanting a peer both list.
    std::swap(_config, written);
    _lastUpdate = _clock.localNow();
}

QFuture<QJsonObject> Realm::updateUserKey(const UserKey& userKey, const std::optional<DeviceKey>& deviceKey)
{
    // Reported through the future and not thrown, so callers handle a missing hub like any other
    // failed request. _peerKey is const and is read without a lock.
    if (!_hub)
        return failure<QJsonObject>(QStringLiteral("Not connected"));
    QJsonObject request{{QStringLiteral("user_key"), userKey.toJson()}};
    if (deviceKey)
        request.insert(QStringLiteral("device_key"), deviceKey->toJson());
    return _hub->send<RPC::Catalogue::RealmService::UpdateUserKey>(_peerKey, request);
}

QFuture<QJsonObject> Realm::removeGuestUser(const QString& email)
{
    if (!_hub)
        return failure<QJsonObject>(QStringLiteral("Not connected"));
    return _hub->send<RPC::Catalogue::RealmService::RemoveGuestUser>(_peerKey,
                                                                     QJsonObject{{QStringLiteral("email"), email}});
}

QFuture<void> Realm::inviteDevice(const QString& hashedDeviceToken)
{
    if (!_hub)
        return failure<void>(QStringLiteral("Not connected"));
    return _hub->send<RPC::Catalogue::RealmService::InviteDevice>(
        _peerKey, QJsonObject{{QStringLiteral("hashed_device_token"), hashedDeviceToken}});
}

void Realm::fetchAddressBook()
{
    // _addressBookClient and _refetchAddressBook have no lock and are used on the realm's thread
    // only. The call by name works because fetchAddressBook is declared as a slot.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "fetchAddressBook", Qt::QueuedConnection);
        return;
    }
    if (!_hub) {
        _log->log(Severity::Notice, QStringLiteral("Failed to fetch realm address book. Not connected"),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return;
    }
    // A non-null client means a fetch is running. Three calls during one fetch set the same flag
    // three times and lead to one further fetch, not three.
    if (_addressBookClient) {
        _refetchAddressBook = true;
        LOG_VERBOSE("Already fetching addressbook. Retrying when done.");
        return;
    }
    _addressBookClient.reset(new AddressBookClient(*_hub, _peerKey, this, _clock));
    // The watcher delivers finished through the event loop, so setAddressBook does not run inside
    // this call even if the future has already ended.
    _addressBookWatcher->setFuture(_addressBookClient->future());
}

void Realm::setAddressBook()
{
    QFuture<QJsonObject> future = _addressBookWatcher->future();
    try {
        // Qt also reports a future that failed with an exception as cancelled. waitForFinished
        // rethrows that stored exception; the throw after it is reached only by a plain
        // cancellation.
        if (future.isCanceled()) {
            future.waitForFinished();
            throw RuntimeException(QStringLiteral("Canceled"), {}, HERE);
        }
        // result() must not be called on a future that finished empty.
        if (future.resultCount() == 0)
            throw RuntimeException(QStringLiteral("Finished without a result"), {}, HERE);
        const QJsonObject answer = future.result();
        // Parsed and written before the lock is taken, so a failure here leaves the book in memory
        // as it was.
        AddressBook book = _dir ? AddressBook::create(filePath(addressBookFile), answer) : AddressBook::fromJson(answer);
        {
            std::lock_guard<std::mutex> lock(_addressBookMutex);
            _addressBook = std::move(book);
        }
        emit addressBookFetched();
    } catch (const Exception& e) {
        _log->log(Severity::Notice, QStringLiteral("Failed to fetch realm address book. ") + e.message(),
                  __PRETTY_FUNCTION__, __LINE__, {});
    }
    // Runs after success and failure alike and must precede the repeat: fetchAddressBook would
    // take a client still set for a running fetch and only raise the flag again.
    _addressBookClient.reset();
    if (_refetchAddressBook) {
        _refetchAddressBook = false;
        fetchAddressBook();
    }
}

} // namespace Realm
