#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/RealmConfig.h"

#include "Support/Files.h"
#include "Support/Thrown.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

namespace RealmConfigTestLocal {

namespace {

using TestSupport::thrownMessage;

VersionNumber version(const char* text)
{
    return *VersionNumber::fromString(QString::fromLatin1(text));
}

PeerKey newPeerKey()
{
    return PrivateKey::random().publicKey();
}

// A realm configuration on a real INI file of its own, reopened at will.
class RealmConfigTest : public ::testing::Test {
protected:
    RealmConfigTest() { Cryptography::init(); }

    QString iniPath() const { return temp.filePath("realm.ini"); }

    // Writes the file's text before anything opens it.
    void writeIni(const QByteArray& text) { TestSupport::writeFile(iniPath(), text); }

    // A configuration on a fresh settings object over the file; the previous
    // one is written out and goes first.
    Realm::RealmConfig& open()
    {
        config.reset();
        settings.reset();
        settings = Settings::fromQSettings(iniPath());
        config = std::make_unique<Realm::RealmConfig>(*settings, realmKey, nullptr);
        return *config;
    }

    // The objects updated() carried while the call ran.
    QList<QJsonObject> updatesOf(const std::function<void(Realm::RealmConfig&)>& call)
    {
        QList<QJsonObject> updates;
        QMetaObject::Connection connection =
            QObject::connect(config.get(), &Realm::RealmConfig::updated,
                             [&](const QJsonObject& changes) { updates.append(changes); });
        call(*config);
        QObject::disconnect(connection);
        return updates;
    }

