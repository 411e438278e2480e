/*
 * Checks how a realm's client configuration and current user are read from JSON, written back and
 * kept in files, and how a configuration holds leases on the realm and its persistent peers.
 * Optional values that are missing or mistyped fall back to defaults, while a key that does not
 * decode refuses the whole value. Creating builds the value first and replaces the file only after
 * that, so a refusal or a failed write leaves the old file as it was. The last test needs a file
 * size limit on its process and therefore runs in a child process.
 */
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/CurrentUser.h"

#include "Support/ChildProcess.h"
#include "Support/FakeHub.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <sys/resource.h>

namespace ClientConfigTestLocal {

namespace {

using TestSupport::readFile;
using TestSupport::thrownMessage;

// Expected wherever a realm, peer or user public key is missing or does not decode, since both
// classes refuse such a key with the same text.
const QString badKeyMessage = QStringLiteral("Invalid size byte array for public key");

// Each call makes a new random key, so the lease counts of different peers in a test do not mix.
PeerKey newPeer()
{
    return PrivateKey::random().publicKey();
}

// The description is written even when it is left out, as an empty text. toJson writes it too, so
// these objects can be compared with what comes back.
QJsonObject peerJson(const PeerKey& peer, const QString& title, const QString& description = QString())
{
    return QJsonObject{{"peer_key", peer.encodeBase64()}, {"title", title}, {"description", description}};
}

// A configuration as a realm sends it, with every key.
QJsonObject configJson(const PeerKey& realm, const QJsonArray& peers = {})
{
    return QJsonObject{{"name", "Acme"},
                       {"peer_key", realm.encodeBase64()},
                       {"download_page_url", "https://example.org/download"},
                       {"binaries_download_url", "https://example.org/binaries"},
                       {"current_version", "2.1.8"},
                       {"minimum_supported_version", "2.0.0"},
                       {"persistent_peers", peers}};
}

// A user with all its keys, so that a row can spoil one and compare the rest.
QJsonObject userJson()
{
    // The secret is encrypted under a key that is thrown away at once. Nothing here decrypts it;
    // only the form of the user key and its public half matter.
    const PrivateKey secret = PrivateKey::random();
    return QJsonObject{
        {"name", "Ada"},          {"email", "ada@example.org"}, {"company", "Acme"},
        {"description", "admin"}, {"is_guest", false},          {"is_removed", false},
        {"user_key", Realm::UserKey(SymmetricKey::generateKey().encrypt(secret.key().toQByteArray()),
                                    secret.publicKey())
                         .toJson()}};
}

// What a user without any data writes: empty texts and false flags, but no "user_key" at all,
// since a missing key is left out and not written empty.
QJsonObject defaultUserJson()
{
    return QJsonObject{{"name", ""},        {"email", ""},     {"company", ""},
                       {"description", ""}, {"is_guest", false}, {"is_removed", false}};
}

// Takes the object by value and returns the changed copy, so the caller's object stays as it is
// and calls can be nested to change several keys.
QJsonObject with(QJsonObject json, const QString& key, const QJsonValue& value)
{
    // An undefined value removes the key, which lets one helper make both the mistyped and the
    // missing cases.
    if (value.isUndefined())
        json.remove(key);
    else
        json.insert(key, value);
    return json;
}

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order they were
// filled in.
QString compact(const QJsonObject& json)
{
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

// Adds up the leases peer by peer, so a peer must stand in the list only once or its leases are
// counted twice.
int totalLeases(const FakeHub& hub, const QList<PeerKey>& peers)
{
    int total = 0;
    for (const PeerKey& peer : peers)
        total += hub.leaseCount(peer);
    return total;
}

} // namespace

// How the realm's JSON forms read: every row is built from its object, then
// written back with toJson (or refused with a message).
TEST(RealmJsonReading, Table)
{
    const PeerKey realm = newPeer();
    const PeerKey storage = newPeer();
    const QJsonObject config = configJson(realm, {peerJson(storage, "Vault", "the basement")});
    const QJsonObject user = userJson();
    const QJsonValue undefined(QJsonValue::Undefined);

    struct Case {
        const char* what;
        // Chooses the class that reads the row: true for the configuration, false for the current
        // user.
        bool isConfig;
        QJsonObject input;
        QString error;       // the refusal; empty when the value builds
        QJsonObject written; // toJson() of the value built
    };
    // The rows show which faults are forgiven. In "mistyped values" the name 5, the array as a
    // URL, the version 1 and the object as a peer list become three empty texts and an empty list,
    // and the value still builds. A version such as "1.02.3" is also just dropped. A bad key in
    // the realm, a persistent peer or the user key refuses the value, but a user key that is empty
    // or no object counts as absent.
    const QList<Case> cases = {
        {"a full configuration", true, config, {}, config},
        {"a version with a suffix", true, with(config, "current_version", "1.2.3-beta"), {},
         with(config, "current_version", "1.2.3-beta")},
        {"a version with a leading zero", true, with(config, "current_version", "1.02.3"), {},
         with(config, "current_version", "")},
        {"no versions", true,
         with(with(config, "current_version", undefined), "minimum_supported_version", undefined), {},
         with(with(config, "current_version", ""), "minimum_supported_version", "")},
        {"mistyped values", true,
         with(with(with(with(config, "name", 5), "download_page_url", QJsonArray{"x"}), "current_version", 1),
              "persistent_peers", QJsonObject{{"peer_key", storage.encodeBase64()}}),
         {},
         with(with(with(with(config, "name", ""), "download_page_url", ""), "current_version", ""),
              "persistent_peers", QJsonArray())},
        {"only a realm key", true, QJsonObject{{"peer_key", realm.encodeBase64()}}, {},
         QJsonObject{{"name", ""},
                     {"peer_key", realm.encodeBase64()},
                     {"download_page_url", ""},
                     {"binaries_download_url", ""},
                     {"current_version", ""},
                     {"minimum_supported_version", ""},
                     {"persistent_peers", QJsonArray()}}},
        {"a short realm key", true, with(config, "peer_key", toBase64Url(QByteArray(31, 'r'))), badKeyMessage, {}},
        {"no realm key", true, with(config, "peer_key", undefined), badKeyMessage, {}},
        {"an empty object", true, QJsonObject(), badKeyMessage, {}},
        {"a persistent peer's short key", true,
         with(config, "persistent_peers",
              QJsonArray{peerJson(storage, "ok"), QJsonObject{{"peer_key", toBase64Url("short")}}}),
         badKeyMessage, {}},
        {"a persistent peer that is not an object", true,
         with(config, "persistent_peers", QJsonArray{storage.encodeBase64()}), badKeyMessage, {}},
        {"a full user", false, user, {}, user},
        {"a guest flag as text", false, with(user, "is_guest", "true"), {}, with(user, "is_guest", false)},
        {"flags that are true", false, with(with(user, "is_guest", true), "is_removed", true), {},
         with(with(user, "is_guest", true), "is_removed", true)},
        {"a removed flag as a number", false, with(user, "is_removed", 1), {}, user},
        {"an empty user key", false, with(user, "user_key", QJsonObject()), {}, with(user, "user_key", undefined)},
        {"a user key as text", false, with(user, "user_key", "key"), {}, with(user, "user_key", undefined)},
        {"a user key with a short public key", false,
         with(user, "user_key",
              with(user.value("user_key").toObject(), "public_key", toBase64Url(QByteArray(16, 'p')))),
         badKeyMessage, {}},
        {"an empty user", false, QJsonObject(), {}, defaultUserJson()},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::LogCapture capture;
        // Holds the reading back until it is called, so that an exception from the constructor is
        // raised inside thrownMessage and not here.
        std::function<QJsonObject()> read;
        if (c.isConfig)
            read = [&] { return Realm::ClientConfig(c.input).toJson(); };
        else
            read = [&] { return Realm::CurrentUser(c.input).toJson(); };
        if (!c.error.isEmpty()) {
            EXPECT_EQ(thrownMessage([&] { read(); }), c.error);
            // A refused row has no value to write, so the round trip below does not apply to it.
            continue;
        }
        // This first pass may still change the input, as defaults fill the gaps. The second pass
        // below starts from its output and must change nothing.
        const QJsonObject written = read();
        EXPECT_EQ(compact(written), compact(c.written));
        // What is written reads back as the same value.
        if (c.isConfig)
            EXPECT_EQ(Realm::ClientConfig(written).toJson(), written);
        else
            EXPECT_EQ(Realm::CurrentUser(written).toJson(), written);
    }
}

TEST(RealmJsonReading, VersionsParseOrAreAbsent)
{
    const PeerKey realm = newPeer();
    const Realm::ClientConfig beta(with(configJson(realm), "current_version", "1.2.3-beta"));
    ASSERT_TRUE(beta.currentVersion);
    // The suffix keeps its hyphen, which is why the text can be put together again without adding
    // one.
    EXPECT_EQ(*beta.currentVersion, VersionNumber(1, 2, 3, "-beta"));
    EXPECT_EQ(Realm::VersionToString(beta.currentVersion), "1.2.3-beta");
    ASSERT_TRUE(beta.minimumSupportedVersion);
    // A version without a suffix has an empty text there.
    EXPECT_EQ(*beta.minimumSupportedVersion, VersionNumber(2, 0, 0, ""));

    TestSupport::LogCapture capture;
    const Realm::ClientConfig leadingZero(with(configJson(realm), "current_version", "1.02.3"));
    EXPECT_FALSE(leadingZero.currentVersion);
    // A version that is present but does not parse is treated as absent, and one error line tells
    // of it.
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(Realm::VersionToString(std::nullopt).isNull());
    // The absent version is a null string in code but an empty text in JSON, so the key is still
    // written.
    EXPECT_EQ(leadingZero.toJson().value("current_version"), QJsonValue(""));
    // An empty, missing, mistyped or wordy value gives no version and does not throw. The array
    // shows that a good version inside another type is not dug out.
    for (const QJsonValue& value : {QJsonValue(""), QJsonValue(QJsonValue::Undefined), QJsonValue(123),
                                    QJsonValue("beta"), QJsonValue(QJsonArray{"1.2.3"})})
        EXPECT_FALSE(Realm::getVersionNumber(value));
}

TEST(RealmCurrentUser, PersistentPeerTakesTheShapeOfAUser)
{
    const Realm::CurrentUser user(Realm::PersistentPeer(newPeer(), "Vault", "the basement"));
    // Only the title and the description carry over, as name and description. The peer's key does
    // not become a user key, so none is written.
    EXPECT_EQ(user.toJson(), with(with(defaultUserJson(), "name", "Vault"), "description", "the basement"));
}

TEST(RealmClientConfig, HoldsOneLeasePerListedPeerWhileItOrACopyLives)
{
    FakeHub hub;
    const PeerKey realm = newPeer();
    // Listed two times in the JSON below, to tell leases per list entry from leases per distinct
    // peer.
    const PeerKey twice = newPeer();
    const PeerKey once = newPeer();
    const QList<PeerKey> peers{realm, twice, once};
    const QJsonObject json =
        configJson(realm, {peerJson(twice, "first"), peerJson(once, "other"), peerJson(twice, "second")});
    {
        const Realm::ClientConfig config(hub, json);
        EXPECT_EQ(hub.leaseCount(realm), 1);
        // Leases follow the entries of the list: one for the realm, two for this peer and one for
        // the other make the four counted below.
        EXPECT_EQ(hub.leaseCount(twice), 2);
        EXPECT_EQ(hub.leaseCount(once), 1);
        ASSERT_EQ(config.leases.size(), 4u);
        // The realm's lease comes first and the peers' leases follow in the order of the list.
        EXPECT_EQ(config.leases.at(0).peer(), realm);
        EXPECT_EQ(config.leases.at(1).peer(), twice);
        EXPECT_EQ(config.leases.at(2).peer(), once);
        EXPECT_EQ(hub.connectCalls(realm), 1);
        // With a peer listed twice, the lookup gives the entry that stands first.
        EXPECT_EQ(config.persistentPeer(twice)->title, "first");
        EXPECT_EQ(config.persistentPeer(once)->title, "other");
        // The realm is leased but is not one of its own persistent peers, so the lookup finds
        // nothing.
        EXPECT_FALSE(config.persistentPeer(realm));

        {
            // A copy takes leases of its own, so four become eight. That is what keeps the peers
            // wanted while either of the two lives.
            Realm::ClientConfig copy = config;
            EXPECT_EQ(totalLeases(hub, peers), 8);
            copy.name = "changed";
            EXPECT_EQ(config.name, "Acme");
        }
        // The copy has gone and returned its four; the original's four are untouched.
        EXPECT_EQ(totalLeases(hub, peers), 4);
        // The value without a hub holds nothing.
        const Realm::ClientConfig plain(json);
        EXPECT_TRUE(plain.leases.empty());
        EXPECT_EQ(totalLeases(hub, peers), 4);
    }
    EXPECT_EQ(totalLeases(hub, peers), 0);
    // With the last lease gone, the hub no longer wants the connection to the realm either.
    EXPECT_FALSE(hub.scoreboard()->wanted(realm));

    // Listing one peer twice and nothing else: the realm and two.
    {
        const Realm::ClientConfig config(hub, configJson(realm, {peerJson(twice, "a"), peerJson(twice, "b")}));
        EXPECT_EQ(totalLeases(hub, peers), 3);
    }
    EXPECT_EQ(totalLeases(hub, peers), 0);
}

TEST(RealmClientConfig, RefusesMoreThanTheCapOfPersistentPeers)
{
    FakeHub hub;
    const PeerKey realm = newPeer();
    QJsonArray peers;
    QList<PeerKey> keys;
    // Fills the list exactly to the cap, which must still be accepted.
    for (int i = 0; i < Realm::Constants::maxPersistentPeers; ++i) {
        keys.append(newPeer());
        peers.append(peerJson(keys.last(), QString::number(i)));
    }
    {
        const Realm::ClientConfig full(hub, configJson(realm, peers));
        EXPECT_EQ(full.persistentPeers.size(), Realm::Constants::maxPersistentPeers);
        // The one more is the lease on the realm, which does not count towards the cap.
        EXPECT_EQ(full.leases.size(), size_t(Realm::Constants::maxPersistentPeers) + 1);
    }
    // One more peer goes over the cap. Its key is valid, so only the number of peers can be the
    // reason for the refusal.
    peers.append(peerJson(newPeer(), "one too many"));
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    try {
        Realm::ClientConfig::create(hub, path, configJson(realm, peers));
        ADD_FAILURE() << "built a configuration over the cap";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Too many persistent peers in client config");
    }
    // The refusal comes before the file is written, so not even an empty one appears.
    EXPECT_FALSE(QFile::exists(path));
    // The value that failed to build keeps no lease, neither on the realm nor on a listed peer.
    EXPECT_EQ(hub.leaseCount(realm), 0);
    EXPECT_EQ(hub.leaseCount(keys.first()), 0);
}

TEST(RealmFiles, CreateWritesTheObjectIndentedWithSortedKeysAndLoadReadsItBack)
{
    FakeHub hub;
    QTemporaryDir dir;
    const PeerKey realm = newPeer();
    const PeerKey storage = newPeer();
    QJsonObject json = configJson(realm, {peerJson(storage, "Vault")});
    // The file stores the realm's object as it came, while the value holds just the keys it knows.
    // This key tells the two apart.
    json.insert("extra", "kept in the file only");
    const QString path = dir.filePath("config.json");

    const Realm::ClientConfig created = Realm::ClientConfig::create(hub, path, json);
    // The unknown key is missing from the value, though the check of the bytes below finds it in
    // the file.
    EXPECT_EQ(created.toJson(), with(json, "extra", QJsonValue(QJsonValue::Undefined)));
    EXPECT_EQ(hub.leaseCount(realm), 1);

    const QByteArray bytes = readFile(path);
    EXPECT_EQ(bytes, QJsonDocument(json).toJson(QJsonDocument::Indented));
    // Indented, one key a line, in sorted order.
    QStringList topKeys;
    for (const QByteArray& line : bytes.split('\n')) {
        // Top-level keys stand behind exactly four spaces, and nested lines have more. The text
        // between the quotes is the key: in a line that begins with four spaces and "name", the
        // key starts at 5, the closing quote is at 9, and four characters are taken.
        if (line.startsWith("    \"") && !line.startsWith("     "))
            topKeys.append(QString::fromUtf8(line.mid(5, line.indexOf('"', 5) - 5)));
    }
    QStringList sortedKeys = json.keys();
    sortedKeys.sort();
    EXPECT_EQ(topKeys, sortedKeys);

    const Realm::ClientConfig loaded = Realm::ClientConfig::load(hub, path);
    EXPECT_EQ(loaded.toJson(), created.toJson());
    // Both values are alive here, and loading does not share the leases of the one that create
    // returned.
    EXPECT_EQ(hub.leaseCount(realm), 2); // fresh leases
    EXPECT_EQ(hub.leaseCount(storage), 2);

    const QString userPath = dir.filePath("current_user.json");
    const QJsonObject user = with(userJson(), "extra", 1);
    const Realm::CurrentUser createdUser = Realm::CurrentUser::create(userPath, user);
    EXPECT_EQ(readFile(userPath), QJsonDocument(user).toJson(QJsonDocument::Indented));
    EXPECT_EQ(Realm::CurrentUser::load(userPath).toJson(), createdUser.toJson());
    EXPECT_EQ(createdUser.toJson(), with(user, "extra", QJsonValue(QJsonValue::Undefined)));

    // A second create replaces the file whole.
    Realm::CurrentUser::create(userPath, defaultUserJson());
    // The new content is shorter than the old, so an overwrite in place would leave a tail of the
    // first user behind.
    EXPECT_EQ(readFile(userPath), QJsonDocument(defaultUserJson()).toJson(QJsonDocument::Indented));
}

TEST(RealmFiles, ReadAndWriteFailuresSayWhatFailed)
{
    FakeHub hub;
    QTemporaryDir dir;
    const QJsonObject config = configJson(newPeer());
    const QString missingDir = dir.filePath("missing/config.json");

    struct Case {
        const char* what;
        std::function<void()> call;
        QString message;
        // True when the message is known in full; otherwise it is only a prefix, and a reason from
        // the system or the parser has to follow it.
        bool exact;
    };
    TestSupport::writeFile(dir.filePath("garbage.json"), "{ not json");
    // Valid JSON without an object at its root reads like an empty object. A configuration then
    // lacks its realm key and is refused, while a user needs no key and comes out empty.
    TestSupport::writeFile(dir.filePath("array.json"), "[1, 2]");
    // A directory exists but cannot be opened as a file, which reaches the open error past the
    // check for a missing file. Unlike file permissions, this works for root as well.
    QDir(dir.path()).mkdir("directory.json");
    const QList<Case> cases = {
        {"config into a missing directory", [&] { Realm::ClientConfig::create(hub, missingDir, config); },
         "Failed to open file for writing config: ", false},
        {"user into a missing directory", [&] { Realm::CurrentUser::create(missingDir, userJson()); },
         "Failed to open file for writing currentUser data: ", false},
        {"a missing config", [&] { Realm::ClientConfig::load(hub, dir.filePath("none.json")); },
         "Client config file does not exist : ", true},
        {"a missing user", [&] { Realm::CurrentUser::load(dir.filePath("none.json")); },
         "Current user file does not exist : ", true},
        {"a config that is a directory", [&] { Realm::ClientConfig::load(hub, dir.filePath("directory.json")); },
         "Failed to open client config file: ", false},
        {"a user that is a directory", [&] { Realm::CurrentUser::load(dir.filePath("directory.json")); },
         "Failed to open current user file: ", false},
        {"an unparsable config", [&] { Realm::ClientConfig::load(hub, dir.filePath("garbage.json")); },
         "Failed to parse client config: ", false},
        {"an unparsable user", [&] { Realm::CurrentUser::load(dir.filePath("garbage.json")); },
         "Failed to parse current user file: ", false},
        {"a config that is an array", [&] { Realm::ClientConfig::load(hub, dir.filePath("array.json")); },
         badKeyMessage, true},
    };
    for (const Case& c : cases) {
        const QString message = thrownMessage(c.call);
        if (c.exact) {
            EXPECT_EQ(message, c.message) << c.what;
        } else {
            // The file's or the parser's error text follows.
            EXPECT_TRUE(message.startsWith(c.message)) << c.what << ": " << message.toStdString();
            // The message must be longer than its prefix, so an empty reason would fail here.
            EXPECT_GT(message.size(), c.message.size()) << c.what;
        }
    }
    // The failed creates did not make the missing folder on the way.
    EXPECT_FALSE(QDir(dir.filePath("missing")).exists());
    // A user file that holds an array reads as the empty user.
    EXPECT_EQ(Realm::CurrentUser::load(dir.filePath("array.json")).toJson(), defaultUserJson());
}

// A realm answer whose configuration does not build must leave no file (and
// no changed file) behind: every later start-up would fail on it.
TEST(RealmFiles, CreateOfAValueThatDoesNotBuildWritesNothing)
{
    FakeHub hub;
    QTemporaryDir dir;
    const PeerKey realm = newPeer();
    const QString path = dir.filePath("config.json");
    const QString userPath = dir.filePath("current_user.json");
    // The realm key is good and the peer's is bad, so building gets past the realm before it
    // fails.
    const QJsonObject bad = configJson(realm, {QJsonObject{{"peer_key", "not a key"}}});
    const QJsonObject badUser = with(userJson(), "user_key", QJsonObject{{"public_key", "short"}});

    EXPECT_EQ(thrownMessage([&] { Realm::ClientConfig::create(hub, path, bad); }), badKeyMessage);
    EXPECT_EQ(thrownMessage([&] { Realm::CurrentUser::create(userPath, badUser); }), badKeyMessage);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(userPath));
    // The realm's key was valid, but the configuration was never finished, so no lease on it may
    // remain.
    EXPECT_EQ(hub.leaseCount(realm), 0);
    // Listing hidden files too would also reveal a temporary file that a save had left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // Over good files the good files stay.
    Realm::ClientConfig::create(hub, path, configJson(realm));
    Realm::CurrentUser::create(userPath, defaultUserJson());
    // Both files now hold good content, and its exact bytes are what the two refused creates below
    // must leave alone.
    const QByteArray before = readFile(path);
    const QByteArray userBefore = readFile(userPath);
    EXPECT_EQ(thrownMessage([&] { Realm::ClientConfig::create(hub, path, bad); }), badKeyMessage);
    EXPECT_EQ(thrownMessage([&] { Realm::CurrentUser::create(userPath, badUser); }), badKeyMessage);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readFile(userPath), userBefore);
    // The file is still usable after the refusal, as a later start-up needs it to be.
    EXPECT_EQ(Realm::ClientConfig::load(hub, path).peerKey, realm);
}

