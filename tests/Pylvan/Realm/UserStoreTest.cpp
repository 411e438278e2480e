/*
 * Checks the user store from two sides: through its own calls, and through the sqlite3 shell,
 * which reads or edits the same file behind the store's back. The fixture's open() creates the
 * store on the first call and hands out the same one afterwards, so a test that prepares the file
 * does it before open(), and one that wants a second opening resets the store first. The tests
 * lead from the schema and its upgrade through creating, updating, removing and looking up users
 * to device keys, the address book, rows that cannot be read and moving the store.
 */
#include "Pylvan/Realm/UserStore.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Support/UserStoreTesting.h"
#include "Support/RealmTesting.h"
#include "Wemba/Util/EmailAddressParser.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace UserStoreTestLocal {

using namespace UserStoreTesting;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

const QStringList tables{"realm_users", "realm_user_keys", "realm_user_invitations", "realm_user_private_keys",
                         "realm_user_device_tokens"};

// ---------------------------------------------------------------- opening

TEST_F(UserStoreTest, ANewFileHasTheFiveTablesAndReopeningChangesNoSchema)
{
    requireShell();
    // Set up before the store opens, so that errors logged during the opening are counted too.
    LogCapture capture;
    open();
    const QString schema = sqlite(path, ".schema");
    // SQLite keeps a CREATE statement as the text it was given, so this matches the store's own
    // layout, down to the tab after the bracket. Changing the whitespace in the store's statements
    // breaks the test.
    for (const QString& table : tables)
        EXPECT_TRUE(schema.contains("CREATE TABLE " + table + " (\t")) << schema.toStdString();
    EXPECT_TRUE(schema.contains("peer_key VARCHAR NOT NULL UNIQUE,\tuser_signature VARCHAR,\t"
                                "public_key_signature VARCHAR,\tFOREIGN KEY(user_id) REFERENCES realm_users(id))"));
    const QString version = sqlite(path, "PRAGMA schema_version;");

    // Without the reset, open() would return the store it already has and nothing would be opened
    // a second time.
    store.reset();
    open();
    // An ALTER would have changed both the stored statement and the version.
    EXPECT_EQ(sqlite(path, ".schema"), schema);
    EXPECT_EQ(sqlite(path, "PRAGMA schema_version;"), version);
    EXPECT_EQ(capture.count(Severity::Error), 0);
}

TEST_F(UserStoreTest, AnOlderKeysTableGainsBothSignatureColumns)
{
    requireShell();
    // Runs before open(), so that the store finds a keys table already there and has to extend it
    // instead of creating it. The row is there to show that existing data outlives the upgrade.
    sqlite(path, "CREATE TABLE realm_user_keys (user_id INTEGER NOT NULL, peer_key VARCHAR NOT NULL UNIQUE, "
                 "FOREIGN KEY(user_id) REFERENCES realm_users(id));"
                 "INSERT INTO realm_user_keys VALUES (7, 'old');");
    LogCapture capture;
    open();
    EXPECT_EQ(sqlite(path, "SELECT name FROM pragma_table_info('realm_user_keys');"),
              "user_id\npeer_key\nuser_signature\npublic_key_signature");
    // The trailing 1 is the result of IS NULL: the old row has no signature in the added column.
    EXPECT_EQ(sqlite(path, "SELECT user_id, peer_key, user_signature IS NULL FROM realm_user_keys;"), "7|old|1");
    EXPECT_EQ(capture.count(Severity::Error), 0);
}

TEST_F(UserStoreTest, AKeysTableWithOneSignatureColumnGainsTheOtherAndLogsTheFailedAddition)
{
    requireShell();
    // Only the second signature column is missing here, so one of the store's two additions must
    // fail and the other succeed.
    sqlite(path, "CREATE TABLE realm_user_keys (user_id INTEGER NOT NULL, peer_key VARCHAR NOT NULL UNIQUE, "
                 "user_signature VARCHAR);");
    LogCapture capture;
    open();
    EXPECT_EQ(sqlite(path, "SELECT name FROM pragma_table_info('realm_user_keys');"),
              "user_id\npeer_key\nuser_signature\npublic_key_signature");
    // Exactly one error: adding the column that exists is logged and not thrown, and the failure
    // does not keep the other column from being added.
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to add user_signature to realm_user_keys table : "));
}

