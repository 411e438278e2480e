// The realm database between a device and realms on real hubs of the
// in-process loopback network, with a real project database: loading the
// realms directory, registrations and their refusals, the realm's files, the
// keys handed to the network stack, realm-delivered invitations, the
// version verdicts and the device-token e-mail.
#include "Pylvan/Realm/Support/DatabaseTesting.h"

#include "Pylvan/Constants.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSemaphore>

#include <sys/resource.h>

#include <csignal>

namespace DatabaseTestLocal {

using DatabaseTesting::RealmDatabaseTest;
using DatabaseTesting::answer;
using DatabaseTesting::invitationJson;
using DatabaseTesting::pendingBytes;
using RealmTesting::configJson;
using RealmTesting::userJson;
using RealmTesting::writeRealmFiles;
using TestSupport::failureOf;

namespace {

using RealmRef = std::reference_wrapper<Realm::Realm>;
// Text the tests look for in the log when an invitation, or a single box of it, gives no project.
// It is only logged: a registration whose invitation fails this way still ends well.
const QString invitationError = QStringLiteral("Failed to create Project from encrypted invitation.");

// The configuration is taken by value, so the caller's object stays as it was. A list already
// under the key is replaced, not extended.
QJsonObject withPersistentPeers(QJsonObject config, const QList<PeerKey>& peers)
{
    QJsonArray list;
    for (const PeerKey& peer : peers)
        list.append(Realm::PersistentPeer(peer, "storage", "").toJson());
    config.insert("persistent_peers", list);
    return config;
}

// A file that cannot be opened gives the same empty array as an empty file, so the caller has to
// know that the file exists.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(RealmDatabaseApiUrl, StagingPicksTheSecondBaseUrl)
{
    // A missing setting and an explicit false both lead to the production address. The last check
    // keeps the two constants apart, since with equal ones the other three would pass whatever the
    // setting did.
    EXPECT_EQ(Realm::Database::apiUrl(Settings::FromMap({})), PylvanConstants::productionApiUrl);
    EXPECT_EQ(Realm::Database::apiUrl(Settings::FromMap({{"staging", false}})), PylvanConstants::productionApiUrl);
    EXPECT_EQ(Realm::Database::apiUrl(Settings::FromMap({{"staging", true}})), PylvanConstants::stagingApiUrl);
    EXPECT_NE(QString(PylvanConstants::productionApiUrl), QString(PylvanConstants::stagingApiUrl));
}

TEST_F(RealmDatabaseTest, LoadMakesTheDirectoryIgnoresFilesAndKeepsTheFirstDirectoryOfAKey)
{
    // The directory must be absent here, or its existence after open() would prove nothing about
    // the construction making it.
    ASSERT_FALSE(realmsDir().exists());
    EXPECT_TRUE(open().realms().isEmpty());
    EXPECT_TRUE(realmsDir().exists());

    const PeerKey twice = RealmTesting::newPeer();
    const PeerKey other = RealmTesting::newPeer();
    const PeerKey peerA = RealmTesting::newPeer();
    const PeerKey peerB = RealmTesting::newPeer();
    TestSupport::writeFile(realmsDir().filePath("notes.txt"), "not a realm");
    // Neither directory is named after its key, so the key of a realm must come from config.json.
    // The two configurations share one key but differ in name and persistent peer, which shows
    // later which of them became the realm and what was kept of the other.
    writeRealmFiles(realmsDir().filePath("a"), withPersistentPeers(configJson(twice, "in a"), {peerA}), userJson());
    writeRealmFiles(realmsDir().filePath("b"), withPersistentPeers(configJson(twice, "in b"), {peerB}), userJson());
    writeRealmFiles(realmDir(other), configJson(other, "other"), userJson());
    // The directory the file system lists first of the two.
    QString first;
    // Unsorted leaves the names in the file system's own order, which may differ between machines.
    // The expected winner is therefore worked out here and not written down as "a" or "b".
    for (const QString& name : realmsDir().entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted))
        if (first.isEmpty() && (name == "a" || name == "b"))
            first = name;

