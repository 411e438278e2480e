// A device and a realm built from the project's own server side, in one
// process: the realm's configuration on a real INI file and its user
// registry in SQLite behind the realm procedures, the device's real realm
// database registering with a user's plain code through the API stand-in;
// then the realm's pushes, file locks and refreshes between the two.
#include "Pylvan/Realm/Support/DatabaseTesting.h"

#include "RealmStandInServer.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/FileLock/ClientRPCServer.h"
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/FileLockService.h"
#include "Pylvan/FileLock/ProjectRealms.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/ClientRefresher.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Pylvan/Realm/RealmConfig.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserStore.h"
#include "Support/Files.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace RealmStandInRegistrationTestLocal {

namespace {

using TestSupport::failureOf;

// A file that is missing, unreadable or not a JSON object gives an empty object. Tests can
// therefore poll a file that is yet to be written: value() is then undefined and the comparison
// simply stays false until the content arrives.
QJsonObject jsonFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The device's lock service finds the realm's lock client for one project.
class OneProjectRealms : public FileLock::ProjectRealms {
public:
    // Any project but the one known here gets a null client, and so does the known one until a
    // registration has set it.
    FileLock::Client* lockClientOf(const QByteArray& projectUuid) const override
    {
        return projectUuid == uuid ? client.load() : nullptr;
    }