TEST_F(UserStoreTest, OpeningRefusesAFileThatCannotBeOpenedOrIsNoDatabase)
{
    // SQLite creates a missing file but not the directories above it, so the opening itself fails.
    EXPECT_EQ(thrownMessage([&] { Realm::UserStore::create(dir.filePath("missing/dir/users.sqlite")); }),
              "Failed to create Realm::UserStore");
    // This file opens without complaint, because SQLite reads the header only when a first
    // statement needs it. The failure therefore shows up in the creation of the first table, and
    // the message differs from the one above.
    TestSupport::writeFile(path, QByteArray(4096, 'x'));
    EXPECT_TRUE(thrownMessage([&] { Realm::UserStore::create(path); })
                    .startsWith("Failed to create realm_users table : "));
}

// ---------------------------------------------------------------- users

TEST_F(UserStoreTest, AGuestIsStoredWithTheDigestOfItsCodeAndTheCodeNowhereInTheFile)
{
    requireShell();
    const Realm::User user = open().createUser("Ada", "ada@example.org", "Acme", "admin", true);
    const QString code = user.registrationToken().secret();
    // 22 characters are what 16 bytes take in base64url without padding.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{22}$").match(code).hasMatch()) << code.toStdString();
    EXPECT_TRUE(user.isGuest());
    EXPECT_FALSE(user.isRegistered());
    EXPECT_FALSE(user.isRemoved());

    // The last column tells digest from code by length: 43 characters are what 32 bytes take in
    // base64url without padding, while the code has 22.
    EXPECT_EQ(sqlite(path, QString("SELECT name, email, company, description, isGuest, isRegistered, removed, "
                                   "length(secret) FROM realm_users WHERE id = %1;")
                               .arg(user.id())),
              "Ada|ada@example.org|Acme|admin|1|0|0|43");
    EXPECT_EQ(column(user.id(), "secret"), digest(code));
    EXPECT_EQ(column(user.id(), "publicKey"), user.registrationKey().publicKey().encodeBase64());
    // Both types are joined into one text, so "blobblob" means that each of the two columns holds
    // a blob.
    EXPECT_EQ(column(user.id(), "typeof(encryptedPrivateKey) || typeof(salt)"), "blobblob");

    // Closes the store before the raw bytes of its file are searched.
    store.reset();
    const QByteArray file = TestSupport::readFile(path);
    ASSERT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains(code.toUtf8()));
    // SQLite can also hold text as UTF-16, so the code is searched for in that form too: two bytes
    // for each of its 22 characters, 44 in all.
    EXPECT_FALSE(file.contains(QByteArray(reinterpret_cast<const char*>(code.utf16()), code.size() * 2)));
    QProcess strings;
    strings.start("strings", {"-a", "-n", "8", path});
    // An extra check where the "strings" tool exists. If it cannot be started, waitForFinished()
    // returns false and the check is passed over without failing the test.
    if (strings.waitForFinished(60000)) {
        EXPECT_FALSE(strings.readAllStandardOutput().contains(code.toUtf8()));
    }

    // A look-up takes the digest, never the code, and reads the digest back.
    open();
    EXPECT_FALSE(store->getUserByRegistrationSecret(code, false));
    const std::optional<Realm::User> found = store->getUserByRegistrationSecret(digest(code), false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), user.id());
    EXPECT_EQ(found->registrationToken().secret(), digest(code));
    EXPECT_EQ(found->registrationToken().created(), user.registrationToken().created());
    EXPECT_EQ(found->registrationToken().expires(), user.registrationToken().expires());
    EXPECT_EQ(found->registrationKey(), user.registrationKey());
    EXPECT_TRUE(found->isGuest());
    // The registration key opens with the code the user was given.
    EXPECT_EQ(found->registrationKey().privateKey(code).publicKey(), user.registrationKey().publicKey());
}

