/*
 * Checks one realm object against a fake hub and realm server, from loading and registering
 * through updates and address book fetches to single requests. The fixture gives each test a
 * directory named after the realm's key, from which the object loads its configuration, user and
 * address book and to which it writes them back. Time moves only when a test advances the clock,
 * and the server's answers can be set, held or released. A fetch is followed by the
 * AddressBookClient child that exists while it runs. Tests that need answers connect the realm
 * first, then load the object, then start the call and wait for its end.
 */
#include "Pylvan/Realm/Realm.h"

#include "Pylvan/FileLock/Client.h"
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/GuestInvitationClient.h"

#include "Support/FakeRealmWorld.h"

#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <memory>

namespace RealmTestLocal {

namespace {

using Realm::AddressBook;
using Format = Realm::AddressBook::Format;
using RealmTesting::configJson;
using RealmTesting::userJson;
using TestSupport::failureOf;
using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::writeFile;

struct RealmTest : FakeRealmWorld {
    QString path() const { return QDir(dir.path()).filePath(realm.encodeBase64()); }
    QString file(const QString& name) const { return QDir(path()).filePath(name); }
    // Builds the realm from whatever the directory holds and throws when the configuration or user
    // file is missing. Use loaded() when both files should be written first.
    std::unique_ptr<Realm::Realm> load() { return std::make_unique<Realm::Realm>(hub, path(), nullptr, clock); }
    // A realm loaded from a directory with its configuration and user.
    std::unique_ptr<Realm::Realm> loaded()
    {
        RealmTesting::writeRealmFiles(path(), configJson(realm), userJson());
        return load();
    }
    // The same book for the same name within a test.
    QJsonObject bookOf(const QString& name)
    {
        // The first request for a name builds the book and later ones return the stored JSON. A
        // test can thus give the book to the server and compare with it afterwards without signing
        // a new device.
        if (!books.contains(name))
            books.insert(name, AddressBook(List<AddressBook::Entry>{RealmTesting::entry(
                                                name, name.toLower() + "@example.org", {RealmTesting::signedDevice()})})
                                   .toJson(Format::V2));
        return books.value(name);
    }
    // Runs one fetch to its end.
    void fetch(Realm::Realm& realmObject)
    {
        // Waits in two steps, because a missing client child alone could also mean that the fetch
        // has not started. The request count has to rise first, and only then does the missing
        // child mean the end. The starting count is remembered so that the helper works for
        // repeated fetches. A failed ASSERT leaves only this helper, not the calling test.
        const int before = realmSide.count("GetAddressBookV2");
        realmObject.fetchAddressBook();
        ASSERT_TRUE(pumpUntil([&] { return realmSide.count("GetAddressBookV2") > before; }));
        ASSERT_TRUE(spinUntil([&] { return !realmObject.findChild<Realm::AddressBookClient*>(); }));
    }

