// Realm membership: what a device keeps of each realm it belongs to, and the
// keys that prove a device belongs to a realm user.
//
// - UserKey: a realm user's key pair, its secret sealed with a SymmetricKey;
//   privateKey(key) opens it. DeviceKey(devicePrivate, userPrivate) signs a
//   device into the user; verify(userPublic) checks it.
// - ClientConfig ("config.json") and CurrentUser ("current_user.json"): plain
//   values with a JSON form, built from the JSON objects a realm sends.
//   create(path, json) builds the value, writes the file whole (synced, renamed into place)
//   and returns the value; load(path) reads it back. A ClientConfig built
//   with a hub holds a lease on the realm server and on each persistent peer
//   (at most Constants::maxPersistentPeers) for as long as it or a copy lives.
// - Clock and Timer: the one source of "now" and of timers (of any length)
//   for the realm code; Clock::system() in the daemon, a hand-moved clock in
//   tests.
// - AddressBook ("address_book.json"): the realm's users and their device
//   keys, searched by name, e-mail, peer key or device key.
//   AddressBookClient fetches it once from the realm server.
// - GuestInvitationClient: carries guest invitations to the realm, queued
//   while the realm is not connected.
// - Realm: one realm of this device, loaded from its directory (or built
//   from a registration answer); it keeps the three files current, fetches
//   the address book, owns the file-lock and guest-invitation clients and
//   sends the user-key, guest-removal and device-invitation requests.
// - Database: the device's realms, one directory each under "realms",
//   loaded at start; registrations with a code or as a persistent peer, the
//   realms' keys handed to the network stack, realm-delivered project
//   invitations handed to the project database, one version verdict.
// - RealmConfig: the realm server's own configuration, in the settings
//   under "Realm"; it announces the changes devices must hear, and
//   ClientConfig(realmConfig) is what its devices are told.
//
//   Realm::ClientConfig config = Realm::ClientConfig::create(hub, dir.filePath("config.json"), answer);
//   Realm::CurrentUser user = Realm::CurrentUser::load(dir.filePath("current_user.json"));
//   bool mine = Realm::DeviceKey(deviceKey, userKey.privateKey(sealingKey)).verify(userKey.publicKey());
//   Realm::Realm realm(hub, realmsDir.filePath(realmKey.encodeBase64()), &database);
//   realm.fetchAddressBook();   // later: realm.addressBook().searchByEmail("ann@example.org")
//   Realm::Database realms(dataDir.filePath("realms"), hub, certificates, network, routers, keys,
//                          Realm::Database::apiUrl(settings), std::nullopt, std::nullopt, parent);
//   realms.setProjectDatabase(projectDatabase);
//   QFuture<std::reference_wrapper<Realm::Realm>> joined = realms.registerNewRealm(code);
#pragma once

#include "Pylvan/Realm/PersistentPeer.h"
#include "Pylvan/VersionNumber.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Networking/PacketLease.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

namespace RPC {
class Hub;
}

namespace Realm {

class RealmConfig;

// The configuration a realm hands its client devices, kept in the realm's
// "config.json". A plain value with public fields; the realm replaces it
// whole, and the realm client service changes single fields on a copy.
// Copies share nothing but implicitly shared Qt data: copy and destroy them
// on any thread.
//
// JSON form: "name", "peer_key" (the realm server, base64url),
// "download_page_url", "binaries_download_url", "current_version" and
// "minimum_supported_version" (version text, "" when absent), and
// "persistent_peers" (an array of PersistentPeer objects). On reading, a
// missing or mistyped text is empty, a version that does not parse is
// absent, and a missing or malformed peer key (the realm's or a persistent
// peer's) throws RuntimeException "Invalid size byte array for public key".
// More than Constants::maxPersistentPeers persistent peers throw
// RuntimeException "Too many persistent peers in client config". Nothing is
// built when reading throws.
class ClientConfig {
public:
    // The value of the JSON form, holding no leases.
    explicit ClientConfig(const QJsonObject& json);
    static ClientConfig fromJson(const QJsonObject& json);
    // The same, with a lease from the hub on the realm server and then one
    // on each persistent peer, in list order: while the value or a copy
    // lives, the hub keeps them wanted. A copy's leases count once more.
    ClientConfig(RPC::Hub& hub, const QJsonObject& json);
    // A realm server's view of its own configuration: name, key, download
    // page URL, both versions and the persistent peers, read from it; no
    // binaries download URL and no leases. Throws as the realm
    // configuration's version getters do.
    explicit ClientConfig(const RealmConfig& config);

    // The seven keys of the JSON form (never the leases).
    QJsonObject toJson() const;

    // The first persistent peer with the key.
    std::optional<PersistentPeer> persistentPeer(const PeerKey& key) const;

    // Builds the configuration (with its leases) from json, then writes json
    // itself to path, replacing the file whole, and returns the
    // configuration. A json that does not build writes nothing. Throws
    // RuntimeException "Failed to open file for writing config: ", "Failed to
    // write config to disk: " or "Failed to save config file: " followed by
    // the file's error text; the previous file stays.
    static ClientConfig create(RPC::Hub& hub, const QString& path, const QJsonObject& json);
    // Reads the configuration from path, with fresh leases. Throws
    // RuntimeException "Client config file does not exist : " (exactly),
    // "Failed to open client config file: " or "Failed to parse client
    // config: " (the last two followed by the error text), or as the JSON
    // constructor does.
    static ClientConfig load(RPC::Hub& hub, const QString& path);

    QString name;
    PeerKey peerKey;
    QString downloadPageUrl;
    QString binariesDownloadUrl;
    std::optional<VersionNumber> currentVersion;
    std::optional<VersionNumber> minimumSupportedVersion;
    List<PersistentPeer> persistentPeers;
    std::vector<Packet::Lease> leases;
};

// The version's text ("major.minor.patch" and the suffix), or a null text
// for no version.
QString VersionToString(const std::optional<VersionNumber>& version);
// The version the value's text gives; none for a non-string, "" or text
// that does not parse (VersionNumber::fromString logs an Error for numbers
// it cannot take).
std::optional<VersionNumber> getVersionNumber(const QJsonValue& value);

} // namespace Realm