    Realm::Database& loaded = open();
    const QList<RealmRef> realms = loaded.realms();
    ASSERT_EQ(realms.size(), 2);
    // realms() lists by ascending key, whatever the order of the directories.
    EXPECT_TRUE(realms[0].get().peerKey() < realms[1].get().peerKey());
    ASSERT_TRUE(loaded.realm(twice));
    EXPECT_EQ(loaded.realm(twice)->get().name(), "in " + first);
    EXPECT_EQ(loaded.realm(other)->get().name(), "other");
    // A persistent peer is a peer of the realm's network, not a realm, so the look-up by its key
    // finds nothing.
    EXPECT_FALSE(loaded.realm(peerA));
    // Both peerA and peerB are expected, though only one of their directories became the realm:
    // the persistent peers of the directory passed over still reach the keys and the routers.
    for (const PeerKey& key : {twice, other, peerA, peerB}) {
        EXPECT_TRUE(keys.contains(key));
        EXPECT_TRUE(routers.routers().contains(key));
    }
    // Events still queued are delivered first, so that a late realmAdded would be recorded before
    // the check. Loading from disk announces no realm.
    HubDevices::drainEvents();
    EXPECT_TRUE(added.isEmpty());
}

TEST_F(RealmDatabaseTest, ADirectoryThatDoesNotLoadEndsTheConstruction)
{
    const PeerKey key = RealmTesting::newPeer();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString message;
    };
    const Case cases[] = {
        {"no config", [&] { writeRealmFiles(realmDir(key), {}, userJson()); },
         "Client config file does not exist : "},
        {"broken config",
         [&] {
             writeRealmFiles(realmDir(key), configJson(key), userJson());
             TestSupport::writeFile(QDir(realmDir(key)).filePath("config.json"), "{ broken");
         },
         "Failed to parse client config: "},
        {"no user", [&] { writeRealmFiles(realmDir(key), configJson(key), {}); }, "Current user file does not exist : "},
        {"realms is a file",
         [&] {
             // The directory has to go before a plain file can take its path.
             realmsDir().removeRecursively();
             TestSupport::writeFile(realmsDir().path(), "a file");
         },
         "Failed to create directory at " + realmsDir().path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a file or a directory at this path, and neither call
        // removes both kinds. Together they give each case an empty start.
        QFile::remove(realmsDir().path());
        realmsDir().removeRecursively();
        c.prepare();
        // Only the beginning of each message is compared; what follows it is left open.
        EXPECT_TRUE(TestSupport::thrownMessage([&] { open(); }).startsWith(c.message));
        // The constructor threw, so the fixture holds no half-loaded database.
        EXPECT_FALSE(database);
    }
}

TEST_F(RealmDatabaseTest, RegistrationRefusalsAndTheRealmAlreadyKnown)
{
    Realm::Database& db = open();
    // An empty code is refused at once, before any client exists.
    auto empty = db.registerNewRealm("", realm.peer());
    // No event loop has run since the call, so the refusal is already in the future that
    // registerNewRealm returns.
    ASSERT_TRUE(empty.isFinished());
    EXPECT_EQ(failureOf(empty), "Can't register with an empty secret.");
    EXPECT_EQ(realmSide.count(), 0);

    // The realm holds its answer back until the second attempt is refused.
    QSemaphore release;
    // The semaphore starts at zero, so the handler waits in acquire() until the test releases it.
    // This keeps the first registration running for certain while the second one is tried.
    realmSide.answerWith([&](const QJsonObject&) {
        release.acquire();
        return answer(realm.peer());
    });
    auto first = db.registerNewRealm("code", realm.peer());
    auto second = db.registerNewRealm("code", realm.peer());
    // The second attempt is refused within the call, and the count of one request below shows that
    // it never reached the realm.
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(failureOf(second), "There is already a registration running with this secret.");
    EXPECT_FALSE(first.isFinished());
    release.release();
    EXPECT_EQ(failureOf(settled(first)), QString());
    EXPECT_EQ(realmSide.count(), 1);

    // The code is free again; the realm answering is already known: its
    // directory is not touched.
    const QString config = QDir(realmDir(realm.peer())).filePath("config.json");
    // The bytes show a changed file, the modification time also one written again with the same
    // content.
    const QByteArray before = fileBytes(config);
    const QDateTime modified = QFileInfo(config).lastModified();
    realmSide.answerWith([&](const QJsonObject&) {
        QJsonObject changed = answer(realm.peer());
        // The new name makes a mistake visible: had the answer been written or taken into the
        // table, the file would differ and the name would no longer be "Acme".
        changed.insert("config", configJson(realm.peer(), "renamed"));
        return changed;
    });
    // The first registration's realmAdded may still be queued. It is delivered and then cleared,
    // or it would be counted against the second registration below.
    HubDevices::drainEvents();
    added.clear();
    auto again = settled(db.registerNewRealm("code", realm.peer()));
    EXPECT_EQ(failureOf(again), "Already registered to this Realm");
    // The second request did reach the realm. A realm already known is refused only once its
    // answer is there, unlike an empty code or one in use, which are refused before anything is
    // sent.
    EXPECT_EQ(realmSide.count(), 2);
    EXPECT_EQ(fileBytes(config), before);
    EXPECT_EQ(QFileInfo(config).lastModified(), modified);
    EXPECT_EQ(db.realm(realm.peer())->get().name(), "Acme");
    EXPECT_EQ(db.realms().size(), 1);
    HubDevices::drainEvents();
    EXPECT_TRUE(added.isEmpty());

    // A realm that fails the registration fails the future with its message.
    realmSide.answerWith([](const QJsonObject&) -> QJsonObject {
        // An exception thrown in the realm's handler travels back over the connection, and its
        // message becomes the failure of the device's future.
        throw RuntimeException("This code was already used", {}, HERE);
    });
    EXPECT_EQ(failureOf(settled(db.registerNewRealm("used", realm.peer()))), "This code was already used");
}

TEST_F(RealmDatabaseTest, ARegistrationWritesTheRealmFinishesItsFutureBeforeRealmAddedAndLoadsAgain)
{
    Realm::Database& db = open();
    const PeerKey storage = RealmTesting::newPeer();
    // The storage peer in the answer's configuration lets the test follow a persistent peer from a
    // registration into the keys and routers, as the loading test does from disk.
    realmSide.answerWith([&](const QJsonObject&) {
        QJsonObject json = answer(realm.peer());
        json.insert("config", withPersistentPeers(configJson(realm.peer(), "Joined"), {storage}));
        return json;
    });
    QFuture<RealmRef> future;
    bool finishedAtSignal = false;
    QObject::connect(&db, &Realm::Database::realmAdded, [&] { finishedAtSignal = future.isFinished(); });
    // Through the look-up: the API names the realm.
    api.answer(200, RegistrationTesting::lookupBody(realm.certificate()));
    // Without a peer the code is first looked up at the API, which accounts for the single request
    // seen there.
    future = settled(db.registerNewRealm("code"));
    ASSERT_EQ(failureOf(future), QString());
    // The addresses are compared, not the contents: the future refers to the realm in the table,
    // not to a copy of it.
    EXPECT_EQ(&future.result().get(), &db.realm(realm.peer())->get());
    EXPECT_EQ(api.seen().size(), 1);

    // realmAdded may come after the future has finished, so settled() alone does not guarantee
    // that it was recorded.
    ASSERT_TRUE(pumpUntil([&] { return !added.isEmpty(); }));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].key, realm.peer());
    EXPECT_TRUE(added[0].found);
    EXPECT_TRUE(finishedAtSignal);

    // A key of 32 bytes has 256 bits; at 6 bits a character that makes 43 characters without
    // padding. The same text names the realm's directory, as checked below.
    EXPECT_EQ(realm.peer().encodeBase64().size(), 43);
    EXPECT_EQ(filesOf(realm.peer()), (QStringList{"config.json", "current_user.json"}));
    // The realm's directory is the only entry, so the registration left nothing else beside it.
    EXPECT_EQ(realmsDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{realm.peer().encodeBase64()});
    for (const PeerKey& key : {realm.peer(), storage}) {
        EXPECT_TRUE(keys.contains(key));
        EXPECT_TRUE(routers.routers().contains(key));
    }

    // A restart loads it, without realmAdded.
    Realm::Database& again = open();
    // This database was built from the two files alone, so what it knows of the realm, its name
    // and user included, was read back from disk.
    ASSERT_TRUE(again.realm(realm.peer()));
    EXPECT_EQ(again.realm(realm.peer())->get().name(), "Joined");
    EXPECT_EQ(again.realm(realm.peer())->get().currentUser().name, "Ada");
    HubDevices::drainEvents();
    EXPECT_TRUE(added.isEmpty());
}