    QTemporaryDir temp;
    PrivateKey realmKey = PrivateKey::random();
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Realm::RealmConfig> config;
};

TEST_F(RealmConfigTest, WithoutRealmKeysEveryGetterHasItsDefaultAndTheVersionsThrow)
{
    writeIni("[General]\nstaging=false\n");
    Realm::RealmConfig& realm = open();

    EXPECT_EQ(realm.peerKey(), realmKey.publicKey());
    EXPECT_EQ(realm.name(), QString());
    EXPECT_EQ(realm.binariesDomain(), QString());
    EXPECT_EQ(realm.uuid(), QString());
    EXPECT_EQ(realm.maxUsers(), 0u);
    EXPECT_TRUE(realm.persistentPeers().isEmpty());
    EXPECT_FALSE(realm.hasPersistentStoragePeer(realm.peerKey()));
    EXPECT_EQ(thrownMessage([&] { realm.minimumSupportedVersion(); }), "Invalid minimum version configured");
    EXPECT_EQ(thrownMessage([&] { realm.currentVersion(); }), "Invalid current version configured");
    EXPECT_EQ(thrownMessage([&] { realm.binariesDownloadUrl(); }), "Invalid current version configured");
    EXPECT_EQ(thrownMessage([&] { Realm::ClientConfig clients(realm); }), "Invalid current version configured");
}

TEST_F(RealmConfigTest, StoredValuesReadAsTheirTypeOrTheirDefault)
{
    struct Case {
        const char* ini;
        unsigned maxUsers;
        const char* minimum;  // "" when the getter throws
        const char* current;
    };
    const Case cases[] = {
        {"MaxUsers=x\n", 0, "", ""},
        {"MaxUsers=-3\n", 0, "", ""},
        {"MaxUsers=250\nMinimumSupportedVersion=1.0.0\nCurrentVersion=2.4.1-beta\n", 250, "1.0.0", "2.4.1-beta"},
        {"MinimumSupportedVersion=\nCurrentVersion=1.2\n", 0, "", ""},
        {"MinimumSupportedVersion=01.2.3\nCurrentVersion=x.y.z\n", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        writeIni(QByteArray("[Realm]\n") + c.ini);
        Realm::RealmConfig& realm = open();
        EXPECT_EQ(realm.maxUsers(), c.maxUsers);
        if (*c.minimum)
            EXPECT_EQ(realm.minimumSupportedVersion().toString(), c.minimum);
        else
            EXPECT_EQ(thrownMessage([&] { realm.minimumSupportedVersion(); }), "Invalid minimum version configured");
        if (*c.current)
            EXPECT_EQ(realm.currentVersion().toString(), c.current);
        else
            EXPECT_EQ(thrownMessage([&] { realm.currentVersion(); }), "Invalid current version configured");
    }
}

TEST_F(RealmConfigTest, DownloadUrlsAreBuiltFromTheStoredTextsAsTheyAre)
{
    struct Case {
        const char* ini;
        const char* page;
        const char* binaries;
    };
    const Case cases[] = {
        {"[Realm]\nbinariesDomain=\nuuid=\nCurrentVersion=1.2.3\n", "https://admin.pylvan.net/binaries//",
         "/1.2.3/index.json"},
        {"[Realm]\nbinariesDomain=https://dl.example.org\nuuid=5f1c\nCurrentVersion=3.0.0-rc1\n",
         "https://admin.pylvan.net/binaries/5f1c/", "https://dl.example.org/3.0.0-rc1/index.json"},
        {"[General]\nstaging=true\n[Realm]\nbinariesDomain=dl.example.org/\nuuid=u\nCurrentVersion=1.2.3\n",
         "https://admin.staging.pylvan.net/binaries/u/", "dl.example.org//1.2.3/index.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        writeIni(c.ini);
        Realm::RealmConfig& realm = open();
        EXPECT_EQ(realm.downloadPageUrl(), c.page);
        EXPECT_EQ(realm.binariesDownloadUrl(), c.binaries);
    }
}

TEST_F(RealmConfigTest, EachSetterWritesItsKeyAndAnnouncesOnlyWhatDevicesMustHear)
{
    writeIni("[Realm]\nbinariesDomain=https://dl.example.org\nuuid=abc\n");
    open();
    const PeerKey peerKey = newPeerKey();
    const Realm::PersistentPeer peer(peerKey, "Backup", "in the cellar");
    const QJsonObject peerJson = peer.toJson();

    struct Case {
        const char* what;
        std::function<void(Realm::RealmConfig&)> call;
        QList<QJsonObject> updates;
    };
    const Case cases[] = {
        {"name", [](Realm::RealmConfig& c) { c.setName("Acme"); }, {QJsonObject{{"name", "Acme"}}}},
        {"same name again", [](Realm::RealmConfig& c) { c.setName("Acme"); }, {QJsonObject{{"name", "Acme"}}}},
        {"max users", [](Realm::RealmConfig& c) { c.setMaxUsers(7); }, {}},
        {"minimum version",
         [](Realm::RealmConfig& c) { c.setMinimumSupportedVersion(version("1.1.0")); },
         {QJsonObject{{"minSupportedVersion", "1.1.0"}}}},
        {"current version",
         [](Realm::RealmConfig& c) { c.setCurrentVersion(version("2.0.5")); },
         {QJsonObject{{"currentVersion", "2.0.5"},
                      {"binariesDownloadUrl", "https://dl.example.org/2.0.5/index.json"},
                      {"downloadPageUrl", "https://admin.pylvan.net/binaries/abc/"}}}},
        {"peers set", [&](Realm::RealmConfig& c) { c.setPersistentPeers({peer}); }, {}},
        {"peer added",
         [&](Realm::RealmConfig& c) { c.addPersistentPeer(peer); },
         {QJsonObject{{"addedPersistentPeer", peerJson}}}},
        {"peer removed",
         [&](Realm::RealmConfig& c) { c.removePersistentPeer(peer); },
         {QJsonObject{{"removedPersistentPeer", peerJson}}}},
        {"peers cleared", [](Realm::RealmConfig& c) { c.setPersistentPeers({}); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(updatesOf(c.call), c.updates);
    }

    Realm::RealmConfig& reopened = open();
    EXPECT_EQ(reopened.name(), "Acme");
    EXPECT_EQ(reopened.maxUsers(), 7u);
    EXPECT_EQ(reopened.minimumSupportedVersion().toString(), "1.1.0");
    EXPECT_EQ(reopened.currentVersion().toString(), "2.0.5");
    EXPECT_TRUE(reopened.persistentPeers().isEmpty());
}

TEST_F(RealmConfigTest, PersistentPeersAreIdentifiedByKeyAndSurviveAReopen)
{
    writeIni("");
    Realm::RealmConfig& realm = open();
    const PeerKey twice = newPeerKey();
    const PeerKey other = newPeerKey();
    realm.addPersistentPeer(Realm::PersistentPeer(twice, "first", "a"));
    realm.addPersistentPeer(Realm::PersistentPeer(other, "other", ""));
    realm.addPersistentPeer(Realm::PersistentPeer(twice, "second", "b"));

    Realm::RealmConfig& reopened = open();
    List<Realm::PersistentPeer> peers = reopened.persistentPeers();
    ASSERT_EQ(peers.size(), 3);
    EXPECT_EQ(peers[0].peerKey, twice);
    EXPECT_EQ(peers[0].title, "first");
    EXPECT_EQ(peers[0].description, "a");
    EXPECT_EQ(peers[1].peerKey, other);
    EXPECT_EQ(peers[2].title, "second");
    EXPECT_TRUE(reopened.hasPersistentStoragePeer(twice));
    // Stored as one compact array.
    EXPECT_EQ(settings->value("Realm/PersistentPeers", QVariant()).toByteArray(),
              QJsonDocument(QJsonArray{peers[0].toJson(), peers[1].toJson(), peers[2].toJson()})
                  .toJson(QJsonDocument::Compact));

    // Another title, the same key: both entries go.
    const QList<QJsonObject> removal =
        updatesOf([&](Realm::RealmConfig& c) { c.removePersistentPeer(Realm::PersistentPeer(twice, "x", "")); });
    ASSERT_EQ(removal.size(), 1);
    EXPECT_EQ(removal[0].value("removedPersistentPeer").toObject().value("title"), "x");
    peers = open().persistentPeers();
    ASSERT_EQ(peers.size(), 1);
    EXPECT_EQ(peers[0].peerKey, other);
    EXPECT_FALSE(config->hasPersistentStoragePeer(twice));

    // A peer never listed: the list stays, the change is still announced.
    EXPECT_EQ(updatesOf([&](Realm::RealmConfig& c) { c.removePersistentPeer(Realm::PersistentPeer(twice, "", "")); })
                  .size(),
              1);
    EXPECT_EQ(open().persistentPeers().size(), 1);
}

TEST_F(RealmConfigTest, AStoredPeerListThatIsNoArrayReadsEmptyAndABadKeyThrows)
{
    struct Case {
        const char* value;
        bool throws;
    };
    const Case cases[] = {
        {"not json", false},
        {"{\"peer_key\": 1}", false},
        {"\"[]\"", false},
        {"[{\"peer_key\": \"short\"}]", true},
        {"[17]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        writeIni("");
        Realm::RealmConfig& realm = open();
        settings->setValue("Realm/PersistentPeers", QByteArray(c.value));
        if (c.throws) {
            EXPECT_EQ(thrownMessage([&] { realm.persistentPeers(); }), "Invalid size byte array for public key");
        } else {
            EXPECT_TRUE(realm.persistentPeers().isEmpty());
            EXPECT_FALSE(realm.hasPersistentStoragePeer(newPeerKey()));
        }
    }
}

TEST_F(RealmConfigTest, TheClientViewCarriesNameKeyPageVersionsAndPeersButNoBinariesUrl)
{
    writeIni("[Realm]\nName=Acme\nbinariesDomain=https://dl.example.org\nuuid=u1\n"
             "MinimumSupportedVersion=1.0.0\nCurrentVersion=1.4.2\n");
    Realm::RealmConfig& realm = open();
    const Realm::PersistentPeer peer(newPeerKey(), "Backup", "");
    realm.setPersistentPeers({peer});

    const Realm::ClientConfig clients(realm);
    EXPECT_EQ(clients.name, "Acme");
    EXPECT_EQ(clients.peerKey, realmKey.publicKey());
    EXPECT_EQ(clients.downloadPageUrl, "https://admin.pylvan.net/binaries/u1/");
    EXPECT_EQ(clients.binariesDownloadUrl, QString());
    ASSERT_TRUE(clients.currentVersion && clients.minimumSupportedVersion);
    EXPECT_EQ(clients.currentVersion->toString(), "1.4.2");
    EXPECT_EQ(clients.minimumSupportedVersion->toString(), "1.0.0");
    ASSERT_EQ(clients.persistentPeers.size(), 1);
    EXPECT_EQ(clients.persistentPeers[0].peerKey, peer.peerKey);
    EXPECT_TRUE(clients.leases.empty());
    // What a device builds from it is the same configuration.
    const Realm::ClientConfig device(clients.toJson());
    EXPECT_EQ(device.toJson(), clients.toJson());
}

} // namespace

} // namespace RealmConfigTestLocal
