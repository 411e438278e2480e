#pragma once

#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/InvitationReceiver.h"
#include "Pylvan/Realm/PersistentPeerRegistrationClient.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Realm/RegistrationClient.h"
#include "Pylvan/Realm/UserKey.h"
#include "Pylvan/VersionNumber.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QDir>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <variant>

class CertificateDatabase;
class INetworkAccessManager;
class PersistentPeerKeys;
class Settings;

namespace Relay {
class WantedRouters;
}

namespace RPC {
class Hub;
}

namespace Realm {

// The registry of the realms this device belongs to. It keeps one
// sub-directory per realm under the "realms" directory, named by the realm's
// key in base64url, and loads every one of them at construction (a directory
// that does not load makes the constructor throw). It registers the device at
// new realms, with a user's registration code (RegistrationClient) or as a
// persistent storage peer (PersistentPeerRegistrationClient), hands the keys
// of each realm's server and persistent peers to the network stack as
// persistent peer keys and wanted routers, passes the project invitations
// that a realm delivers with a user registration to the project database,
// and keeps one version verdict over all realms.
//
//   Realm::Database realms(dataDir.filePath("realms"), hub, certificates, network, routers, keys,
//                          apiUrl, std::nullopt, std::nullopt, parent);
//   realms.setProjectDatabase(projectDatabase);
//   QFuture<std::reference_wrapper<Realm::Realm>> joined = realms.registerNewRealm(code);
//
// The database lives on the main thread with its realms and registration
// clients; registrations may be asked for from any thread and run there.
// realms(), realm() and checkVersion() may be called from any thread. One
// mutex guards the realm table, the running registrations and the verdict;
// it is taken before the locks of the persistent peer keys and the wanted
// routers, and no signal is emitted while it is held. Realms are never
// removed: a realm reference stays valid as long as the database lives.
class Database : public QObject, public DatabaseInterface {
    Q_OBJECT
public:
    // How this program's version stands against a realm's versions.
    enum VersionState : int {
        // The realm's configuration lacks a version the verdict needs.
        Unknown = 0,
        // At least the realm's current version, or a development build
        // while development builds are taken as up to date.
        UpToDate = 1,
        // Below the current version, not below the minimum supported one.
        UpdateAvailable = 2,
        // Below the minimum supported version.
        Unsupported = 3,
    };
    Q_ENUM(VersionState)

    // The version information of one realm, and the greatest one kept over
    // all realms.
    struct CurrentVersionInfo {
        // The realm's current user is a guest.
        bool isGuest = false;
        VersionState versionState = Unknown;
        // The configuration's current version; 0.0.0 when the state is
        // Unknown.
        VersionNumber currentVersion{0, 0, 0, QString()};
        // Empty when the state is Unknown.
        QString downloadPageUrl;
        QString binariesDownloadUrl;
    };

    // Creates realmsDir when it is missing and loads every sub-directory of
    // it (plain files are ignored); two directories of one realm key: the
    // first listed is kept, the keys of both reach the network stack.
    // Throws RuntimeException "Failed to create directory at " + path, and
    // what loading a realm throws. ownVersion stands for the program's own
    // version (About::version()) in the verdicts. The realms keep time by
    // clock.
    Database(const QDir& realmsDir, RPC::Hub& hub, CertificateDatabase& certificateDatabase,
             INetworkAccessManager& networkAccessManager, Relay::WantedRouters& wantedRouters,
             PersistentPeerKeys& persistentPeerKeys, const QString& apiUrl, std::optional<UserKey> userKey,
             std::optional<DeviceKey> deviceKey, QObject* parent,
             std::optional<VersionNumber> ownVersion = std::nullopt, Clock& clock = Clock::system());
    ~Database() override;

    // The base URL of the makers' API service, which the application hands
    // the database: the staging one when the setting "staging" is true, else
    // the production one.
    static QString apiUrl(const Settings& settings);

    // Where realm-delivered project invitations go from now on (the
    // application's project database); a second call replaces it.
    void setProjectDatabase(InvitationReceiver& projectDatabase);

    QList<std::reference_wrapper<Realm>> realms() const override;
    std::optional<std::reference_wrapper<Realm>> realm(const PeerKey& peerKey) const override;

    // Registration with a user's registration code, at the given realm or
    // the one the makers' API service names. The future yields the new
    // realm, or fails with "Can't register with an empty secret.", "There
    // is already a registration running with this secret.", "Already
    // registered to this Realm", "The realm's configuration names another
    // realm.", the registration client's message or what writing the
    // realm's files throws (the realm's new directory is then removed).
    // The realm's files are written and realmAdded follows the future; the
    // invitations of the answer are then handed to the project database.
    Q_INVOKABLE QFuture<std::reference_wrapper<Realm>> registerNewRealm(
        const QString& secret, std::optional<PeerKey> realmPeerKey = std::nullopt) override;
    // Registration as a persistent storage peer of the realm; the same
    // outcomes, with "There is already a registration running for this
    // realm." while one runs for the key.
    Q_INVOKABLE QFuture<std::reference_wrapper<Realm>> registerAtRealmAsPersistentPeer(
        const PeerKey& realmPeerKey) override;