TEST_F(RealmDatabaseTest, PersistentPeerRegistrationRunsOncePerRealm)
{
    Realm::Database& db = open();
    QSemaphore release;
    realmSide.answerWith([&](const QJsonObject& request) {
        // This procedure sends an empty request. There is no code that could tell two attempts
        // apart, which is why the guard against a second one goes by realm.
        EXPECT_EQ(request, QJsonObject());
        release.acquire();
        return answer(realm.peer());
    });
    auto first = db.registerAtRealmAsPersistentPeer(realm.peer());
    auto second = db.registerAtRealmAsPersistentPeer(realm.peer());
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(failureOf(second), "There is already a registration running for this realm.");
    release.release();
    ASSERT_EQ(failureOf(settled(first)), QString());
    // value(0) gives a default entry when there was no call, so a missing call fails the
    // comparison and does not read past the list.
    EXPECT_EQ(realmSide.calls().value(0).procedure, "RegisterPersistentPeer");
    EXPECT_EQ(filesOf(realm.peer()), (QStringList{"config.json", "current_user.json"}));
    ASSERT_TRUE(pumpUntil([&] { return !added.isEmpty(); }));
    EXPECT_EQ(added[0].key, realm.peer());

    // The first registration used up the permit released before. The handler still waits on the
    // semaphore, so it needs a new permit in advance or this registration would never be answered.
    release.release();
    EXPECT_EQ(failureOf(settled(db.registerAtRealmAsPersistentPeer(realm.peer()))), "Already registered to this Realm");
}

