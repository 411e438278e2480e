/*
 * Loads the stored realms at construction, runs registrations at further ones and weighs the
 * realms' versions into a single verdict. A registration request is moved to the object's thread,
 * where a client is started and entered in a table; its future then leads to registered or
 * registrationFailed, which take the entry out again and finish the caller's promise. A successful
 * answer is checked, written to disk and entered in the realm table before the promise is
 * finished, and project invitations and the realmAdded signal come after that. Work that calls out
 * to others or takes the mutex itself is done once the mutex is released.
 */
#include "Pylvan/Realm/Database.h"

#include "Pylvan/About.h"
#include "Pylvan/Constants.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Utilities.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QMutexLocker>

#include <mutex>

namespace Realm {

namespace {

using RealmRef = std::reference_wrapper<Realm>;

// Names the member of a registration answer. Inside openInvitation a parameter of the same name
// hides this constant.
const QString invitationKey = QStringLiteral("invitation");
const QString invitationPrivateKey = QStringLiteral("invitation_private_key");
const QString encryptedInvitations = QStringLiteral("encrypted_invitations");

// The program's own version, taken once per process.
const VersionNumber& programVersion()
{
    static const VersionNumber version = About::version();
    return version;
}

// Qt can queue a call to another thread only when it can copy the arguments by their registered
// type names. The names given here must match the ones used in the Q_ARG calls and the slots.
void registerRealmMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<Promise<RealmRef>>("Promise<std::reference_wrapper<Realm>>");
        qRegisterMetaType<std::optional<PeerKey>>("std::optional<PeerKey>");
    });
}

// The realm-delivered invitation of one box: opened with the invitation key
// from the realm, decoded, and naming that realm.
PendingInvitation openInvitation(const QJsonValue& box, const PrivateKey& invitationKey, const PeerKey& realmKey)
{
    // A box that can't be decrypted or decoded ends in an exception, which addInvitationsToDb
    // catches for that box alone.
    const QByteArray plaintext = invitationKey.decrypt(fromBase64Url(box.toString()), realmKey);
    quint64 offset = 0;
    const PendingInvitation pending = Serialization::For<PendingInvitation, void>::decode(plaintext, offset);
    if (pending.isEmpty())
        throw RuntimeException(QStringLiteral("Could not deserialize ModelObject"), {}, HERE);
    const std::optional<PeerKey> named = pending.realmKey();
    if (!named)
        throw RuntimeException(QStringLiteral("The invitation names no realm."), {}, HERE);
    // A realm hands over invitations of its own projects only: a project
    // would trust the realm it names.
    if (*named != realmKey)
        throw RuntimeException(QStringLiteral("The invitation names another realm."), {}, HERE);
    return pending;
}

} // namespace

