#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QJsonObject>
#include <QString>

namespace Realm {

// One of a realm's persistent storage peers, as the realm lists them in its
// client configuration. A plain value with public fields.
//
// JSON form: {"peer_key": base64url, 43 characters, "title", "description"}.
class PersistentPeer {
public:
    PersistentPeer(const PeerKey& peerKey, const QString& title, const QString& description);

    QJsonObject toJson() const;
    // Missing or mistyped texts read as empty; a missing or malformed
    // "peer_key" throws RuntimeException "Invalid size byte array for public
    // key".
    static PersistentPeer fromJson(const QJsonObject& json);

    PeerKey peerKey;
    QString title;
    QString description;
};

} // namespace Realm