    // The verdicts. realmVersionState logs the Bug "Failed to get
    // VersionState from the Realm." for a configuration that lacks a
    // version the verdict needs.
    VersionState realmVersionState(const Realm& realm) const;
    CurrentVersionInfo currentVersionInfo(const Realm& realm) const;
    // The greatest information kept over all realms.
    CurrentVersionInfo keptVersionInfo() const;
    // Weighs the realm's information into the kept one: a greater one is
    // kept; a smaller one makes the kept one be recomputed over all realms.
    // Emits versionStateChanged, without the lock, unless the realm's
    // information equals the kept one.
    void checkVersion(const Realm& realm) override;
    // A changed flag recomputes the kept information, without a signal.
    void setIgnoreDevVersionUpdates(bool ignore);

    // One request per realm, in key order; the futures are neither awaited
    // nor combined.
    QList<QFuture<QJsonObject>> updateUserKey(const UserKey& userKey, const std::optional<DeviceKey>& deviceKey);
    QList<QFuture<void>> inviteDevice(const QString& hashedDeviceToken);
    // "RealmService::DeviceTokenEmail" {"hashed_device_token_and_salt"} to
    // the connected realm of the smallest key; a future failed with "Not
    // connected to any realm." when none is connected.
    QFuture<void> sendDeviceTokenEmail(const QString& hashedDeviceTokenAndSalt);

    // The end of a registration: builds the realm from the registration
    // answer, then writes its files, takes it into the table and finishes
    // the promise; with the registration code (a user's registration), the
    // answer's invitations then go to the project database. realmAdded
    // follows. The answer's "config" must name realmKey. Nothing is left on
    // disk when it fails.
    // A registration: with a registration code (QString), or as a
    // persistent peer of the realm of that key (PeerKey).
    using Registration = std::variant<QString, PeerKey>;
    void registered(Promise<std::reference_wrapper<Realm>> promise, const Registration& registration,
                    const PeerKey& realmKey, const QJsonObject& answer);

    // Opens the invitations of a registration answer's "invitation" with
    // the registration code and hands each one naming realmKey to the
    // project database; every one that cannot be used logs the Error
    // "Failed to create Project from encrypted invitation.". Throws nothing.
    void addInvitationsToDb(const QString& secret, const PeerKey& realmKey, const QJsonObject& invitation);

signals:
    void versionStateChanged();
    // A registration added the realm (never a realm loaded at construction).
    void realmAdded(const PeerKey& realmKey);

private slots:
    // The registrations' work, on the database's thread. The meta-types
    // "Promise<std::reference_wrapper<Realm>>" and "std::optional<PeerKey>"
    // carry queued calls.
    void registerNewRealmInternal(Promise<std::reference_wrapper<Realm>> promise, QString secret,
                                  std::optional<PeerKey> realmPeerKey);
    void registerAtRealmAsPersistentPeerInternal(Promise<std::reference_wrapper<Realm>> promise,
                                                 PeerKey realmPeerKey);

private:
    // The keys of the realm's server and its persistent peers.
    static Set<PeerKey> keysOf(const Realm& realm);
    void persistKeys(const Realm& realm);
    void addRouters(const Realm& realm);
    // Under _mutex.
    CurrentVersionInfo recomputedVersionInfo() const;
    void registrationFailed(Promise<std::reference_wrapper<Realm>> promise, const Registration& registration,
                            const Exception& e);
    // Under _mutex: the registration ended, its client goes later.
    void endRegistration(const Registration& registration);
    // Under _mutex: the realm of the answer, built, then written into a new
    // sub-directory (removed again when writing fails).
    qunique_ptr<Realm> createRealm(const PeerKey& realmKey, const QJsonObject& answer);

    mutable QMutex _mutex;
    Clock& _clock;
    QDir _realmsDir;
    RPC::Hub& _hub;
    CertificateDatabase& _certificateDatabase;
    std::optional<std::reference_wrapper<InvitationReceiver>> _projectDatabase;
    INetworkAccessManager& _networkAccessManager;
    Relay::WantedRouters& _wantedRouters;
    PersistentPeerKeys& _persistentPeerKeys;
    std::optional<UserKey> _userKey;
    std::optional<DeviceKey> _deviceKey;
    QString _apiUrl;
    VersionNumber _ownVersion;
    Watcher::Bag<Database> _watchers{this};
    std::map<PeerKey, qunique_ptr<Realm>> _realms;
    std::map<QString, qunique_ptr<RegistrationClient>> _registrations;
    std::map<PeerKey, qunique_ptr<PersistentPeerRegistrationClient>> _persistentRegistrations;
    CurrentVersionInfo _currentVersionInfo;
    std::atomic<bool> _ignoreDevVersionUpdates{true};
};

// isGuest first (a guest is greater), then the state's number, then the
// current version.
bool operator>(const Database::CurrentVersionInfo& a, const Database::CurrentVersionInfo& b);
// isGuest, the state and the current version; the URLs take no part.
bool operator==(const Database::CurrentVersionInfo& a, const Database::CurrentVersionInfo& b);

} // namespace Realm

Q_DECLARE_METATYPE(Promise<std::reference_wrapper<Realm::Realm>>)
Q_DECLARE_METATYPE(std::optional<PeerKey>)