Database::Database(const QDir& realmsDir, RPC::Hub& hub, CertificateDatabase& certificateDatabase,
                   INetworkAccessManager& networkAccessManager, Relay::WantedRouters& wantedRouters,
                   PersistentPeerKeys& persistentPeerKeys, const QString& apiUrl, std::optional<UserKey> userKey,
                   std::optional<DeviceKey> deviceKey, QObject* parent, std::optional<VersionNumber> ownVersion,
                   Clock& clock)
    : QObject(parent), _clock(clock), _realmsDir(realmsDir), _hub(hub), _certificateDatabase(certificateDatabase),
      _networkAccessManager(networkAccessManager), _wantedRouters(wantedRouters),
      _persistentPeerKeys(persistentPeerKeys), _userKey(std::move(userKey)), _deviceKey(std::move(deviceKey)),
      _apiUrl(apiUrl), _ownVersion(ownVersion ? *ownVersion : programVersion())
{
    // This comes before the loading, so the types are known before anyone can ask for a
    // registration.
    registerRealmMetaTypes();
    if (!_realmsDir.exists() && !QDir().mkpath(_realmsDir.absolutePath()))
        throw RuntimeException(QStringLiteral("Failed to create directory at ") + _realmsDir.path(), {}, HERE);

    // The listing is unsorted, so the loading order is whatever the file system gives; the realm
    // table sorts by key anyway.
    const QStringList directories = _realmsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& directory : directories) {
        qunique_ptr<Realm> realm(new Realm(_hub, _realmsDir.filePath(directory), this, _clock));
        persistKeys(*realm);
        addRouters(*realm);
        // The kept information starts as non-guest, Unknown and 0.0.0, so a realm replaces it only
        // by being greater. No lock is needed here, as the constructor hasn't yet handed the
        // object to its creator.
        const CurrentVersionInfo info = currentVersionInfo(*realm);
        if (info > _currentVersionInfo)
            _currentVersionInfo = info;
        // The key is read from the configuration, not from the directory's name, and before the
        // realm is moved into the table.
        const PeerKey key = realm->config().peerKey;
        const QString realmKey = key.encodeBase64();
        LOG_INFO("Realm {realmKey} loaded from {directory}.", realmKey, directory);
        // A second directory of a known realm: its realm object goes later.
        _realms.emplace(key, std::move(realm));
    }
}

Database::~Database() = default;

QString Database::apiUrl(const Settings& settings)
{
    return QString::fromLatin1(settings.value(QStringLiteral("staging"), false).toBool()
                                   ? PylvanConstants::stagingApiUrl
                                   : PylvanConstants::productionApiUrl);
}

void Database::setProjectDatabase(InvitationReceiver& projectDatabase)
{
    QMutexLocker lock(&_mutex);
    _projectDatabase = projectDatabase;
}

QList<std::reference_wrapper<Realm>> Database::realms() const
{
    QMutexLocker lock(&_mutex);
    // The references are gathered under the lock but used after it is released. That holds because
    // the table owns the realms on the heap and never drops one. The order is that of the map, by
    // key.
    QList<RealmRef> result;
    for (const auto& entry : _realms)
        result.append(*entry.second);
    return result;
}

std::optional<std::reference_wrapper<Realm>> Database::realm(const PeerKey& peerKey) const
{
    QMutexLocker lock(&_mutex);
    const auto found = _realms.find(peerKey);
    if (found == _realms.end())
        return std::nullopt;
    return std::ref(*found->second);
}

QFuture<std::reference_wrapper<Realm>> Database::registerNewRealm(const QString& secret,
                                                                  std::optional<PeerKey> realmPeerKey)
{
    Promise<RealmRef> promise;
    // On the object's own thread the slot runs at once, so an empty secret gives back a future
    // that has already failed. From another thread the call is queued with copies of the
    // arguments. The promise copied into the call and the one kept here share one state, so the
    // future returned below sees the outcome.
    QMetaObject::invokeMethod(this, "registerNewRealmInternal", Qt::AutoConnection,
                              Q_ARG(Promise<std::reference_wrapper<Realm>>, promise), Q_ARG(QString, secret),
                              Q_ARG(std::optional<PeerKey>, realmPeerKey));
    return promise.future();
}

QFuture<std::reference_wrapper<Realm>> Database::registerAtRealmAsPersistentPeer(const PeerKey& realmPeerKey)
{
    Promise<RealmRef> promise;
    QMetaObject::invokeMethod(this, "registerAtRealmAsPersistentPeerInternal", Qt::AutoConnection,
                              Q_ARG(Promise<std::reference_wrapper<Realm>>, promise),
                              Q_ARG(PeerKey, realmPeerKey));
    return promise.future();
}

