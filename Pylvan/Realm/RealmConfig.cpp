/*
 * Translates between typed realm values and entries of the settings. A setter that reports a
 * change stores it first and emits updated() afterwards, so a slot that reads back gets the new
 * state. The peer list is a single entry: adding or removing a peer reads the whole list, edits
 * the copy and writes everything back, with no lock around these steps. The download URLs are put
 * together from other entries on each call and follow them without further work.
 */
#include "Pylvan/Realm/RealmConfig.h"

#include "Pylvan/Realm/Constants.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

namespace {

const QString realmNameSetting = QStringLiteral("Realm/Name");
const QString realmMaxUsersSetting = QStringLiteral("Realm/MaxUsers");
const QString realmBinariesDomainSetting = QStringLiteral("Realm/binariesDomain");
const QString realmUuidSetting = QStringLiteral("Realm/uuid");
const QString realmMinimumVersionSetting = QStringLiteral("Realm/MinimumSupportedVersion");
const QString realmCurrentVersionSetting = QStringLiteral("Realm/CurrentVersion");
const QString realmPersistentPeersSetting = QStringLiteral("Realm/PersistentPeers");
const QString realmStagingSetting = QStringLiteral("staging");

// The one place that fixes the stored form of the list, shared by the three methods that write it;
// persistentPeers() reads it back. An empty list becomes "[]".
QByteArray realmPeersToBytes(const List<Realm::PersistentPeer>& peers)
{
    QJsonArray array;
    for (const Realm::PersistentPeer& peer : peers)
        array.append(peer.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

// Keeps only the public half of realmKey; the private key is not held on to.
Realm::RealmConfig::RealmConfig(Settings& settings, const PrivateKey& realmKey, QObject* parent)
    : QObject(parent), _settings(settings), _peerKey(realmKey.publicKey())
{
}

Realm::RealmConfig::~RealmConfig() = default;

QString Realm::RealmConfig::name() const
{
    return _settings.value(realmNameSetting, QString()).toString();
}

void Realm::RealmConfig::setName(const QString& name)
{
    _settings.setValue(realmNameSetting, name);
    emit updated(QJsonObject{{QStringLiteral("name"), name}});
}

unsigned Realm::RealmConfig::maxUsers() const
{
    bool ok = false;
    // The default covers an absent entry and ok covers one that does not convert: both "abc" and
    // "-5" give 0.
    const unsigned value = _settings.value(realmMaxUsersSetting, 0u).toUInt(&ok);
    return ok ? value : 0u;
}

void Realm::RealmConfig::setMaxUsers(unsigned maxUsers)
{
    _settings.setValue(realmMaxUsersSetting, maxUsers);
}

QString Realm::RealmConfig::binariesDomain() const
{
    return _settings.value(realmBinariesDomainSetting, QString()).toString();
}

QString Realm::RealmConfig::uuid() const
{
    return _settings.value(realmUuidSetting, QString()).toString();
}

// Returns the version stored under key or throws with the caller's failure text, adding the stored
// text as "value". An absent entry and one that fromString turns into null end in the same
// exception.
VersionNumber Realm::RealmConfig::readVersion(const QString& key, const QString& failure) const
{
    const QVariant stored = _settings.value(key, QVariant());
    std::unique_ptr<VersionNumber> version;
    if (stored.isValid())
        version = VersionNumber::fromString(stored.toString());
    if (!version)
        throw RuntimeException(failure, {{"value", stored.toString()}}, HERE);
    return *version;
}

VersionNumber Realm::RealmConfig::minimumSupportedVersion() const
{
    return readVersion(realmMinimumVersionSetting, QStringLiteral("Invalid minimum version configured"));
}

void Realm::RealmConfig::setMinimumSupportedVersion(const VersionNumber& version)
{
    _settings.setValue(realmMinimumVersionSetting, version.toString());
    emit updated(QJsonObject{{QStringLiteral("minSupportedVersion"), version.toString()}});
}

VersionNumber Realm::RealmConfig::currentVersion() const
{
    return readVersion(realmCurrentVersionSetting, QStringLiteral("Invalid current version configured"));
}

void Realm::RealmConfig::setCurrentVersion(const VersionNumber& version)
{
    // Must come before the signal is built: binariesDownloadUrl() reads the current version back
    // from the settings. After storing 1.2.3 the URL ends in "/1.2.3/index.json"; in the other
    // order it would name the previous version, or throw if there was none.
    _settings.setValue(realmCurrentVersionSetting, version.toString());
    emit updated(QJsonObject{{QStringLiteral("currentVersion"), version.toString()},
                             {QStringLiteral("binariesDownloadUrl"), binariesDownloadUrl()},
                             {QStringLiteral("downloadPageUrl"), downloadPageUrl()}});
}

QString Realm::RealmConfig::downloadPageUrl() const
{
    const bool staging = _settings.value(realmStagingSetting, false).toBool();
    // Both values go into one arg() call, which replaces the markers in a single pass, so a "%2"
    // inside the first value is not taken for a marker.
    return QStringLiteral("https://%1/binaries/%2/")
        .arg(QLatin1String(staging ? Constants::stagingAdministrationHost : Constants::administrationHost), uuid());
}

QString Realm::RealmConfig::binariesDownloadUrl() const
{
    return QStringLiteral("%1/%2/index.json").arg(binariesDomain(), currentVersion().toString());
}

List<Realm::PersistentPeer> Realm::RealmConfig::persistentPeers() const
{
    const QByteArray bytes = _settings.value(realmPersistentPeersSetting, QByteArray()).toByteArray();
    // Bytes that do not parse give a null document, whose array() is empty, so a damaged entry
    // reads as no peers.
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    List<PersistentPeer> peers;
    peers.reserve(array.size());
    for (const QJsonValue& element : array)
        peers.append(PersistentPeer::fromJson(element.toObject()));
    return peers;
}

void Realm::RealmConfig::setPersistentPeers(const List<PersistentPeer>& peers)
{
    _settings.setValue(realmPersistentPeersSetting, realmPeersToBytes(peers));
}

void Realm::RealmConfig::addPersistentPeer(const PersistentPeer& peer)
{
    // If a stored element does not read, this throws before anything is written or emitted, and
    // the entry stays as it was. The same goes for removal.
    List<PersistentPeer> peers = persistentPeers();
    peers.append(peer);
    _settings.setValue(realmPersistentPeersSetting, realmPeersToBytes(peers));
    emit updated(QJsonObject{{QStringLiteral("addedPersistentPeer"), peer.toJson()}});
}

// Compares keys only: removing A from [A, B, A] leaves [B], whatever else the entries hold. The
// list is written and the signal emitted even when nothing matched, and the signal carries the
// peer passed in, not the stored entry.
void Realm::RealmConfig::removePersistentPeer(const PersistentPeer& peer)
{
    List<PersistentPeer> peers = persistentPeers();
    List<PersistentPeer> kept;
    kept.reserve(peers.size());
    for (const PersistentPeer& listed : peers)
        if (!(listed.peerKey == peer.peerKey))
            kept.append(listed);
    _settings.setValue(realmPersistentPeersSetting, realmPeersToBytes(kept));
    emit updated(QJsonObject{{QStringLiteral("removedPersistentPeer"), peer.toJson()}});
}

// Reads and parses the whole list on each call, so it throws as persistentPeers() does when an
// element is broken.
bool Realm::RealmConfig::hasPersistentStoragePeer(const PeerKey& key) const
{
    for (const PersistentPeer& listed : persistentPeers())
        if (listed.peerKey == key)
            return true;
    return false;
}