    QTemporaryDir dir;
    QHash<QString, QJsonObject> books;
};

TEST_F(RealmTest, LoadingTakesTheConfigurationAndUserAndForgivesABrokenAddressBook)
{
    const QJsonObject good = bookOf("Ann");
    struct Row {
        const char* what;
        std::optional<QByteArray> book; // none: no file
        bool logsError;
        int entries;
    };
    // The third row is JSON cut off in the middle. The fourth parses as JSON, but its key "AAAA"
    // decodes to three bytes, too few for a public key. Both must give an empty book and one
    // logged error, while a missing file is normal and logs nothing.
    const std::vector<Row> rows{
        {"no address book", std::nullopt, false, 0},
        {"an address book", QJsonDocument(good).toJson(), false, 1},
        {"an unparsable address book", QByteArray("{\"version\": 2, \"entr"), true, 0},
        {"a key-corrupt address book",
         QJsonDocument(QJsonObject{{"version", 2},
                                   {"entries", QJsonArray{QJsonObject{{"keys", QJsonArray{QJsonObject{{"peer_key", "AAAA"}}}}}}}})
             .toJson(),
         true, 0},
    };
    // The configuration and user files stay the same for all rows, so only the address book can
    // cause a difference.
    RealmTesting::writeRealmFiles(path(), configJson(realm, "Acme Corp"), userJson("Ada"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The book of the row before is removed, so that the row without a file really has none.
        // On the first row there is nothing to remove and the result is ignored.
        QFile::remove(file("address_book.json"));
        if (row.book)
            writeFile(file("address_book.json"), *row.book);
        TestSupport::LogCapture log;
        std::unique_ptr<Realm::Realm> loadedRealm;
        // thrownMessage gives this fixed text when the call returns normally. ASSERT stops here
        // because the pointer would be null after an exception.
        ASSERT_EQ(thrownMessage([&] { loadedRealm = load(); }), "<nothing thrown>");
        EXPECT_EQ(log.count(Severity::Error), row.logsError ? 1 : 0) << log.messages().join("\n").toStdString();
        EXPECT_EQ(loadedRealm->addressBook().size(), row.entries);
        EXPECT_EQ(loadedRealm->peerKey(), realm);
        EXPECT_EQ(loadedRealm->name(), "Acme Corp");
        EXPECT_EQ(loadedRealm->currentUser().name, "Ada");
        EXPECT_EQ(loadedRealm->currentUserName(), "Ada");
        // Loading from disk doesn't count as an update, so the time stays null until the realm
        // sends something new.
        EXPECT_TRUE(loadedRealm->lastUpdate().isNull());
        EXPECT_EQ(loadedRealm->fileLockClient().realmKey(), realm);
        // The broken file is left for the next fetch to replace.
        EXPECT_EQ(QFile::exists(file("address_book.json")), bool(row.book));
    }

    // Unlike the address book, the other two files are required. They are removed one at a time,
    // with both written anew in between, so that each message can only come from its own missing
    // file.
    QFile::remove(file("current_user.json"));
    EXPECT_TRUE(thrownMessage([&] { load(); }).startsWith("Current user file does not exist"));
    RealmTesting::writeRealmFiles(path(), {}, userJson());
    QFile::remove(file("config.json"));
    EXPECT_TRUE(thrownMessage([&] { load(); }).startsWith("Client config file does not exist"));
}

TEST_F(RealmTest, ARegisteredRealmWritesItsConfigurationAndUserButNoAddressBook)
{
    // The directory is made by the caller, because the realm doesn't create it. The end of this
    // test shows what happens without it.
    QDir().mkpath(path());
    auto registered = std::make_unique<Realm::Realm>(
        hub, path(), QJsonObject{{"config", configJson(realm)}, {"user", userJson("Ada")}}, nullptr, clock);
    EXPECT_EQ(registered->peerKey(), realm);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(file("config.json"))).object(), configJson(realm));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(file("current_user.json"))).object(), userJson("Ada"));
    EXPECT_FALSE(QFile::exists(file("address_book.json")));
    // The configuration, the file-lock client and the guest invitation
    // client each hold a lease on the realm.
    EXPECT_EQ(hub.leaseCount(realm), 3);
    registered.reset();
    // The leases are counted only after the queued events have run, since the realm's objects may
    // finish their clean-up there.
    drainEvents();
    EXPECT_EQ(hub.leaseCount(realm), 0);

    // A directory that is not there: nothing is built.
    QDir(path()).removeRecursively();
    // The constructor throws when it can't write the configuration, the first of its files, so no
    // half-built realm is returned.
    EXPECT_TRUE(thrownMessage([&] {
                    auto made = std::make_unique<Realm::Realm>(
                        hub, path(), QJsonObject{{"config", configJson(realm)}, {"user", userJson()}}, nullptr, clock);
                }).startsWith("Failed to open file for writing config: "));
}

TEST_F(RealmTest, UserUpdatesWriteTheFileAndSignalARemoval)
{
    auto realmObject = loaded();
    int removed = 0;
    QObject::connect(realmObject.get(), &Realm::Realm::userRemoved, [&] { ++removed; });

    clock.advance(60000);
    // The update has to reach three places: the object, the file, which is loaded again here, and
    // the time of the last update, taken from the realm's clock and given in local time.
    realmObject->updateUser(Realm::CurrentUser(userJson("Bea")));
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(realmObject->currentUser().name, "Bea");
    EXPECT_EQ(Realm::CurrentUser::load(file("current_user.json")).name, "Bea");
    EXPECT_EQ(realmObject->lastUpdate(), clock.now().toLocalTime());

    // The second argument marks the user as removed. The signal comes with this update and did not
    // come with the ordinary one before it.
    realmObject->updateUser(Realm::CurrentUser(userJson("Bea", true)));
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(Realm::CurrentUser::load(file("current_user.json")).isRemoved);

    // Already removed: rewritten, told again.
    clock.advance(1000);
    // Marking an already removed user is not skipped: the signal is sent a second time and the
    // time of the last update moves on by the second just advanced.
    realmObject->markUserAsRemoved();
    EXPECT_EQ(removed, 2);
    EXPECT_TRUE(realmObject->currentUser().isRemoved);
    EXPECT_EQ(realmObject->lastUpdate(), clock.now().toLocalTime());

    // A write that fails changes nothing.
    const QDateTime before = realmObject->lastUpdate();
    // Without its directory the file can't be written. The clock is moved first, so that a changed
    // update time would show. The old name and time prove that the file is written before the
    // object takes the new user.
    QDir(path()).removeRecursively();
    clock.advance(1000);
    EXPECT_TRUE(thrownMessage([&] { realmObject->updateUser(Realm::CurrentUser(userJson("Cy"))); })
                    .startsWith("Failed to open file for writing currentUser data: "));
    EXPECT_EQ(realmObject->currentUser().name, "Bea");
    EXPECT_EQ(realmObject->lastUpdate(), before);
}