void Database::registerNewRealmInternal(Promise<std::reference_wrapper<Realm>> promise, QString secret,
                                        std::optional<PeerKey> realmPeerKey)
{
    // The lock covers both the look-up and the later insertion, so two requests with one secret
    // can't both start a client.
    QMutexLocker lock(&_mutex);
    if (secret.isEmpty()) {
        promise.setException(RuntimeException(QStringLiteral("Can't register with an empty secret."), {}, HERE));
        return;
    }
    if (_registrations.count(secret)) {
        promise.setException(RuntimeException(
            QStringLiteral("There is already a registration running with this secret."), {}, HERE));
        return;
    }
    qunique_ptr<RegistrationClient> client(new RegistrationClient(_hub, _certificateDatabase, _networkAccessManager,
                                                                  secret, false, _apiUrl, realmPeerKey, _userKey,
                                                                  _deviceKey, this));
    // The future is taken while the local pointer still owns the client; the next line moves it
    // into the table.
    const QFuture<RegistrationClient::Response> future = client->future();
    _registrations.emplace(secret, std::move(client));
    // The callbacks capture this by value. The QString alternative tells registered which table to
    // clear and that there are invitations to open.
    const Registration registration(secret);
    _watchers.watch(
        future,
        [this, promise, registration](const RegistrationClient::Response& response) {
            registered(promise, registration, response.realmKey, response.json);
        },
        [this, promise, registration](const Exception& e) { registrationFailed(promise, registration, e); });
}

void Database::registerAtRealmAsPersistentPeerInternal(Promise<std::reference_wrapper<Realm>> promise,
                                                       PeerKey realmPeerKey)
{
    QMutexLocker lock(&_mutex);
    // This table is separate from the one for secrets, so a user registration and a persistent
    // peer registration at one realm don't block each other here. If both succeed, the second to
    // arrive fails in registered with the realm already known.
    if (_persistentRegistrations.count(realmPeerKey)) {
        promise.setException(RuntimeException(
            QStringLiteral("There is already a registration running for this realm."), {}, HERE));
        return;
    }
    qunique_ptr<PersistentPeerRegistrationClient> client(new PersistentPeerRegistrationClient(_hub, realmPeerKey, this));
    const QFuture<PersistentPeerRegistrationClient::Response> future = client->future();
    _persistentRegistrations.emplace(realmPeerKey, std::move(client));
    // Holding the PeerKey alternative makes registered skip the invitations, as there is no secret
    // to open them with.
    const Registration registration(realmPeerKey);
    _watchers.watch(
        future,
        [this, promise, registration](const PersistentPeerRegistrationClient::Response& response) {
            registered(promise, registration, response.realmKey, response.json);
        },
        [this, promise, registration](const Exception& e) { registrationFailed(promise, registration, e); });
}

void Database::registered(Promise<std::reference_wrapper<Realm>> promise, const Registration& registration,
                          const PeerKey& realmKey, const QJsonObject& answer)
{
    {
        QMutexLocker lock(&_mutex);
        // The entry goes first, whatever the outcome, so a failed attempt doesn't block a new one
        // with the same secret or realm key.
        endRegistration(registration);
        // The answering realm may only be known now, since the caller needn't name one. For a
        // known realm nothing is written, its invitations are not opened and no signal is sent.
        if (_realms.count(realmKey)) {
            promise.setException(RuntimeException(QStringLiteral("Already registered to this Realm"), {}, HERE));
            return;
        }
        qunique_ptr<Realm> made;
        try {
            // An Exception from checking or writing the answer becomes a failed promise and leaves
            // the table and the network keys unchanged.
            made = createRealm(realmKey, answer);
        } catch (const Exception& e) {
            promise.setException(RuntimeException(e.message(), {}, HERE));
            return;
        }
        // The reference is taken before the pointer is moved; the realm itself stays where it is
        // on the heap.
        Realm& realm = *made;
        persistKeys(realm);
        addRouters(realm);
        _realms.emplace(realmKey, std::move(made));
        // In the table before the future finishes: whoever sees it finished
        // finds the realm.
        promise.setResult(std::ref(realm));
    }
    // This must run outside the block above, because addInvitationsToDb locks the same
    // non-recursive mutex and would otherwise deadlock.
    if (const QString* secret = std::get_if<QString>(&registration))
        addInvitationsToDb(*secret, realmKey, answer.value(invitationKey).toObject());
    // Sent without the lock, so a slot called directly may use realms() or realm() and finds the
    // new realm there.
    emit realmAdded(realmKey);
}