TEST_F(UserStoreTest, CreatingRefusesBadAddressesTakenAddressesAndLongNames)
{
    Realm::UserStore& users = open();
    const Realm::User ada = users.createUser("Ada", "ada@example.org", "", "", false);
    // 255 and 254 characters, well formed otherwise.
    const QString tooLong = QString(64, 'a') + "@" + QString(63, 'b') + "." + QString(63, 'c') + "." +
                            QString(59, 'd') + ".ee";
    // Dropping one letter of the part before the "@" leaves 254 characters, the longest address
    // that is still accepted.
    const QString longest = QString(tooLong).remove(0, 1);
    // Guards the sum above: 64 + 1 + 63 + 1 + 63 + 1 + 59 + 3 = 255. If a part were changed, the
    // refusal below could come from something other than the length.
    ASSERT_EQ(tooLong.size(), 255);
    EXPECT_TRUE(EmailAddressParser::isValid(longest));
    // Every case has a single fault, so the expected message shows which check refused it.
    const struct {
        const char* what;
        QString name;
        QString email;
        QString message;
    } refused[] = {
        {"same address", "Other", "ada@example.org", "User with this email address already exists."},
        {"no address", "Ada", "", "Invalid email address provided"},
        {"not an address", "Ada", "ada.example.org", "Invalid email address provided"},
        {"255 characters", "Ada", tooLong, "Invalid email address provided"},
        {"name of 1025 characters", QString(Realm::Constants::maxUserNameLength + 1, 'n'), "long@example.org",
         "Name is too long"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrownMessage([&] { users.createUser(c.name, c.email, "", "", false); }), c.message);
    }
    // Only the first user is there: a refused creation leaves no row behind.
    EXPECT_EQ(users.userCount(), 1u);

    // The comparison is exact: another letter case is another address; and
    // a removed user's address is free again.
    const Realm::User upper = users.createUser("Ada", "Ada@Example.org", "", "", false);
    EXPECT_NE(upper.id(), ada.id());
    // A copy is enough, because remove() marks the row in the store and not just this object.
    Realm::User removed = ada;
    removed.remove();
    // The name has exactly the greatest length allowed, one character less than the refused one
    // above.
    EXPECT_NO_THROW(users.createUser(QString(Realm::Constants::maxUserNameLength, 'n'), "ada@example.org", "", "",
                                     false));
    // Removed users still count: the removed Ada, the one with capitals in the address and the new
    // holder of the freed address make three.
    EXPECT_EQ(users.userCount(), 3u);
}

TEST_F(UserStoreTest, RemovedUsersAndTokensAreMarkedAndOnlyFoundWhenAskedFor)
{
    requireShell();
    Realm::UserStore& users = open();
    Realm::User user = users.createUser("Ada", "ada@example.org", "", "", false);
    // Taken from the user that createUser() returned, whose token still holds the code itself. A
    // user read back from the store carries the digest instead, and hashing that again would match
    // nothing.
    const QString secretDigest = digest(user.registrationToken().secret());
    user.registerUser();
    const PeerKey device = RealmTesting::newPeer();
    user.addDevice(device);
    user.addDeviceToken("token-1");
    user.addDeviceToken("token-2");
    ASSERT_TRUE(users.getUserByDeviceToken("token-1"));

    user.removeDeviceToken("token-1");
    EXPECT_EQ(user.deviceTokens(), QStringList{"token-2"});
    EXPECT_FALSE(users.getUserByDeviceToken("token-1"));
    EXPECT_EQ(sqlite(path, "SELECT device_token, removed FROM realm_user_device_tokens ORDER BY rowid;"),
              "token-1|1\ntoken-2|0");
    // Adding a removed token again inserts a new row and leaves the marked one alone: token-1
    // removed, token-2 and token-1 again are the three rows counted below.
    user.addDeviceToken("token-1");
    EXPECT_EQ(sqlite(path, "SELECT count(*) FROM realm_user_device_tokens;"), "3");
    EXPECT_EQ(users.getUserByDeviceToken("token-1")->id(), user.id());

    user.remove();
    EXPECT_TRUE(user.isRemoved());
    EXPECT_EQ(column(user.id(), "removed"), "1");
    // The count takes in removed users, unlike users() and the address book below, which leave
    // them out.
    EXPECT_EQ(users.userCount(), 1u);
    EXPECT_FALSE(users.getUserById(user.id()));
    EXPECT_FALSE(users.getUserByEmail("ada@example.org"));
    EXPECT_FALSE(users.getUserByDeviceToken("token-2"));
    EXPECT_FALSE(users.getUserByPeerKey(device, false));
    EXPECT_FALSE(users.getUserByRegistrationSecret(secretDigest, false));
    EXPECT_TRUE(users.users().isEmpty());
    EXPECT_EQ(users.addressBook().size(), 0);
    // With true as the last argument the look-up takes in removed users. Removing keeps the row,
    // its device key, its digest and its registered flag, so all of them can still be found this
    // way.
    const std::optional<Realm::User> byKey = users.getUserByPeerKey(device, true);
    ASSERT_TRUE(byKey);
    EXPECT_TRUE(byKey->isRemoved());
    EXPECT_TRUE(byKey->isRegistered());
    EXPECT_TRUE(users.getUserByRegistrationSecret(secretDigest, true));
}