TEST_F(RealmTest, AConfigurationUpdateMovesTheLeasesToTheNewPersistentPeers)
{
    auto realmObject = loaded();
    const PeerKey peer = RealmTesting::newPeer();
    QJsonObject config = configJson(realm, "Renamed");
    // The new peer gets one lease of its own, while the realm keeps its three: one each for the
    // configuration, the lock client and the invitation client. The second update has no
    // persistent peers, so the added lease has to go again and the realm's must not pile up.
    config["persistent_peers"] = QJsonArray{Realm::PersistentPeer(peer, "store", "").toJson()};
    realmObject->updateConfig(Realm::ClientConfig(config));
    EXPECT_EQ(realmObject->name(), "Renamed");
    EXPECT_EQ(realmObject->persistentPeers().size(), 1);
    EXPECT_EQ(hub.leaseCount(peer), 1);
    EXPECT_EQ(hub.leaseCount(realm), 3);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(file("config.json"))).object(), config);
    realmObject->updateConfig(Realm::ClientConfig(configJson(realm)));
    EXPECT_EQ(hub.leaseCount(peer), 0);
    EXPECT_EQ(hub.leaseCount(realm), 3);
}

TEST_F(RealmTest, AFetchAsksTheRealmAndStoresTheBook)
{
    connectRealm();
    auto realmObject = loaded();
    int fetched = 0;
    QObject::connect(realmObject.get(), &Realm::Realm::addressBookFetched, [&] { ++fetched; });
    // A receiver on the realm's thread that reads the book at once.
    int seen = -1;
    // A direct connection runs the receiver inside the emit, so seeing one entry means that the
    // book was already replaced when the signal was sent.
    QObject::connect(realmObject.get(), &Realm::Realm::addressBookFetched, realmObject.get(),
                     [&] { seen = realmObject->addressBook().size(); }, Qt::DirectConnection);
    realmSide.answerBook(bookOf("Ann"));
    fetch(*realmObject);
    ASSERT_EQ(realmSide.count("GetAddressBookV2"), 1);
    EXPECT_EQ(realmSide.requests().first().body, QJsonObject({{"version", 2}}));
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(realmObject->addressBook(), AddressBook::fromJson(bookOf("Ann")));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(file("address_book.json"))).object(), bookOf("Ann"));
    // Loaded again, the realm has the book.
    realmObject.reset();
    drainEvents();
    EXPECT_EQ(load()->addressBook(), AddressBook::fromJson(bookOf("Ann")));
}

TEST_F(RealmTest, FetchesAskedDuringAFetchMakeExactlyOneMore)
{
    connectRealm();
    auto realmObject = loaded();
    // Holding the answer keeps the first fetch open, so the three calls in the loop all fall into
    // it.
    realmSide.hold();
    TestSupport::LogCapture log;
    realmObject->fetchAddressBook();
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count("GetAddressBookV2") == 1; }));
    for (int i = 0; i < 3; ++i)
        realmObject->fetchAddressBook();
    // Each of the three calls logs this line, and the count of all Verbose lines is also three, so
    // nothing else was logged at that level.
    int already = 0;
    for (const QString& message : log.messages())
        already += message == "Already fetching addressbook. Retrying when done." ? 1 : 0;
    EXPECT_EQ(already, 3);
    EXPECT_EQ(log.count(Severity::Verbose), 3);
    realmSide.release();
    // Four calls make two requests: the one that was held and a single follow-up for the three
    // asked meanwhile. Without the follow-up a change made after the first request could be
    // missed.
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count("GetAddressBookV2") == 2; }));
    ASSERT_TRUE(spinUntil([&] { return !realmObject->findChild<Realm::AddressBookClient*>(); }));
    // Gives a third request time to appear before the final count, since an extra fetch would
    // start only after the second had ended.
    settle();
    EXPECT_EQ(realmSide.count("GetAddressBookV2"), 2);
}