void Database::registrationFailed(Promise<std::reference_wrapper<Realm>> promise, const Registration& registration,
                                  const Exception& e)
{
    QMutexLocker lock(&_mutex);
    endRegistration(registration);
    // Only the message is carried over, in a new RuntimeException, so callers see one exception
    // type whichever client failed.
    promise.setException(RuntimeException(e.message(), {}, HERE));
}

// The variant has two alternatives, so whatever isn't a secret is a realm key and std::get can't
// throw. Callers hold the mutex already; locking here would deadlock.
void Database::endRegistration(const Registration& registration)
{
    if (const QString* secret = std::get_if<QString>(&registration))
        _registrations.erase(*secret);
    else
        _persistentRegistrations.erase(std::get<PeerKey>(registration));
}

qunique_ptr<Realm> Database::createRealm(const PeerKey& realmKey, const QJsonObject& answer)
{
    // Built in memory first: an answer that makes no realm writes nothing.
    const ClientConfig config(answer.value(QStringLiteral("config")).toObject());
    // The value is not used further. Building it makes a malformed user, such as one with a bad
    // public key, throw before a directory exists.
    const CurrentUser user(answer.value(QStringLiteral("user")).toObject());
    // At the next start the realm is known by its configuration's key: it
    // must be the key of the realm that answered.
    if (config.peerKey != realmKey)
        throw RuntimeException(QStringLiteral("The realm's configuration names another realm."), {}, HERE);

    const QString name = realmKey.encodeBase64();
    const QString path = _realmsDir.filePath(name);
    // True only when this call created the directory. One that was there before is kept on
    // failure, along with its contents.
    const bool made = !QFileInfo::exists(path) && _realmsDir.mkpath(name);
    try {
        return qunique_ptr<Realm>(new Realm(_hub, path, answer, this, _clock));
    } catch (...) {
        // A half-written directory would fail every later start.
        if (made)
            QDir(path).removeRecursively();
        throw;
    }
}

void Database::addInvitationsToDb(const QString& secret, const PeerKey& realmKey, const QJsonObject& invitation)
{
    // Optional, so that the key can be set inside the try block and used after it.
    std::optional<PrivateKey> key;
    // One key opens all the boxes, so without it the whole list is given up with a single log
    // entry.
    try {
        key = EncryptedPrivateKey::fromJson(invitation.value(invitationPrivateKey).toObject()).privateKey(secret);
    } catch (const Exception& e) {
        LOG_ERROR("Failed to create Project from encrypted invitation.", e.message());
        return;
    }
    // The reference is copied under the lock and used without it, so the receiver can call back
    // into this object without a deadlock.
    std::optional<std::reference_wrapper<InvitationReceiver>> projectDatabase;
    {
        QMutexLocker lock(&_mutex);
        projectDatabase = _projectDatabase;
    }
    if (!projectDatabase) {
        LOG_BUG("No ProjectDatabase set");
        return;
    }
    // A missing or mistyped member gives an empty array, and the loop then does nothing.
    const QJsonArray boxes = invitation.value(encryptedInvitations).toArray();
    // The size is tested before any box is decrypted. A list of exactly the maximum passes; one
    // box more and none is used, not even the first ones.
    if (boxes.size() > RegistrationClient::maxEncryptedInvitations) {
        const QString message = QStringLiteral("The registration answer holds more than 1000 encrypted invitations.");
        LOG_ERROR("Failed to create Project from encrypted invitation.", message);
        return;
    }
    // The try block is inside the loop: if the second of three boxes is bad, it is logged and the
    // first and third still reach the project database.
    for (const QJsonValue& box : boxes) {
        try {
            const PendingInvitation pending = openInvitation(box, *key, realmKey);
            // Passing realmKey equals passing the key in the invitation, as openInvitation has
            // just compared them.
            const QFuture<std::reference_wrapper<ProjectDescriptor>> made = projectDatabase->get().receivedInvitation(
                pending.member(), realmKey, std::nullopt, pending.invitationKey());
            // The invitations can be accepted only once the project exists, hence the watcher. A
            // future that fails later is dropped here without a log entry, unlike an exception
            // thrown by the call itself.
            _watchers.watch(
                made, [](std::reference_wrapper<ProjectDescriptor> descriptor) { descriptor.get().acceptAllInvitations(); },
                [] {});
        } catch (const Exception& e) {
            LOG_ERROR("Failed to create Project from encrypted invitation.", e.message());
        }
    }
}