    QByteArray uuid = QByteArray(16, 'p');
    // Atomic, so that the test can set or clear the pointer while the lock service looks it up on
    // another thread. The pointer doesn't own the client, so it has to be cleared before the realm
    // that holds the client goes.
    std::atomic<FileLock::Client*> client{nullptr};
};

// The constructor body builds both sides in order of dependence: settings, configuration, user
// store and server for the realm, then database, push service and lock service for the device.
// Each takes references to objects made before it. The nodes, keys, routers and event log are
// plain members declared above those pointers, so they outlive them.
class RealmStandInRegistrationTest : public ::testing::Test {
protected:
    RealmStandInRegistrationTest()
    {
        Cryptography::init();
        realm.meet(device);
        stranger.meet(device);
        // The file has to be on disk before the settings are read from it. Its name, version and
        // binaries domain are the values that the tests later find in the device's config.json.
        TestSupport::writeFile(temp.filePath("realm.ini"),
                               "[Realm]\nName=Acme\nbinariesDomain=https://dl.example.org\nuuid=r1\n"
                               "MinimumSupportedVersion=1.0.0\nCurrentVersion=1.2.0\n");
        settings = Settings::fromQSettings(temp.filePath("realm.ini"));
        config = std::make_unique<Realm::RealmConfig>(*settings, realm.device.key, nullptr);
        store.emplace(Realm::UserStore::create(temp.filePath("users.sqlite")));
        server = std::make_unique<Realm::RealmStandInServer>(realm.hub(), realm.device.key, *config, *store, nullptr);
        server->expose(realm.device.map);
        api.answer(200, RegistrationTesting::lookupBody(realm.certificate()));

        database = std::make_unique<Realm::Database>(QDir(temp.filePath("realms")), device.hub(),
                                                     device.hub().certificates(), network, routers, keys, api.url(),
                                                     std::nullopt, std::nullopt, nullptr);
        // The receiver is set before a test can register, so that invitations which come with the
        // registration find somewhere to go.
        database->setProjectDatabase(receiver);
        pushes = std::make_unique<Realm::ClientRPCServer>(*database, routers, keys, eventLog, nullptr);
        pushes->expose(device.device.map);
        lockService = std::make_unique<FileLock::ClientRPCServer>(projects, nullptr);
        lockService->expose(device.device.map);
    }
    ~RealmStandInRegistrationTest() override
    {
        // The reload test destroys the push service itself, so the pointer may be null here.
        if (pushes)
            pushes->stop();
        // Work on the pool may still use the services, so it ends before they are destroyed. The
        // refresher and the push service hold references to the database and go before it. The
        // second wait and the drain take care of work and events that the destruction itself set
        // off.
        pool.waitForDone();
        refresher.reset();
        lockService.reset();
        pushes.reset();
        database.reset();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    // A new user of the registry, invited to a project before it registers.
    Realm::User invitedUser()
    {
        // The user exists in the registry but has no device yet, so its registration token is
        // still unused. The invitation is kept in a member because a test later compares it with
        // what reached the project database.
        Realm::User user = store->createUser("Ada", "ada@example.org", "Acme", "admin", false);
        AccessControl list(owner);
        invitation = list.emailInvitation("owner", "project", AccessControlListRole::Participant, "ada@example.org",
                                          owner);
        user.invite(realm.device.key, *invitation);
        return user;
    }

    // Registers the device with the code, waits for the end and points the lock service at the new
    // realm's lock client. The realm belongs to the database, so the returned reference is valid
    // only until the database is reset.
    Realm::Realm& registered(const QString& code)
    {
        QFuture<std::reference_wrapper<Realm::Realm>> joined = database->registerNewRealm(code);
        // EXPECT is used since the fatal ASSERT macros need a function that returns void. After a
        // failed registration result() rethrows the stored exception, so the test doesn't go on
        // with a realm that isn't there.
        EXPECT_TRUE(pumpUntil([&] { return joined.isFinished(); }));
        EXPECT_EQ(failureOf(joined), QString());
        projects.client = &joined.result().get().fileLockClient();
        return joined.result().get();
    }

    // The database was given the directory "realms", and each realm has a subdirectory there named
    // after its key in base64.
    QString realmFile(const QString& name) const
    {
        return temp.filePath("realms/" + realm.peer().encodeBase64() + "/" + name);
    }

    QTemporaryDir temp;
    QThreadPool pool;
    RegistrationTesting::Node device{pool, {}};
    // The realm node has to serve two sets of procedures, those for registration and those for
    // file locks. The lambda merges them inside the member initializer, because the node takes its
    // set when it is built.
    RegistrationTesting::Node realm{pool, [] {
                                        RPC::ProcedureIds served = RegistrationTesting::realmProcedures();
                                        for (const RPC::ProcedureId& id : FileLockService::identifiers())
                                            served.insert(id);
                                        return served;
                                    }()};
    // A third peer that has met the device but is not its realm, used to show that the sender of a
    // push counts.
    RegistrationTesting::Node stranger{pool, {}};
    RegistrationTesting::ApiStandIn api;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    PylvanEventLog eventLog;
    DatabaseTesting::RecordingReceiver receiver;
    OneProjectRealms projects;

    std::unique_ptr<Settings> settings;
    std::unique_ptr<Realm::RealmConfig> config;
    // An optional, because the store can only be created in the constructor body, once the
    // temporary directory is there for its SQLite file.
    std::optional<Realm::UserStore> store;
    std::unique_ptr<Realm::RealmStandInServer> server;
    std::unique_ptr<Realm::Database> database;
    std::unique_ptr<Realm::ClientRPCServer> pushes;
    std::unique_ptr<FileLock::ClientRPCServer> lockService;
    // Null except in the reload test, which is the one that creates it.
    std::unique_ptr<Realm::ClientRefresher> refresher;

    PrivateKey owner = PrivateKey::random();
    std::optional<UnencryptedInvitation> invitation;
};

TEST_F(RealmStandInRegistrationTest, TheUsersPlainCodeRegistersTheDeviceWithTheStoresUserAndConfiguration)
{
    const Realm::User created = invitedUser();
    Realm::Realm& joined = registered(created.registrationToken().secret());

    // The realm saw one registration, carrying only the code's digest.
    ASSERT_EQ(server->callCount("RegisterUser"), 1);
    EXPECT_EQ(server->calls()[0].caller, device.peer());
    // The user is fetched again by its id, so the checks below look at what the registry holds
    // after the registration.
    const std::optional<Realm::User> stored = store->getUserById(created.id());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isRegistered());
    EXPECT_TRUE(stored->hasKey(device.peer()));

    // The device's files say what the realm holds.
    EXPECT_EQ(jsonFile(realmFile("config.json")), Realm::ClientConfig(*config).toJson());
    EXPECT_EQ(jsonFile(realmFile("current_user.json")), Realm::CurrentUser(*stored).toJson());
    EXPECT_EQ(joined.config().name, "Acme");
    EXPECT_EQ(joined.currentUser().email, "ada@example.org");

