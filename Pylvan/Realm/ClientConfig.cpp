/*
 * Converts a realm's configuration between JSON, a RealmConfig and the fields of a value, and
 * keeps it in a file. Both create and load go through the constructor that takes a hub. It first
 * delegates to the JSON constructor, where a bad key or too many peers throw, and takes leases
 * only afterwards, so refused input leases nothing. The file receives the JSON as it was given,
 * not the output of toJson, so members unknown to this code are kept there.
 */
#include "Pylvan/Realm/ClientConfig.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/JsonFile.h"
#include "Pylvan/Realm/RealmConfig.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QJsonArray>

namespace {

// The texts are matched to the struct by position, so their order matters: the first three serve
// writing, the last three reading.
const Realm::JsonFile::Messages configMessages{
    "Failed to open file for writing config: ",
    "Failed to write config to disk: ",
    "Failed to save config file: ",
    "Client config file does not exist : ",
    "Failed to open client config file: ",
    "Failed to parse client config: ",
};

const QString configNameKey = QStringLiteral("name");
const QString peerKeyKey = QStringLiteral("peer_key");
const QString downloadPageUrlKey = QStringLiteral("download_page_url");
const QString binariesDownloadUrlKey = QStringLiteral("binaries_download_url");
const QString currentVersionKey = QStringLiteral("current_version");
const QString minimumSupportedVersionKey = QStringLiteral("minimum_supported_version");
const QString persistentPeersKey = QStringLiteral("persistent_peers");

List<Realm::PersistentPeer> persistentPeersFromJson(const QJsonArray& array)
{
    // Refused before anything is reserved or parsed, so the length of the array cannot drive the
    // allocation below.
    if (array.size() > Realm::Constants::maxPersistentPeers)
        throw RuntimeException("Too many persistent peers in client config",
                               {{"count", QString::number(array.size())},
                                {"maximum", QString::number(Realm::Constants::maxPersistentPeers)}},
                               HERE);
    List<Realm::PersistentPeer> peers;
    peers.reserve(array.size());
    // An element that is not an object is read as an empty one, whose missing key makes the whole
    // configuration fail. Order and duplicates are kept.
    for (const QJsonValue& element : array)
        peers.append(Realm::PersistentPeer::fromJson(element.toObject()));
    return peers;
}

} // namespace

Realm::ClientConfig::ClientConfig(const QJsonObject& json)
    : name(json.value(configNameKey).toString()), peerKey(PublicKey::fromBase64(json.value(peerKeyKey).toString())),
      downloadPageUrl(json.value(downloadPageUrlKey).toString()),
      binariesDownloadUrl(json.value(binariesDownloadUrlKey).toString()),
      currentVersion(getVersionNumber(json.value(currentVersionKey))),
      minimumSupportedVersion(getVersionNumber(json.value(minimumSupportedVersionKey))),
      persistentPeers(persistentPeersFromJson(json.value(persistentPeersKey).toArray()))
{
}

Realm::ClientConfig::ClientConfig(const RealmConfig& config)
    : name(config.name()), peerKey(config.peerKey()), downloadPageUrl(config.downloadPageUrl()),
      currentVersion(config.currentVersion()), minimumSupportedVersion(config.minimumSupportedVersion()),
      persistentPeers(config.persistentPeers())
{
}

Realm::ClientConfig Realm::ClientConfig::fromJson(const QJsonObject& json)
{
    return ClientConfig(json);
}

// Once the delegated constructor has returned, the object counts as constructed, so a throw from a
// later lease call destroys it together with the leases already taken.
Realm::ClientConfig::ClientConfig(RPC::Hub& hub, const QJsonObject& json) : ClientConfig(json)
{
    // One place more than there are peers, for the realm server: three peers reserve four.
    leases.reserve(size_t(persistentPeers.size()) + 1);
    leases.push_back(hub.lease(peerKey));
    for (const PersistentPeer& peer : persistentPeers)
        leases.push_back(hub.lease(peer.peerKey));
}

QJsonObject Realm::ClientConfig::toJson() const
{
    QJsonArray peers;
    for (const PersistentPeer& peer : persistentPeers)
        peers.append(peer.toJson());
    // An absent version is written as an empty text, which getVersionNumber reads back as absent.
    return QJsonObject{{configNameKey, name},
                       {peerKeyKey, peerKey.encodeBase64()},
                       {downloadPageUrlKey, downloadPageUrl},
                       {binariesDownloadUrlKey, binariesDownloadUrl},
                       {currentVersionKey, VersionToString(currentVersion)},
                       {minimumSupportedVersionKey, VersionToString(minimumSupportedVersion)},
                       {persistentPeersKey, peers}};
}

std::optional<Realm::PersistentPeer> Realm::ClientConfig::persistentPeer(const PeerKey& key) const
{
    for (const PersistentPeer& peer : persistentPeers) {
        if (peer.peerKey == key)
            return peer;
    }
    return std::nullopt;
}

Realm::ClientConfig Realm::ClientConfig::create(RPC::Hub& hub, const QString& path, const QJsonObject& json)
{
    // Built first: a configuration that does not build must not reach the
    // file, or every later start-up would fail on it.
    ClientConfig config(hub, json);
    JsonFile::write(path, json, configMessages);
    return config;
}

Realm::ClientConfig Realm::ClientConfig::load(RPC::Hub& hub, const QString& path)
{
    // The file is read before the hub is asked for anything, so a missing or unparsable file takes
    // no lease.
    return ClientConfig(hub, JsonFile::read(path, configMessages));
}

QString Realm::VersionToString(const std::optional<VersionNumber>& version)
{
    return version ? version->toString() : QString();
}

std::optional<VersionNumber> Realm::getVersionNumber(const QJsonValue& value)
{
    // A failed parse comes back as a null pointer. The number is copied out because the pointer's
    // object is destroyed on return.
    const std::unique_ptr<VersionNumber> version = VersionNumber::fromString(value.toString());
    if (!version)
        return std::nullopt;
    return *version;
}