Set<PeerKey> Database::keysOf(const Realm& realm)
{
    // One copy of the configuration serves the whole method, so the server's key and the peers
    // come from the same state. The set merges duplicates: a peer that has the server's key counts
    // once.
    const ClientConfig config = realm.config();
    Set<PeerKey> keys;
    keys.insert(config.peerKey);
    for (const PersistentPeer& peer : config.persistentPeers)
        keys.insert(peer.peerKey);
    return keys;
}

void Database::persistKeys(const Realm& realm)
{
    _persistentPeerKeys.insert(keysOf(realm));
}

void Database::addRouters(const Realm& realm)
{
    _wantedRouters.insert(keysOf(realm));
}

Database::VersionState Database::realmVersionState(const Realm& realm) const
{
    // This comes before the configuration is read, so a 0.0.0 build is up to date even at a realm
    // that states no versions, and no Bug is logged.
    if (_ignoreDevVersionUpdates && _ownVersion == VersionNumber(0, 0, 0, QString()))
        return UpToDate;
    const ClientConfig config = realm.config();
    if (!config.minimumSupportedVersion) {
        LOG_BUG("Failed to get VersionState from the Realm.", realm.name());
        return Unknown;
    }
    // The minimum is weighed first. With a minimum of 1.5.0 and a current version of 2.0.0,
    // program version 1.4.0 is Unsupported, 1.6.0 is UpdateAvailable and 2.0.0 is UpToDate. A
    // version below the minimum is Unsupported even if the current version is missing.
    if (_ownVersion < *config.minimumSupportedVersion)
        return Unsupported;
    if (!config.currentVersion) {
        LOG_BUG("Failed to get VersionState from the Realm.", realm.name());
        return Unknown;
    }
    return _ownVersion < *config.currentVersion ? UpdateAvailable : UpToDate;
}

Database::CurrentVersionInfo Database::currentVersionInfo(const Realm& realm) const
{
    CurrentVersionInfo info;
    info.isGuest = realm.currentUser().isGuest;
    info.versionState = realmVersionState(realm);
    // For Unknown the remaining fields keep their defaults, but isGuest is set all the same.
    if (info.versionState != Unknown) {
        const ClientConfig config = realm.config();
        // A known state doesn't prove that a current version is there: a 0.0.0 build gets UpToDate
        // early, and Unsupported needs the minimum only.
        if (config.currentVersion)
            info.currentVersion = *config.currentVersion;
        info.downloadPageUrl = config.downloadPageUrl;
        info.binariesDownloadUrl = config.binariesDownloadUrl;
    }
    return info;
}

Database::CurrentVersionInfo Database::keptVersionInfo() const
{
    QMutexLocker lock(&_mutex);
    return _currentVersionInfo;
}

Database::CurrentVersionInfo Database::recomputedVersionInfo() const
{
    // The search starts from the default information, which is therefore the result when there are
    // no realms.
    CurrentVersionInfo greatest;
    for (const auto& entry : _realms) {
        const CurrentVersionInfo info = currentVersionInfo(*entry.second);
        if (info > greatest)
            greatest = info;
    }
    return greatest;
}

