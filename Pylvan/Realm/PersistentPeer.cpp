/*
 * Turns a storage peer's key and two texts into JSON and back; the member names are spelled out on
 * both sides, so renaming one means changing both.
 */
#include "Pylvan/Realm/PersistentPeer.h"

Realm::PersistentPeer::PersistentPeer(const PeerKey& key, const QString& peerTitle, const QString& peerDescription)
    : peerKey(key), title(peerTitle), description(peerDescription)
{
}

QJsonObject Realm::PersistentPeer::toJson() const
{
    return QJsonObject{{QStringLiteral("peer_key"), peerKey.encodeBase64()},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("description"), description}};
}

Realm::PersistentPeer Realm::PersistentPeer::fromJson(const QJsonObject& json)
{
    const QString description = json.value(QStringLiteral("description")).toString();
    const QString title = json.value(QStringLiteral("title")).toString();
    // Title and description are both QString, so the compiler would not notice them swapped here.
    return PersistentPeer(PublicKey::fromBase64(json.value(QStringLiteral("peer_key")).toString()), title,
                          description);
}