// Answers that make no realm, handed to the end of a registration: the
// future fails, nothing is written, no realm and no signal.
TEST_F(RealmDatabaseTest, AnAnswerThatMakesNoRealmWritesNothing)
{
    Realm::Database& db = open();
    const PeerKey key = RealmTesting::newPeer();
    QJsonObject badKey = answer(key);
    // A peer_key that is present but too short for a public key. The user below gets the same
    // flaw, so both halves of an answer are tested on their own.
    badKey.insert("config", QJsonObject{{"name", "x"}, {"peer_key", "short"}});
    QJsonObject badUser = answer(key);
    badUser.insert("user", QJsonObject{{"name", "x"}, {"user_key", QJsonObject{{"public_key", "short"}}}});
    // A missing configuration ends with the same message as a malformed key, because an absent key
    // fails the size check too. The first case is well formed throughout and fails only because
    // its key is not the one the registration was made for.
    const struct {
        const char* name;
        QJsonObject json;
        QString message;
    } cases[] = {
        {"another realm's configuration", answer(RealmTesting::newPeer()), "The realm's configuration names another realm."},
        {"no configuration", QJsonObject{{"user", userJson()}}, "Invalid size byte array for public key"},
        {"malformed realm key", badKey, "Invalid size byte array for public key"},
        {"malformed user key", badUser, "Invalid size byte array for public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Promise<RealmRef> promise;
        // The answer goes straight into the last step, with no realm or network involved. The step
        // settles the promise before it returns, so the future can be read at once.
        db.registered(promise, Realm::Database::Registration(QStringLiteral("code")), key, c.json);
        auto future = promise.future();
        ASSERT_TRUE(future.isFinished());
        EXPECT_EQ(failureOf(future), c.message);
        // All cases share one key, so anything left on disk or in the table by one of them would
        // also spoil the next.
        EXPECT_FALSE(QFileInfo::exists(realmDir(key)));
        EXPECT_FALSE(db.realm(key));
        EXPECT_FALSE(keys.contains(key));
    }
    HubDevices::drainEvents();
    EXPECT_TRUE(added.isEmpty());
}

// Writing the realm's second file fails (a file size limit): the directory
// made for it goes again, so that the next start does not fail on it.
TEST_CHILD(realmDatabaseFailedWrite)
{
    // The child runs without the fixture and has to set up the cryptography and each part the
    // database needs by itself. Every failed check returns its own number, so the exit code tells
    // the parent which one it was.
    Cryptography::init();
    const QDir realms(args.value(0));
    QThreadPool pool;
    RegistrationTesting::Node device(pool, {});
    TimedNetworkAccessManager network(nullptr, std::chrono::seconds(5));
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    Realm::Database db(realms, device.hub(), device.hub().certificates(), network, routers, keys, "http://127.0.0.1:1",
                       std::nullopt, std::nullopt, nullptr);
    int added = 0;
    QObject::connect(&db, &Realm::Database::realmAdded, [&] { ++added; });
    const PeerKey key = RealmTesting::newPeer();
    QJsonObject user = userJson();
    // With 100000 characters the user file is far above the limit of 8192 bytes set below, while
    // the configuration stays under it. The first file is therefore written and the second fails,
    // which leaves a directory to be removed.
    user.insert("description", QString(100000, 'd'));

    // By default this signal ends a process that writes past its file size limit. Ignored, it lets
    // the write fail with an error that the database can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft and the hard limit are both lowered, and they hold for every file the process
    // writes from then on. An ordinary process cannot raise the hard limit again, so this cannot
    // be done in the test process itself.
    rlimit limit{8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    Promise<RealmRef> promise;
    db.registered(promise, Realm::Database::Registration(QStringLiteral("code")), key, answer(key, {}, user));
    const QString message = failureOf(promise.future());
    if (!message.startsWith("Failed to write current user to disk: "))
        return 3;
    // Hidden entries are listed too, so a leftover temporary file would be noticed as well as the
    // directory.
    if (!realms.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        return 4;
    // The failure must leave memory as clean as the disk: no realm in the table and no key handed
    // to the network.
    if (db.realm(key) || keys.contains(key))
        return 5;
    HubDevices::drainEvents();
    if (added != 0)
        return 6;
    return 0;
}

TEST_F(RealmDatabaseTest, AFailedWriteRemovesTheRealmsNewDirectory)
{
    const auto result = TestSupport::runChild("realmDatabaseFailedWrite", {realmsDir().path()});
    // A child ended by a signal has no meaningful exit code, so a normal exit is required before
    // the code is compared.
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The next start finds nothing to fail on.
    EXPECT_TRUE(open().realms().isEmpty());
}

TEST_F(RealmDatabaseTest, OneCorruptBoxOfThreeLeavesTheOtherTwoProjects)
{
    open();
    ProjectDatabase& projectDatabase = openProjects();
    const PrivateKey realmKey = PrivateKey::random();
    const QByteArray uuid1(16, '1'), uuid3(16, '3');
    const PublicKey me = device.hub().privateKey().publicKey();
    // The empty middle entry only holds a place for the box that is put in below. The outer two
    // are sealed properly and name the realm the answer is said to come from.
    QJsonObject invitation = invitationJson(
        "code", realmKey,
        {pendingBytes(inviter.inviteDevice(me, uuid1), realmKey.publicKey()), QByteArray(),
         pendingBytes(inviter.inviteDevice(me, uuid3), realmKey.publicKey())});
    QJsonArray boxes = invitation.value("encrypted_invitations").toArray();
    // QJsonArray holds values, so changing this copy does not touch the invitation until it is
    // inserted again.
    boxes[1] = QStringLiteral("bm90IGEgYm94IGF0IGFsbCwgbm90IGEgYm94IGF0IGFsbCwgbm90IGEgYm94");
    invitation.insert("encrypted_invitations", boxes);

    TestSupport::LogCapture capture;
    database->addInvitationsToDb("code", realmKey.publicKey(), invitation);
    // Waiting for both projects, the one before the bad box and the one after it, shows that the
    // failure does not end the run over the boxes.
    ASSERT_TRUE(pumpUntil([&] {
        return projectDatabase.projectDescriptorByUuid(uuid1) && projectDatabase.projectDescriptorByUuid(uuid3);
    }));
    EXPECT_EQ(projectDatabase.projectDescriptors().size(), 2u);
    // One bad box gives one entry; the failure is reported per box and not for the whole
    // invitation.
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, invitationError));
}

TEST_F(RealmDatabaseTest, RecordsNamingAnotherRealmOrNoneAreSkipped)
{
    open();
    ProjectDatabase& projectDatabase = openProjects();
    const PrivateKey realmKey = PrivateKey::random();
    const PublicKey me = device.hub().privateKey().publicKey();
    const QByteArray foreign(16, 'f'), none(16, 'n'), own(16, 'o');
    // All three boxes are sealed for the same code and by the same realm, so they all open. They
    // differ only in the realm named inside: a foreign one, none, and the sender itself. Only the
    // last is accepted.
    const QJsonObject invitation =
        invitationJson("code", realmKey,
                       {pendingBytes(inviter.inviteDevice(me, foreign), RealmTesting::newPeer()),
                        pendingBytes(inviter.inviteDevice(me, none), std::nullopt),
                        pendingBytes(inviter.inviteDevice(me, own), realmKey.publicKey())});
    TestSupport::LogCapture capture;
    database->addInvitationsToDb("code", realmKey.publicKey(), invitation);
    ASSERT_TRUE(pumpUntil([&] { return projectDatabase.projectDescriptorByUuid(own) != nullptr; }));
    // The wait ends with the accepted project. The drain gives projects wrongly made from the
    // other two records time to appear before they are counted.
    HubDevices::drainEvents();
    EXPECT_EQ(projectDatabase.projectDescriptors().size(), 1u);
    EXPECT_EQ(projectDatabase.projectDescriptorByUuid(foreign), nullptr);
    EXPECT_EQ(projectDatabase.projectDescriptorByUuid(none), nullptr);
    // Two errors in all and two messages with this text: each skipped record is logged once, and
    // no other error hides among them.
    EXPECT_EQ(capture.count(Severity::Error), 2);
    EXPECT_EQ(capture.messages().filter(invitationError).size(), 2);
}

TEST_F(RealmDatabaseTest, TheAnswersInvitationsReachTheReceiverWhole)
{
    open();
    DatabaseTesting::RecordingReceiver receiver;
    const PrivateKey realmKey = PrivateKey::random();
    const auto invited = inviter.inviteDevice(device.peer(), QByteArray(16, 'r'));
    const QByteArray plaintext = pendingBytes(invited, realmKey.publicKey());
    TestSupport::LogCapture capture;

    // Before the project database is set: a Bug, nothing handed over.
    database->addInvitationsToDb("code", realmKey.publicKey(), invitationJson("code", realmKey, {plaintext}));
    EXPECT_TRUE(capture.contains(Severity::Bug, "No ProjectDatabase set"));

    database->setProjectDatabase(receiver);
    // The same record is sent twice on purpose. Both arrive at the receiver, so duplicates are not
    // filtered out on this path.
    database->addInvitationsToDb("code", realmKey.publicKey(), invitationJson("code", realmKey, {plaintext, plaintext}));
    // No events are processed in between: the receiver is called before addInvitationsToDb
    // returns.
    ASSERT_EQ(receiver.calls.size(), 2);
    EXPECT_EQ(receiver.calls[0].member, invited.member);
    EXPECT_EQ(receiver.calls[0].realm, realmKey.publicKey());
    EXPECT_EQ(receiver.calls[0].invitationKey, invited.invitationKey);

    // More boxes than an answer may carry: none is opened.
    QList<QByteArray> many;
    // Each of these boxes would open by itself, so only their number can be the reason for the
    // refusal. The receiver still has its two earlier calls afterwards, and a single error covers
    // the whole answer.
    for (int i = 0; i < 1001; ++i)
        many.append(plaintext);
    capture.clear();
    database->addInvitationsToDb("code", realmKey.publicKey(), invitationJson("code", realmKey, many));
    EXPECT_EQ(receiver.calls.size(), 2);
    EXPECT_EQ(capture.count(Severity::Error), 1);
    HubDevices::drainEvents();
}

// The realm stays and the process goes on when the invitations of a
// registration do not open.
TEST_F(RealmDatabaseTest, AWrongCodeOrNoInvitationKeepsTheRealm)
{
    const QByteArray uuid(16, 'w');
    // The invitations are functions, so each is made in its own round, after that round's
    // databases are open.
    const struct {
        const char* name;
        std::function<QJsonObject()> invitation;
    } cases[] = {
        {"sealed under another code",
         [&] {
             return invitationJson("another code", realm.device.key,
                                   {pendingBytes(inviter.inviteDevice(device.peer(), uuid), realm.peer())});
         }},
        {"no invitation", [] { return QJsonObject(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The project database of the round before goes before open() builds a new realm database.
        projects.reset();
        // If the directory stayed, open() would load the realm and the registration would fail
        // with "Already registered to this Realm".
        QDir(realmDir(realm.peer())).removeRecursively();
        open();
        ProjectDatabase& projectDatabase = openProjects();
        const QJsonObject invitation = c.invitation();
        realmSide.answerWith([&](const QJsonObject&) { return answer(realm.peer(), invitation); });
        TestSupport::LogCapture capture;
        auto future = settled(database->registerNewRealm("code", realm.peer()));
        ASSERT_EQ(failureOf(future), QString());
        ASSERT_TRUE(pumpUntil([&] { return !added.isEmpty(); }));
        EXPECT_TRUE(database->realm(realm.peer()));
        // An absent invitation is logged just like one that does not open: one error, while the
        // registration itself succeeds.
        EXPECT_EQ(capture.count(Severity::Error), 1);
        EXPECT_TRUE(capture.contains(Severity::Error, invitationError));
        EXPECT_TRUE(projectDatabase.projectDescriptors().empty());
    }
}

// A registration whose answer carries invitations: the projects are made
// once the realm is in the table, and they find it.
TEST_F(RealmDatabaseTest, ARegistrationsInvitationsMakeProjectsOfTheNewRealm)
{
    open();
    ProjectDatabase& projectDatabase = openProjects();
    const QByteArray uuid(16, 'p');
    // The seal is made with the key of the realm node that answers, and the record names that same
    // realm. Both have to match the peer the device registers at.
    const QJsonObject invitation = invitationJson(
        "code", realm.device.key, {pendingBytes(inviter.inviteDevice(device.peer(), uuid), realm.peer())});
    realmSide.answerWith([&](const QJsonObject&) { return answer(realm.peer(), invitation); });
    TestSupport::LogCapture capture;
    ASSERT_EQ(failureOf(settled(database->registerNewRealm("code", realm.peer()))), QString());
    // The registration's future does not wait for the projects, so the test has to.
    ASSERT_TRUE(pumpUntil([&] { return projectDatabase.projectDescriptorByUuid(uuid) != nullptr; }));
    const ProjectDescriptor& descriptor = *projectDatabase.projectDescriptorByUuid(uuid);
    ASSERT_TRUE(descriptor.realm());
    EXPECT_EQ(descriptor.realm()->get().peerKey(), realm.peer());
    EXPECT_FALSE(capture.contains(Severity::Error, invitationError));
}

// Realm directories with the versions given ("" for none) and a guest or
// not as its user.
class RealmVersionTest : public RealmDatabaseTest {
protected:
    // The realm is named after its encoded key, which lets a test match a log entry to its realm.
    // An empty version is written as an empty string, not left out.
    PeerKey writeRealm(const QString& minimum, const QString& current, bool guest = false)
    {
        const PeerKey key = RealmTesting::newPeer();
        QJsonObject config = configJson(key, key.encodeBase64());
        config.insert("minimum_supported_version", minimum);
        config.insert("current_version", current);
        QJsonObject user = userJson();
        user.insert("is_guest", guest);
        writeRealmFiles(realmDir(key), config, user);
        return key;
    }
    // The result is dereferenced without a check, so the text must be a version that parses.
    static VersionNumber version(const QString& text) { return *VersionNumber::fromString(text); }
};

TEST_F(RealmVersionTest, VerdictTable)
{
    using State = Realm::Database::VersionState;
    // The minimum is decided first: 1.9.0 under 2.0.0 is Unsupported even without a current
    // version. 2.1.8 passes that minimum and then needs the current version, so without one the
    // verdict is Unknown. A missing minimum gives Unknown even where the current version is
    // present. A version above the current one, such as 2.3.0 over 2.2.0, still counts as
    // UpToDate.
    const struct {
        QString own;
        QString minimum;
        QString current;
        State state;
        bool bug;
    } cases[] = {
        {"2.1.8", "2.0.0", "2.2.0", State::UpdateAvailable, false},
        {"1.9.0", "2.0.0", "2.2.0", State::Unsupported, false},
        {"2.2.0", "2.0.0", "2.2.0", State::UpToDate, false},
        {"2.3.0", "2.0.0", "2.2.0", State::UpToDate, false},
        {"2.1.8", "", "2.2.0", State::Unknown, true},
        {"2.1.8", "2.0.0", "", State::Unknown, true},
        {"1.9.0", "2.0.0", "", State::Unsupported, false},
        // A development build counts as up to date, versions or none.
        {"0.0.0", "", "", State::UpToDate, false},
        {"0.0.0", "2.0.0", "2.2.0", State::UpToDate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.own + " " + c.minimum + " " + c.current).toStdString());
        // The realm of the case before is removed, so the database holds exactly one realm.
        realmsDir().removeRecursively();
        const PeerKey key = writeRealm(c.minimum, c.current);
        TestSupport::LogCapture capture;
        Realm::Database& db = open(version(c.own));
        const Realm::Realm& realm = db.realm(key)->get();
        // Opening the database already works out a verdict and may log the same Bug. Clearing
        // leaves only what the direct call below logs.
        capture.clear();
        EXPECT_EQ(db.realmVersionState(realm), c.state);
        EXPECT_EQ(capture.contains(Severity::Bug, "Failed to get VersionState from the Realm."), c.bug);
        for (const LogEvent& event : capture.events()) {
            if (event.severity == Severity::Bug) {
                EXPECT_EQ(event.variables.value("realm.name()").toString(), key.encodeBase64());
            }
        }
        const Realm::Database::CurrentVersionInfo info = db.currentVersionInfo(realm);
        EXPECT_EQ(info.versionState, c.state);
        // With an Unknown verdict the realm's download address is not passed on, although its
        // configuration has one, and the version stays at 0.0.0.
        if (c.state == State::Unknown) {
            EXPECT_EQ(info.currentVersion, VersionNumber(0, 0, 0, ""));
            EXPECT_TRUE(info.downloadPageUrl.isEmpty());
        } else {
            EXPECT_EQ(info.downloadPageUrl, "https://example.org/download");
            EXPECT_EQ(info.binariesDownloadUrl, "https://example.org/binaries");
        }
    }
}

TEST_F(RealmVersionTest, AGuestRealmOutranksAndAFallingRealmIsRecomputed)
{
    const PeerKey member = writeRealm("2.0.0", "2.2.0");     // UpdateAvailable
    const PeerKey guest = writeRealm("1.0.0", "2.0.0", true); // UpToDate, but a guest
    Realm::Database& db = open(version("2.1.8"));
    int emitted = 0;
    QObject::connect(&db, &Realm::Database::versionStateChanged, [&] { ++emitted; });
    // The constructor keeps the greatest information of all realms. Being a guest counts before
    // the state, so the guest's UpToDate is kept over the member's UpdateAvailable.
    EXPECT_TRUE(db.keptVersionInfo().isGuest);
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::UpToDate);
    EXPECT_EQ(db.keptVersionInfo().currentVersion, version("2.0.0"));

    // The realm's own information equals the kept one: nothing.
    db.checkVersion(db.realm(guest)->get());
    EXPECT_EQ(emitted, 0);
    // A smaller one: recomputed over all realms, the same value, a signal.
    db.checkVersion(db.realm(member)->get());
    // The signal tells that the information was worked out again, not that it changed; receivers
    // have to expect the same value twice.
    EXPECT_EQ(emitted, 1);
    EXPECT_TRUE(db.keptVersionInfo().isGuest);

    // The guest realm's minimum rises above this version: greater, kept.
    Realm::Realm& guestRealm = db.realm(guest)->get();
    // This is a copy. A change to it takes effect only after updateConfig, and reaches the kept
    // information only once checkVersion is called for the realm.
    Realm::ClientConfig config = guestRealm.config();
    config.minimumSupportedVersion = version("3.0.0");
    guestRealm.updateConfig(config);
    db.checkVersion(guestRealm);
    EXPECT_EQ(emitted, 2);
    // Now 2.1.8 lies below the minimum of 3.0.0. Unsupported ranks above the kept UpToDate, so the
    // new information replaces it.
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::Unsupported);

    // The guest realm falls to Unknown: recomputed, the member realm wins.
    config.minimumSupportedVersion.reset();
    guestRealm.updateConfig(config);
    db.checkVersion(guestRealm);
    EXPECT_EQ(emitted, 3);
    // Even at Unknown the guest realm stays on top: the guest flag is compared before the state,
    // so the member's UpdateAvailable does not get past it.
    EXPECT_TRUE(db.keptVersionInfo().isGuest);
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::Unknown);
}