    // The invitation sealed for the user before it registered reached the
    // project database, naming the realm.
    ASSERT_TRUE(pumpUntil([&] { return receiver.calls.size() == 1; }));
    EXPECT_EQ(receiver.calls[0].realm, realm.peer());
    // Both members are compared in their serialised form, converted with the same flag.
    EXPECT_EQ(ModelToBix::convert(receiver.calls[0].member, false),
              ModelToBix::convert(invitation->accessControlListMember(), false));
}

TEST_F(RealmStandInRegistrationTest, ACodeThatIsUnknownOrUsedRegistersNothing)
{
    const Realm::User created = invitedUser();
    // The first device uses up the code here, which makes the first case below a used one.
    registered(created.registrationToken().secret());

    // A second device trying the used code, and one with a made-up code.
    RegistrationTesting::Node second{pool, {}};
    realm.meet(second);
    QTemporaryDir otherTemp;
    Realm::Database other(QDir(otherTemp.filePath("realms")), second.hub(), second.hub().certificates(), network,
                          routers, keys, api.url(), std::nullopt, std::nullopt, nullptr);
    struct Case {
        QString code;
        QString failure;
    };
    // Both codes get as far as the realm, and the two messages tell which reason it had: a user
    // that already registered or a code that matches no user.
    const Case cases[] = {{created.registrationToken().secret(), "User is already registered."},
                          {"made-up-code", "Unknown registration code"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        QFuture<std::reference_wrapper<Realm::Realm>> joined = other.registerNewRealm(c.code);
        ASSERT_TRUE(pumpUntil([&] { return joined.isFinished(); }));
        EXPECT_EQ(failureOf(joined), c.failure);
    }
    // A refusal must leave no trace on either side: no realm in the database, no directory on disk
    // and no key of the second device added to the user.
    EXPECT_TRUE(other.realms().isEmpty());
    EXPECT_FALSE(QDir(otherTemp.filePath("realms/" + realm.peer().encodeBase64())).exists());
    EXPECT_FALSE(store->getUserById(created.id())->hasKey(second.peer()));
}

TEST_F(RealmStandInRegistrationTest, TheRealmsConfigurationChangesArePushedIntoTheDevicesFile)
{
    Realm::Realm& joined = registered(invitedUser().registrationToken().secret());
    const PeerKey storage = PrivateKey::random().publicKey();

    server->setName("Acme Two");
    // The setter returns before the device has taken the push, so each change is awaited on the
    // device's side. Reading the file and not just the object shows that the push was stored as
    // well.
    ASSERT_TRUE(pumpUntil([&] { return jsonFile(realmFile("config.json")).value("name") == "Acme Two"; }));
    server->addPersistentPeer(storage, "Cellar");
    ASSERT_TRUE(pumpUntil([&] { return joined.config().persistentPeers.size() == 1; }));
    EXPECT_EQ(joined.config().persistentPeers[0].peerKey, storage);
    // A persistent peer of the realm is also wanted as a router, so it has to enter the shared set
    // with the push and leave it again when the peer is removed.
    EXPECT_TRUE(routers.routers().contains(storage));
    config->setCurrentVersion(*VersionNumber::fromString("1.3.0"));
    ASSERT_TRUE(pumpUntil([&] { return jsonFile(realmFile("config.json")).value("current_version") == "1.3.0"; }));
    EXPECT_EQ(jsonFile(realmFile("config.json")).value("binaries_download_url"),
              "https://dl.example.org/1.3.0/index.json");
    server->removePersistentPeer(storage);
    ASSERT_TRUE(pumpUntil([&] { return joined.config().persistentPeers.isEmpty(); }));
    EXPECT_FALSE(routers.routers().contains(storage));

    // Apart from the binaries' URL, which only pushes carry, the device's
    // file is the realm's view of its configuration.
    QJsonObject file = jsonFile(realmFile("config.json"));
    file.insert("binaries_download_url", "");
    EXPECT_EQ(file, Realm::ClientConfig(*config).toJson());

    // The realm reads the device's event log.
    EventLog::Event mark;
    // The mark goes into the log before the realm asks for it, so the answer has to contain it.
    // Searching the whole JSON text for the mark keeps the test independent of how events are laid
    // out.
    mark.insertFrame(EventLog::Frame(QStringLiteral("stand-in mark"), {}, HERE));
    eventLog.addNotice(mark);
    QFuture<QJsonObject> events = server->eventLogOf(device.peer(), {});
    ASSERT_TRUE(pumpUntil([&] { return events.isFinished(); }));
    EXPECT_EQ(failureOf(events), QString());
    EXPECT_TRUE(QJsonDocument(events.result()).toJson().contains("stand-in mark"));
}

TEST_F(RealmStandInRegistrationTest, ALockHeldThroughTheRealmEntersAndLeavesTheCacheAndOnlyTheRealmMayPush)
{
    Realm::Realm& joined = registered(invitedUser().registrationToken().secret());
    FileLock::Client& locks = joined.fileLockClient();
    // The lock request needs a live connection, so the test waits for the one that the realm's
    // leases bring about.
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));