TEST_F(UserStoreTest, TwoUsersSharingOneSecretDigestAreRefused)
{
    requireShell();
    Realm::UserStore& users = open();
    const Realm::User first = users.createUser("Ada", "ada@example.org", "", "", false);
    const Realm::User second = users.createUser("Bob", "bob@example.org", "", "", false);
    const QString secretDigest = digest(first.registrationToken().secret());
    // Written with the shell to get two rows with one digest. The table accepts it, so no
    // constraint of the database keeps digests unique and the look-up itself has to notice the
    // double.
    sqlite(path, QString("UPDATE realm_users SET secret = '%1' WHERE id = %2;").arg(secretDigest).arg(second.id()));
    EXPECT_EQ(thrownMessage([&] { users.getUserByRegistrationSecret(secretDigest, false); }),
              "There are 2 matches for the same secret.");
    // One of them removed, the ordinary look-up finds the other.
    sqlite(path, QString("UPDATE realm_users SET removed = 1 WHERE id = %1;").arg(second.id()));
    // The removed row is left out before matches are counted, so one remains. Asking for removed
    // users brings the count back to two, and the call throws again.
    EXPECT_EQ(users.getUserByRegistrationSecret(secretDigest, false)->id(), first.id());
    EXPECT_EQ(thrownMessage([&] { users.getUserByRegistrationSecret(secretDigest, true); }),
              "There are 2 matches for the same secret.");
}

// Mended: the column name used to be pasted into the statement unchecked.
TEST_F(UserStoreTest, UpdatingAUserTakesOnlyTheSixColumnsOfItsRecord)
{
    requireShell();
    Realm::UserStore& users = open();
    const Realm::User user = users.createUser("Ada", "ada@example.org", "", "", true);
    // The whole row is kept as text, to show after the refusals that none of them wrote anything.
    const QString row = sqlite(path, "SELECT * FROM realm_users;");
    // Real columns that may not be updated this way, pieces of SQL, an allowed name in another
    // letter case and an empty name. Names must match exactly, so "Name" is refused although
    // "name" is taken.
    for (const QString name : {"secret", "isRegistered", "id", "name = 'x', secret", "name=", "Name", ""}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(thrownMessage([&] { users.updateUser(user.id(), name, "1"); }),
                  "Cannot update user column " + name);
    }
    EXPECT_EQ(sqlite(path, "SELECT * FROM realm_users;"), row);

    // The quote in "it's fine" must arrive unchanged, which it would not if values were pasted
    // into the statement. The flags are passed as texts too, but must be stored as integers.
    const struct {
        const char* column;
        const char* value;
        const char* stored;
    } allowed[] = {{"name", "Ada L.", "Ada L."},       {"email", "ada@example.net", "ada@example.net"},
                   {"company", "Engines", "Engines"},  {"description", "it's fine", "it's fine"},
                   {"isGuest", "0", "0"},              {"removed", "1", "1"}};
    for (const auto& c : allowed) {
        SCOPED_TRACE(c.column);
        users.updateUser(user.id(), c.column, c.value);
        // Both places of %1 are filled with the column, so the shell prints the value and its
        // type: "Ada L.|text" for the name, "0|integer" for isGuest.
        EXPECT_EQ(column(user.id(), QString("%1, typeof(%1)").arg(c.column)),
                  QString(c.stored) + (QString(c.column).startsWith("is") || QString(c.column) == "removed"
                                           ? "|integer"
                                           : "|text"));
    }
    // An update checks the address as creation does, even for this user, whom the last case above
    // has marked as removed.
    EXPECT_EQ(thrownMessage([&] { users.updateUser(user.id(), "email", "not an address"); }),
              "Invalid email address provided");
}

