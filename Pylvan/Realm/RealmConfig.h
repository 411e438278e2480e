#pragma once

#include "Pylvan/Realm/PersistentPeer.h"
#include "Pylvan/VersionNumber.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

class PrivateKey;
class Settings;

namespace Realm {

// The configuration of a realm server, kept in the process's settings under
// "Realm": name ("Realm/Name"), user limit ("Realm/MaxUsers"), the minimum
// supported and current device versions ("Realm/MinimumSupportedVersion",
// "Realm/CurrentVersion", version text), the binaries' download domain
// ("Realm/binariesDomain") and the realm's uuid ("Realm/uuid"), both read
// only, and the persistent storage peers ("Realm/PersistentPeers", one
// compact JSON array of PersistentPeer objects stored as bytes). The flat
// setting "staging" picks the administration host of the download page.
//
// Nothing is cached: every getter reads the settings, every setter writes
// them at once and then, for the changes devices must hear of, emits
// updated() with a JSON object naming the change in the keys the realm
// client service takes ("name", "minSupportedVersion", "currentVersion" with
// both URLs, "addedPersistentPeer", "removedPersistentPeer"). setMaxUsers
// and setPersistentPeers emit nothing. A persistent peer is identified by
// its key alone.
//
//   Realm::RealmConfig config(settings, realmKey, parent);
//   config.setCurrentVersion(*VersionNumber::fromString("1.2.3"));
//   Realm::ClientConfig clients(config);   // what devices are told
//
// Threads: lives on its parent's thread, takes no lock; the settings must
// outlive it.
class RealmConfig : public QObject {
    Q_OBJECT
public:
    RealmConfig(Settings& settings, const PrivateKey& realmKey, QObject* parent);
    ~RealmConfig() override;

    QString name() const;
    void setName(const QString& name);

    // 0 when absent or not a number.
    unsigned maxUsers() const;
    void setMaxUsers(unsigned maxUsers);

    const PeerKey& peerKey() const { return _peerKey; }

    QString binariesDomain() const;
    QString uuid() const;

    // Throw RuntimeException "Invalid minimum version configured" / "Invalid
    // current version configured" when the setting is absent, empty or does
    // not parse.
    VersionNumber minimumSupportedVersion() const;
    void setMinimumSupportedVersion(const VersionNumber& version);
    VersionNumber currentVersion() const;
    void setCurrentVersion(const VersionNumber& version);

    // "https://<administration host>/binaries/<uuid>/".
    QString downloadPageUrl() const;
    // "<binaries domain>/<current version>/index.json"; throws as
    // currentVersion() does.
    QString binariesDownloadUrl() const;

    // The stored list; empty when absent, not JSON or not an array. An
    // element whose "peer_key" is not a key throws RuntimeException.
    List<PersistentPeer> persistentPeers() const;
    void setPersistentPeers(const List<PersistentPeer>& peers);
    // Appends, even when the key is listed already.
    void addPersistentPeer(const PersistentPeer& peer);
    // Drops every entry with the peer's key (none matching is no error).
    void removePersistentPeer(const PersistentPeer& peer);
    bool hasPersistentStoragePeer(const PeerKey& key) const;

signals:
    void updated(const QJsonObject& changes);

private:
    VersionNumber readVersion(const QString& key, const QString& failure) const;

    Settings& _settings;
    PeerKey _peerKey;
};

} // namespace Realm