TEST_F(RealmTest, AFetchAskedFromAPoolThreadRunsOnTheRealmsThread)
{
    connectRealm();
    auto realmObject = loaded();
    realmSide.hold();
    QThreadPool callers;
    // Waiting here blocks the realm's own thread, so a start that was queued to it can't have run
    // yet. That makes the check for no client right after it certain and not a matter of timing.
    QtConcurrent::run(&callers, [&] { realmObject->fetchAddressBook(); }).waitForFinished();
    // Nothing started on the pool thread.
    EXPECT_EQ(realmObject->findChild<Realm::AddressBookClient*>(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return realmObject->findChild<Realm::AddressBookClient*>(); }));
    // The client has to live on the realm's thread, because it is a child of the realm and Qt
    // wants parent and child on the same thread.
    EXPECT_EQ(realmObject->findChild<Realm::AddressBookClient*>()->thread(), QThread::currentThread());
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count("GetAddressBookV2") == 1; }));
    realmSide.release();
    ASSERT_TRUE(spinUntil([&] { return !realmObject->findChild<Realm::AddressBookClient*>(); }));
}

TEST_F(RealmTest, AFailedFetchKeepsTheBookAndItsFile)
{
    connectRealm();
    auto realmObject = loaded();
    realmSide.answerBook(bookOf("Ann"));
    fetch(*realmObject);
    // The raw bytes are kept, so that even rewriting the file with the same book in another layout
    // would be noticed.
    const QByteArray stored = readFile(file("address_book.json"));
    int fetched = 0;
    QObject::connect(realmObject.get(), &Realm::Realm::addressBookFetched, [&] { ++fetched; });

    QJsonArray tooMany;
    // The loop includes the limit itself, which makes one entry more than allowed. The entries are
    // empty because the number alone has to be refused.
    for (int i = 0; i <= Realm::Constants::maxAddressBookEntries; ++i)
        tooMany.append(QJsonObject());
    // A version 2 book labelled as version 1. Its key is then read by the rules of the other
    // format and fails on its size.
    QJsonObject badKey = bookOf("Bob");
    badKey["version"] = 1;
    struct Row {
        const char* what;
        // The function makes the raw answer to one request. Throwing in it turns the answer into
        // an error from the realm.
        std::function<QByteArray(const QJsonObject&)> answer;
        QString notice;
    };
    const std::vector<Row> rows{
        {"an error answer",
         [](const QJsonObject&) -> QByteArray { throw RuntimeException("Realm is busy", {}, HERE); },
         "Failed to fetch realm address book. Realm is busy"},
        {"a key that does not decode",
         [&](const QJsonObject&) { return QJsonDocument(badKey).toJson(QJsonDocument::Compact); },
         "Failed to fetch realm address book. Invalid size byte array for public key"},
        {"too many entries",
         [&](const QJsonObject&) {
             return QJsonDocument(QJsonObject{{"version", 2}, {"entries", tooMany}}).toJson(QJsonDocument::Compact);
         },
         "Failed to fetch realm address book. Too many entries in address book"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        realmSide.answerBookWith(row.answer);
        TestSupport::LogCapture log;
        fetch(*realmObject);
        // The cause follows a fixed beginning in the log line, so each row shows that its own
        // error came through. Exactly one Notice is allowed for each failed fetch.
        EXPECT_TRUE(log.contains(Severity::Notice, row.notice)) << log.messages().join("\n").toStdString();
        EXPECT_EQ(log.count(Severity::Notice), 1);
        EXPECT_EQ(readFile(file("address_book.json")), stored);
        EXPECT_EQ(realmObject->addressBook(), AddressBook::fromJson(bookOf("Ann")));
    }
    // Not connected within 15 s.
    hub.setConnected(realm, false);
    TestSupport::LogCapture log;
    realmObject->fetchAddressBook();
    clock.advance(Realm::Constants::connectionWaitMs);
    ASSERT_TRUE(spinUntil([&] { return !realmObject->findChild<Realm::AddressBookClient*>(); }));
    EXPECT_TRUE(log.contains(Severity::Notice, "Failed to fetch realm address book. Failed to connect to Realm"));
    // Counts over the three rows and the fetch without a connection: none of the four may announce
    // a new book.
    EXPECT_EQ(fetched, 0);
}

TEST_F(RealmTest, ARealmInMemoryKeepsItsFetchedBookInMemoryOnly)
{
    connectRealm();
    // This constructor takes the configuration and user but no path, so the realm has no files to
    // write.
    Realm::Realm inMemory(hub, QJsonObject{{"config", configJson(realm)}, {"user", userJson()}}, nullptr, clock);
    realmSide.answerBook(bookOf("Ann"));
    fetch(inMemory);
    EXPECT_EQ(inMemory.addressBook(), AddressBook::fromJson(bookOf("Ann")));
    // The fixture's directory, where the other tests' realms keep their files, has to stay empty
    // after a successful fetch.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST_F(RealmTest, SingleRequestsToTheRealmServer)
{
    connectRealm();
    auto realmObject = loaded();
    const Realm::UserKey userKey = RealmTesting::newUserKey();
    const Realm::DeviceKey deviceKey = RealmTesting::signedDevice();
    realmSide.answerWith("UpdateUserKey", [](const QJsonObject&) { return QJsonObject{{"ok", true}}; });
    realmSide.answerWith("RemoveGuestUser", [](const QJsonObject&) { return QJsonObject{{"removed", 1}}; });

    // Four calls run side by side. The two key updates go to the same procedure and are later
    // expected at the server in the order in which they were made here.
    const QFuture<QJsonObject> keyOnly = realmObject->updateUserKey(userKey, std::nullopt);
    const QFuture<QJsonObject> withDevice = realmObject->updateUserKey(userKey, deviceKey);
    const QFuture<QJsonObject> removal = realmObject->removeGuestUser("guest@example.org");
    const QFuture<void> device = realmObject->inviteDevice("hashed-token");
    ASSERT_TRUE(pumpUntil([&] {
        return keyOnly.isFinished() && withDevice.isFinished() && removal.isFinished() && device.isFinished();
    }));
    EXPECT_EQ(keyOnly.result(), QJsonObject({{"ok", true}}));
    EXPECT_EQ(removal.result(), QJsonObject({{"removed", 1}}));
    EXPECT_EQ(failureOf(device), QString());

    const auto keys = realmSide.requestsOf("UpdateUserKey");
    ASSERT_EQ(keys.size(), 2);
    // Without a device key the field is left out of the body altogether and not sent as null.
    EXPECT_EQ(keys.at(0).body, QJsonObject({{"user_key", userKey.toJson()}}));
    EXPECT_EQ(keys.at(1).body, QJsonObject({{"user_key", userKey.toJson()}, {"device_key", deviceKey.toJson()}}));
    EXPECT_EQ(realmSide.requestsOf("RemoveGuestUser").value(0).body, QJsonObject({{"email", "guest@example.org"}}));
    EXPECT_EQ(realmSide.requestsOf("InviteDevice").value(0).body,
              QJsonObject({{"hashed_device_token", "hashed-token"}}));

    // A refusal reaches the caller; nothing is repeated.
    realmSide.answerWith("RemoveGuestUser", [](const QJsonObject&) -> QJsonObject {
        throw RuntimeException("Unknown guest", {}, HERE);
    });
    const QFuture<QJsonObject> refused = realmObject->removeGuestUser("nobody@example.org");
    ASSERT_TRUE(pumpUntil([&] { return refused.isFinished(); }));
    EXPECT_EQ(failureOf(refused), "Unknown guest");
    settle();
    // One successful and one refused removal make two requests. A repeat after the refusal would
    // have made it three, and settle() gives it time to show up.
    EXPECT_EQ(realmSide.count("RemoveGuestUser"), 2);
}

TEST_F(RealmTest, ARealmKnownByItsKeyAloneHasNoServer)
{
    // This constructor gets only the key, with no hub, configuration or directory, so the other
    // values are empty until they are set.
    Realm::Realm bare(realm);
    EXPECT_EQ(bare.peerKey(), realm);
    EXPECT_EQ(bare.currentUserName(), QString());
    EXPECT_TRUE(bare.persistentPeers().isEmpty());
    bare.setCurrentUserName("Ada");
    EXPECT_EQ(bare.currentUserName(), "Ada");
    // Calls that return a future report the missing server through it, while the two client
    // accessors return no future and throw the same message at once.
    EXPECT_EQ(failureOf(bare.inviteDevice("token")), "Not connected");
    EXPECT_EQ(failureOf(bare.updateUserKey(RealmTesting::newUserKey(), std::nullopt)), "Not connected");
    EXPECT_EQ(thrownMessage([&] { bare.fileLockClient(); }), "Not connected");
    EXPECT_EQ(thrownMessage([&] { bare.guestInvitationClient(); }), "Not connected");
    TestSupport::LogCapture log;
    // A fetch has no caller to report to, so the failure goes to the log. The check follows
    // directly, without waiting, because nothing is started that would have to end first.
    bare.fetchAddressBook();
    EXPECT_TRUE(log.contains(Severity::Notice, "Failed to fetch realm address book. Not connected"));
    EXPECT_EQ(hub.leaseCount(realm), 0);
}

} // namespace

} // namespace RealmTestLocal