    QFuture<bool> acquired = locks.acquireLock(projects.uuid, "docs/plan.txt");
    ASSERT_TRUE(pumpUntil([&] { return acquired.isFinished(); }));
    ASSERT_EQ(failureOf(acquired), QString());
    EXPECT_TRUE(acquired.result());
    // One lock on each side shows that the two agree. The ASSERTs also protect the [0] accesses
    // that follow.
    ASSERT_EQ(locks.cache().findByFileInfo(projects.uuid, "docs/plan.txt").size(), 1);
    ASSERT_EQ(server->locks().size(), 1);
    EXPECT_EQ(server->locks()[0].peer(), device.peer());

    // Another device of the network pushes a release of that lock: the
    // device answers and keeps its cache.
    FileLock::Lock foreign = locks.cache().findByFileInfo(projects.uuid, "docs/plan.txt")[0];
    foreign.setState(FileLock::State::Released);
    QJsonObject push = foreign.toJson();
    // The stranger sends the raw procedure, so the version field that goes with a lock update is
    // added by hand.
    push.insert("version", "1");
    // The lease makes the stranger's hub connect to the device, and the variable keeps it held
    // until the end of the test.
    Packet::Lease toDevice = stranger.hub().lease(device.peer());
    ASSERT_TRUE(pumpUntil([&] { return stranger.hub().isConnectedTo(device.peer()); }));
    QFuture<QJsonObject> pushed = stranger.hub().send<FileLockService::Update>(device.peer(), push);
    ASSERT_TRUE(pumpUntil([&] { return pushed.isFinished(); }));
    // The stranger is not told that its push was ignored: the call succeeds, and the lock still in
    // the cache is the only sign.
    EXPECT_EQ(failureOf(pushed), QString());
    EXPECT_EQ(locks.cache().size(), 1);

    // The same push from the realm is taken.
    QFuture<QJsonObject> fromRealm = server->pushLock(device.peer(), foreign);
    ASSERT_TRUE(pumpUntil([&] { return fromRealm.isFinished(); }));
    EXPECT_EQ(failureOf(fromRealm), QString());
    EXPECT_EQ(locks.cache().size(), 0);

    // Acquired again, then released: the realm lets go too.
    QFuture<bool> again = locks.acquireLock(projects.uuid, "docs/plan.txt");
    ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }));
    ASSERT_EQ(failureOf(again), QString());
    ASSERT_EQ(locks.cache().size(), 1);
    locks.releaseLock(projects.uuid, "docs/plan.txt");
    // The device's cache is empty as soon as releaseLock returns, without waiting for the realm.
    // The realm hears of it by a call, so its side is polled.
    EXPECT_EQ(locks.cache().size(), 0);
    EXPECT_TRUE(pumpUntil([&] { return server->locks().isEmpty(); }));
}