// Writes both files, then fails to replace them because the file size limit
// stops the write; SIGXFSZ is ignored, so the write fails instead of killing
// the process, and the limit holds for root too.
TEST_CHILD(realmFailedSave)
{
    Cryptography::init();
    // The parent test passes its temporary folder as the only argument and removes it after this
    // process has ended.
    const QDir dir(args.value(0));
    const QString path = dir.filePath("config.json");
    const QString userPath = dir.filePath("current_user.json");
    FakeHub hub;
    const PeerKey realm = PrivateKey::random().publicKey();
    try {
        // The returned value is dropped at once and its leases with it, so the count at the end
        // must be zero. The small file is written before the limit is set.
        Realm::ClientConfig::create(hub, path, configJson(realm));
        Realm::CurrentUser::create(userPath, defaultUserJson());
    } catch (const Exception&) {
        // Each check that fails returns a number of its own, so the exit code the parent prints
        // names the step.
        return 2;
    }
    const QByteArray before = readFile(path);
    const QByteArray userBefore = readFile(userPath);

    // Has to come before the limit: by default this signal ends the process on the first write
    // over it.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit covers the whole process, and without privileges a lowered hard limit cannot be
    // raised again. In a child process it does not reach the other tests.
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 3;
    // At 100000 characters the name alone is far over the 4096 bytes allowed, so neither file can
    // be written in full.
    const QString big(100000, QLatin1Char('n'));
    const QString message = thrownMessage([&] { Realm::ClientConfig::create(hub, path, with(configJson(realm), "name", big)); });
    // Two messages are accepted because output may be buffered: the limit can be hit by the write
    // itself or only when the data is flushed on saving.
    if (!message.startsWith("Failed to write config to disk: ") && !message.startsWith("Failed to save config file: ")) {
        fprintf(stderr, "config: %s\n", qPrintable(message));
        return 4;
    }
    const QString userMessage = thrownMessage([&] { Realm::CurrentUser::create(userPath, with(defaultUserJson(), "name", big)); });
    if (!userMessage.startsWith("Failed to write current user to disk: ")
        && !userMessage.startsWith("Failed to save current user to disk: ")) {
        fprintf(stderr, "user: %s\n", qPrintable(userMessage));
        return 5;
    }
    // The files are compared after both saves have failed, so neither the old configuration nor
    // the old user may have been cut short or partly overwritten.
    if (readFile(path) != before || readFile(userPath) != userBefore)
        return 6;
    // No temporary file is left behind, and the failed value's leases are gone.
    if (dir.entryList(QDir::Files | QDir::Hidden).size() != 2)
        return 7;
    if (hub.leaseCount(realm) != 0)
        return 8;
    // Reading still works under the limit, which stops only writes, and the old configuration
    // comes back whole.
    if (Realm::ClientConfig::load(hub, path).toJson() != configJson(realm))
        return 9;
    return 0;
}

TEST(RealmFiles, FailedSaveKeepsTheOldFileByteIdentical)
{
    QTemporaryDir dir;
    const auto result = TestSupport::runChild("realmFailedSave", {dir.path()});
    // Tells a normal end from a death by signal, for instance from the file size signal if it were
    // not ignored.
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    // Zero means that the child passed all its steps; another number is that of the step that
    // failed.
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

} // namespace ClientConfigTestLocal