TEST_F(UserStoreTest, AbsentTextsAreStoredAsEmptyTexts)
{
    requireShell();
    Realm::UserStore& users = open();
    // A default QString is null, which could end up in the database as NULL. The printed
    // "|text||text" reads as empty, text, empty, text: a NULL would show "null" as its type.
    const Realm::User user = users.createUser("Ada", "ada@example.org", QString(), QString(), false);
    EXPECT_EQ(column(user.id(), "company, typeof(company), description, typeof(description)"), "|text||text");
    // Gives the column a value first, so that the null text that follows has something to
    // overwrite.
    users.updateUser(user.id(), "company", "Engines");
    users.updateUser(user.id(), "company", QString());
    EXPECT_EQ(column(user.id(), "company, typeof(company)"), "|text");
}

// ---------------------------------------------------------------- keys

TEST_F(UserStoreTest, DeviceKeysUserKeysAndTheAddressBook)
{
    Realm::UserStore& users = open();
    Realm::User ada = users.createUser("Ada", "ada@example.org", "Acme", "admin", false);
    Realm::User bob = users.createUser("Bob", "bob@example.org", "Acme", "ops", true);
    ada.registerUser();
    bob.registerUser();

    const PrivateKey userSecret = PrivateKey::random();
    const Realm::UserKey userKey(QByteArray(80, 's'), userSecret.publicKey());
    // A user without a key of its own reads as empty, not as an error.
    EXPECT_FALSE(ada.userKey());
    ada.setUserKey(Realm::UserKey(QByteArray(80, 'o'), PrivateKey::random().publicKey()));
    // Set twice on purpose: the second key replaces the first, which must not come back from the
    // look-up below.
    ada.setUserKey(userKey);
    EXPECT_EQ(ada.userKey(), userKey);

    const PrivateKey device = PrivateKey::random();
    const Realm::DeviceKey signedKey(device, userSecret);
    ada.addDevice(signedKey);
    EXPECT_EQ(ada.peerKeys(), Set<Realm::DeviceKey>{signedKey});
    EXPECT_EQ(users.getUserByPeerKey(device.publicKey(), false)->id(), ada.id());

    // A peer key held by one user is not given to another.
    bob.addDevice(device.publicKey());
    // The refusal is silent: addDevice() does not throw, and the key stays with Ada, as her
    // address book entry below shows. A caller has to read the keys back to learn whether the
    // device was taken.
    EXPECT_TRUE(bob.peerKeys().isEmpty());
    const PeerKey bobDevice = RealmTesting::newPeer();
    bob.addDevice(bobDevice);
    // Adding a user's own device again is harmless and leaves a single key.
    bob.addDevice(bobDevice);
    EXPECT_EQ(bob.peerKeys(), Set<Realm::DeviceKey>{Realm::DeviceKey(bobDevice)});

    const Realm::AddressBook book = users.addressBook();
    // The entries come in the order the users were created. Bob never set a user key, so his entry
    // has none.
    ASSERT_EQ(book.size(), 2);
    EXPECT_EQ(book.entryAt(0), Realm::AddressBook::Entry("Ada", "ada@example.org", "Acme", "admin",
                                                         {signedKey}, userSecret.publicKey(), false, true));
    EXPECT_EQ(book.entryAt(1), Realm::AddressBook::Entry("Bob", "bob@example.org", "Acme", "ops",
                                                         {Realm::DeviceKey(bobDevice)}, std::nullopt, true, true));

    const Realm::CurrentUser current(ada);
    EXPECT_EQ(current.name, "Ada");
    EXPECT_EQ(current.email, "ada@example.org");
    EXPECT_EQ(current.company, "Acme");
    EXPECT_EQ(current.description, "admin");
    EXPECT_FALSE(current.isGuest);
    EXPECT_FALSE(current.isRemoved);
    EXPECT_EQ(current.userKey, userKey);
}