TEST_F(RealmStandInRegistrationTest, TheUsersRequestsForGuestsKeysAndDevicesLandInTheRegistry)
{
    Realm::Realm& joined = registered(invitedUser().registrationToken().secret());
    AccessControl list(owner);
    const UnencryptedInvitation forGuest =
        list.emailInvitation("owner", "project", AccessControlListRole::Participant, "bo@example.org", owner);

    QFuture<void> invited =
        joined.guestInvitationClient().inviteGuestUser("Bo", "bo@example.org", "Guests", "", forGuest);
    ASSERT_TRUE(pumpUntil([&] { return invited.isFinished(); }));
    ASSERT_EQ(failureOf(invited), QString());
    // The guest is looked up in the store by e-mail, which shows that the invitation created a
    // registry user marked as a guest with the invitation attached.
    std::optional<Realm::User> guest = store->getUserByEmail("bo@example.org");
    ASSERT_TRUE(guest);
    EXPECT_TRUE(guest->isGuest());
    EXPECT_EQ(guest->invites().size(), 1);

    QFuture<QJsonObject> removed = joined.removeGuestUser("bo@example.org");
    ASSERT_TRUE(pumpUntil([&] { return removed.isFinished(); }));
    EXPECT_EQ(failureOf(removed), QString());
    EXPECT_FALSE(store->getUserByEmail("bo@example.org"));

    // The user's key, with this device signed into it.
    const PrivateKey userSecret = PrivateKey::random();
    // The user key holds the secret half encrypted and the public half in the clear. The symmetric
    // key is thrown away at once, since the test never decrypts the secret and compares only the
    // public key.
    const Realm::UserKey userKey(SymmetricKey::generateKey().encrypt(userSecret.key().toQByteArray()),
                                 userSecret.publicKey());
    // The device key is this device's key signed with the user's secret, so the realm gets both
    // the user key and a device that belongs to it in one request.
    QFuture<QJsonObject> keyed = joined.updateUserKey(userKey, Realm::DeviceKey(device.device.key, userSecret));
    ASSERT_TRUE(pumpUntil([&] { return keyed.isFinished(); }));
    ASSERT_EQ(failureOf(keyed), QString());
    const Realm::User ada = *store->getUserByPeerKey(device.peer(), false);
    ASSERT_TRUE(ada.userKey());
    EXPECT_EQ(ada.userKey()->publicKey(), userSecret.publicKey());
    EXPECT_TRUE(ada.hasKey(Realm::DeviceKey(device.device.key, userSecret)));

    QFuture<void> device2 = joined.inviteDevice("token-digest");
    ASSERT_TRUE(pumpUntil([&] { return device2.isFinished(); }));
    EXPECT_EQ(failureOf(device2), QString());
    // The user object was fetched before the device was invited, yet it must show the token. A
    // User therefore reads the store's present state and is not a snapshot.
    EXPECT_EQ(ada.deviceTokens(), QStringList{"token-digest"});

    // A guest's e-mail that nobody holds is refused.
    QFuture<QJsonObject> unknown = joined.removeGuestUser("nobody@example.org");
    ASSERT_TRUE(pumpUntil([&] { return unknown.isFinished(); }));
    // The refusal comes back through the future as its failure message.
    EXPECT_EQ(failureOf(unknown), "No such guest");
}

TEST_F(RealmStandInRegistrationTest, AReloadedRealmAsksForItsUserOnceAndTakesWhatChangedMeanwhile)
{
    registered(invitedUser().registrationToken().secret());
    // The connection stays up across the reload, so that the new realm
    // database finds the realm connected at once.
    const Packet::Lease keepConnected = device.hub().lease(realm.peer());
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));
    // The device goes, as at a restart (its push service with it: nothing
    // is pushed from here on); the realm changes meanwhile.
    pushes->stop();
    pushes.reset();
    // The lock client belongs to a realm in the database, so the pointer is cleared before the
    // database goes. Otherwise the lock service could still hand out a client that no longer
    // exists.
    projects.client = nullptr;
    database.reset();
    // The settings and the store are changed directly and not through the server's setters, so
    // nothing announces the changes. The device can learn of them only by asking.
    settings->setValue("Realm/Name", "Quietly renamed");
    store->getUserByPeerKey(device.peer(), false)->setCompany("Other Co");

    // The same directory is used again, so the realm is loaded from the files that the
    // registration wrote and no code is needed.
    database = std::make_unique<Realm::Database>(QDir(temp.filePath("realms")), device.hub(),
                                                 device.hub().certificates(), network, routers, keys, api.url(),
                                                 std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(database->realm(realm.peer()));
    Realm::Realm& loaded = database->realm(realm.peer())->get();
    // The refresher comes last because it needs the loaded realm. It finds the connection kept up
    // by the lease above and asks the realm for the user.
    refresher = std::make_unique<Realm::ClientRefresher>(device.hub(), *database, routers, keys, eventLog, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return loaded.config().name == "Quietly renamed"; }))
        << server->callCount("GetUser");
    // The company is checked without a further wait: once the new name is visible, the changed
    // user must have been taken too, in memory and on disk.
    EXPECT_EQ(loaded.currentUser().company, "Other Co");
    EXPECT_EQ(jsonFile(realmFile("current_user.json")).value("company"), "Other Co");
    // One GetUser call brought both changes, and RegisterUser still stands at the single call of
    // the first registration, so the reload did not register again.
    EXPECT_EQ(server->callCount("GetUser"), 1);
    EXPECT_EQ(server->callCount("RegisterUser"), 1);
}

} // namespace

} // namespace RealmStandInRegistrationTestLocal