TEST_F(RealmVersionTest, TheDevelopmentFlagRecomputesWithoutASignal)
{
    // The minimum of 2.0.0 matters only once 0.0.0 is compared like any other version.
    writeRealm("2.0.0", "2.2.0");
    Realm::Database& db = open(VersionNumber(0, 0, 0, ""));
    int emitted = 0;
    QObject::connect(&db, &Realm::Database::versionStateChanged, [&] { ++emitted; });
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::UpToDate);
    db.setIgnoreDevVersionUpdates(true);
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::UpToDate);
    // Without the exemption 0.0.0 is below the minimum of 2.0.0, hence Unsupported. The change is
    // immediate but sends no signal, so whoever sets the flag has to read the kept information
    // again.
    db.setIgnoreDevVersionUpdates(false);
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::Unsupported);
    EXPECT_EQ(emitted, 0);
}

TEST(RealmVersionInfo, OrderAndEquality)
{
    using Info = Realm::Database::CurrentVersionInfo;
    auto info = [](bool guest, Realm::Database::VersionState state, const QString& version, QString url = {}) {
        Info made;
        made.isGuest = guest;
        made.versionState = state;
        made.currentVersion = *VersionNumber::fromString(version);
        made.downloadPageUrl = url;
        return made;
    };
    using S = Realm::Database::VersionState;
    // The fields count in this order: guest, state, version. A lower version wins here and in the
    // next line because an earlier field has already decided.
    EXPECT_TRUE(info(true, S::Unknown, "0.0.0") > info(false, S::Unsupported, "9.0.0"));
    EXPECT_TRUE(info(false, S::Unsupported, "1.0.0") > info(false, S::UpdateAvailable, "9.0.0"));
    EXPECT_TRUE(info(false, S::UpToDate, "2.0.1") > info(false, S::UpToDate, "2.0.0"));
    EXPECT_FALSE(info(false, S::UpToDate, "2.0.0") > info(false, S::UpToDate, "2.0.1"));
    // The order is strict: equal information is not greater, which is why checkVersion does
    // nothing for the realm whose information is already kept.
    EXPECT_FALSE(info(false, S::UpToDate, "2.0.0") > info(false, S::UpToDate, "2.0.0"));
    // The download address takes no part in equality, so information that differs only there
    // counts as the same.
    EXPECT_TRUE(info(false, S::UpToDate, "2.0.0", "a") == info(false, S::UpToDate, "2.0.0", "b"));
    EXPECT_FALSE(info(false, S::UpToDate, "2.0.0") == info(true, S::UpToDate, "2.0.0"));
    EXPECT_TRUE(Info() == info(false, S::Unknown, "0.0.0"));
}