// Rows written by something else than this store: every reader either reads
// them or throws a clean exception.
TEST_F(UserStoreTest, RowsThatDoNotReadAreRefusedCleanly)
{
    requireShell();
    open();
    const QString key = RealmTesting::newPeer().encodeBase64();
    // The ten values from name to salt, in the order of the INSERT below, which puts the id before
    // them and the three flags after them. Each bad row replaces one piece of this text.
    const QString good = "'n', 'e@x.org', 'c', 'd', 's', '2026-01-01T00:00:00Z', '2026-01-11T00:00:00Z', x'00', '" +
                         key + "', x'00'";
    const struct {
        const char* what;
        QString values;
        QString flags;
        QString message; // empty: the row reads
    } rows[] = {
        {"a flag that is no number", good, "'yes', 0, 0", "Invalid value in column isRegistered"},
        {"a flag that is a blob", good, "0, x'01', 0", "Invalid value in column isGuest"},
        {"a short public key", QString(good).replace(key, key.left(20)), "0, 0, 0",
         "Invalid size byte array for public key"},
        {"a public key outside base64url", QString(good).replace(key, QString(43, '*')), "0, 0, 0",
         "Invalid size byte array for public key"},
        {"an id beyond 32 bits", good, "0, 0, 0", "Invalid value in column id"},
        {"dates that are no dates", QString(good).replace("2026-01-11T00:00:00Z", "soon"), "0, 0, 0", ""},
        {"a huge name", QString(good).replace("'n'", "'" + QString(1 << 20, 'n') + "'"), "0, 0, 0", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The value used for this case is 4294967297, which is 2^32 + 1 and would turn into 1 if
        // it were cut to 32 bits. getUserById() cannot ask for such an id, so the row is read
        // through users() instead.
        const bool wide = QString(row.what).contains("32 bits");
        sqlite(path, QString("INSERT INTO realm_users(id, name, email, company, description, secret, created, "
                             "expires, encryptedPrivateKey, publicKey, salt, isRegistered, isGuest, removed) "
                             "VALUES (%1, %2, %3);")
                         .arg(wide ? "4294967297" : "101")
                         .arg(row.values, row.flags));
        const QString thrown = wide ? thrownMessage([&] { store->users(); })
                                    : thrownMessage([&] { store->getUserById(101); });
        // An unreadable date and a name of 2^20 characters are no reason to refuse a row; the name
        // limit holds for creating users, not for reading them.
        EXPECT_EQ(thrown, row.message.isEmpty() ? QString("<nothing thrown>") : row.message);
        // Emptied after each case, because the next one uses id 101 again and users() would trip
        // over any bad row left behind.
        sqlite(path, "DELETE FROM realm_users;");
    }
    const std::optional<Realm::User> late = [&] {
        // Leaves out the three flags, so the row takes the table's defaults, and with them it is
        // found as a user who is not removed.
        sqlite(path, QString("INSERT INTO realm_users(id, name, email, company, description, secret, created, "
                             "expires, encryptedPrivateKey, publicKey, salt) VALUES (1, %1);")
                         .arg(QString(good).replace("2026-01-11T00:00:00Z", "soon")));
        return store->getUserById(1);
    }();
    ASSERT_TRUE(late);
    // An expiry that cannot be parsed comes back as an invalid date, and isExpired() answers false
    // for it.
    EXPECT_FALSE(late->registrationToken().expires().isValid());
    EXPECT_FALSE(late->registrationToken().isExpired());

    // Device and user keys that do not decode.
    sqlite(path, "INSERT INTO realm_user_keys VALUES (1, 'short', NULL, x'01');"
                 "INSERT INTO realm_user_private_keys VALUES (1, x'00', '" + key.left(42) + "');");
    // The user was read before the bad keys were written and still throws here, so its keys are
    // fetched from the store at the time of the call.
    EXPECT_EQ(thrownMessage([&] { late->peerKeys(); }), "Invalid size byte array for public key");
    EXPECT_EQ(thrownMessage([&] { late->userKey(); }), "Invalid size byte array for public key");
    // The address book gathers the keys of its users, so one unreadable key fails the whole book
    // and not just one entry.
    EXPECT_EQ(thrownMessage([&] { store->addressBook(); }), "Invalid size byte array for public key");
}

TEST_F(UserStoreTest, AMovedStoreKeepsItsConnectionAndTheOldOneHasNone)
{
    // Moves out of the store inside the fixture's optional. The optional still holds a value
    // afterwards, so the next call reaches a moved-from store and not an empty optional.
    Realm::UserStore moved = std::move(open());
    EXPECT_EQ(thrownMessage([&] { store->userCount(); }), "The user store has no connection");
    EXPECT_EQ(moved.userCount(), 0u);
    // A store without a connection can be assigned to, and works again with the connection it is
    // given.
    store = std::move(moved);
    EXPECT_EQ(store->userCount(), 0u);
}

} // namespace

} // namespace UserStoreTestLocal