void Database::checkVersion(const Realm& realm)
{
    {
        QMutexLocker lock(&_mutex);
        const CurrentVersionInfo info = currentVersionInfo(realm);
        // Equality leaves out the URLs, so a realm that changes only its download addresses alters
        // nothing here and sends no signal.
        if (info == _currentVersionInfo)
            return;
        // A smaller value may come from the very realm that set the kept one, so it can't just be
        // ignored. Say realms A and B both had UpdateAvailable and A is now UpToDate: the
        // recomputation still finds UpdateAvailable at B. If B had been UpToDate as well, the
        // verdict would drop.
        _currentVersionInfo = info > _currentVersionInfo ? info : recomputedVersionInfo();
    }
    // The mutex is released by now, so a directly connected slot can call keptVersionInfo without
    // a deadlock. The signal is sent even if the recomputation gave the same value as before.
    emit versionStateChanged();
}

void Database::setIgnoreDevVersionUpdates(bool ignore)
{
    QMutexLocker lock(&_mutex);
    if (_ignoreDevVersionUpdates == ignore)
        return;
    // The flag must be set before the recomputation, since realmVersionState reads it for each
    // realm.
    _ignoreDevVersionUpdates = ignore;
    _currentVersionInfo = recomputedVersionInfo();
}

QList<QFuture<QJsonObject>> Database::updateUserKey(const UserKey& userKey, const std::optional<DeviceKey>& deviceKey)
{
    QList<QFuture<QJsonObject>> futures;
    // realms() locks only while it builds its list, so the requests are sent without the mutex. A
    // realm added meanwhile is not in this round.
    for (Realm& realm : realms())
        futures.append(realm.updateUserKey(userKey, deviceKey));
    return futures;
}

QList<QFuture<void>> Database::inviteDevice(const QString& hashedDeviceToken)
{
    QList<QFuture<void>> futures;
    // As in updateUserKey, the list is a snapshot and the mutex is free during the calls. With no
    // realms the result is an empty list.
    for (Realm& realm : realms())
        futures.append(realm.inviteDevice(hashedDeviceToken));
    return futures;
}

QFuture<void> Database::sendDeviceTokenEmail(const QString& hashedDeviceTokenAndSalt)
{
    const QJsonObject request{{QStringLiteral("hashed_device_token_and_salt"), hashedDeviceTokenAndSalt}};
    // The return inside the loop makes sure that one realm at most is asked, so the user doesn't
    // get the same email from several realms.
    for (const Realm& realm : realms())
        if (_hub.isConnectedTo(realm.peerKey()))
            return _hub.send<RPC::Catalogue::RealmService::DeviceTokenEmail>(realm.peerKey(), request);
    return failure<void>(QStringLiteral("Not connected to any realm."));
}

// Each field decides only when the ones before it are equal: a guest with UpToDate is greater than
// a non-guest with Unsupported. With equal guest flags and states, 1.3.0 is greater than 1.2.0.
// Two equal values are not greater either way, so the one already kept stays.
bool operator>(const Database::CurrentVersionInfo& a, const Database::CurrentVersionInfo& b)
{
    if (a.isGuest != b.isGuest)
        return a.isGuest;
    if (int(a.versionState) != int(b.versionState))
        return int(a.versionState) > int(b.versionState);
    if (a.currentVersion == b.currentVersion)
        return false;
    return b.currentVersion < a.currentVersion;
}

// Compares the same three fields that operator> orders by. checkVersion relies on this: a value
// that is neither equal nor greater must be smaller.
bool operator==(const Database::CurrentVersionInfo& a, const Database::CurrentVersionInfo& b)
{
    return a.isGuest == b.isGuest && a.versionState == b.versionState && a.currentVersion == b.currentVersion;
}

} // namespace Realm