TEST_F(RealmDatabaseTest, TheDeviceTokenEmailGoesToTheConnectedRealmOfTheSmallestKey)
{
    // Both ends name the procedure by these bytes, so a change of the identifier would keep a
    // device and a realm from understanding each other.
    EXPECT_EQ(RPC::Catalogue::RealmService::DeviceTokenEmail::identifierBytes().toHex(),
              "519d14d0587d7457e87fda51cf39ab23");
    // A realm the device cannot reach.
    const PeerKey unreachable = RealmTesting::newPeer();
    writeRealmFiles(realmDir(unreachable), configJson(unreachable), userJson());
    // The future is read without waiting: with no realm connected the call fails at once and
    // queues nothing for later.
    EXPECT_EQ(failureOf(open().sendDeviceTokenEmail("t")), "Not connected to any realm.");

    // A second realm node is needed to have a choice between two connected realms. The
    // introduction is made in both directions.
    RegistrationTesting::Node second(pool, RegistrationTesting::realmProcedures());
    second.meet(device);
    device.meet(second);
    // The handlers may run on other threads than the test, so the list is written and read under
    // this lock.
    QMutex mutex;
    QList<std::pair<PeerKey, QJsonObject>> received;
    for (RegistrationTesting::Node* node : {&realm, &second}) {
        // The key is copied into the handler, since this variable is gone when the loop moves on.
        const PeerKey key = node->peer();
        node->device.map.addSync<RPC::Catalogue::RealmService::DeviceTokenEmail>(
            [&, key](RPC::Connection&, const QJsonObject& request) {
                QMutexLocker locker(&mutex);
                received.append({key, request});
            });
        writeRealmFiles(realmDir(key), configJson(key), userJson());
    }
    // The realms' configurations keep them connected.
    Realm::Database& db = open();
    // Both connections must stand before the call. With only one of them up, the message would go
    // to that realm even if its key were the larger one.
    ASSERT_TRUE(pumpUntil(
        [&] { return device.hub().isConnectedTo(realm.peer()) && device.hub().isConnectedTo(second.peer()); }));
    ASSERT_EQ(failureOf(settled(db.sendDeviceTokenEmail("salted token"))), QString());
    QMutexLocker locker(&mutex);
    // One realm gets the token, not each connected one. The unreachable realm is still in the
    // table and its random key may be the smallest of the three, but without a connection it is
    // passed over.
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].first, std::min(realm.peer(), second.peer()));
    EXPECT_EQ(received[0].second, (QJsonObject{{"hashed_device_token_and_salt", "salted token"}}));
}

} // namespace

} // namespace DatabaseTestLocal
