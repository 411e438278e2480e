#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

namespace RPC {
class Hub;
}

// When this device last saw each peer, kept across restarts: one small JSON
// file per peer, "<data directory>/peerStats/<base64url of the key>.json",
// holding {"LastSeen": <UTC time, Qt's text date>, "Version": 1}; other keys
// of a file are kept as they are.
//
// The file is updated when the hub reports that the peer disconnected and,
// for every peer still connected, when the object is destroyed. Everything
// runs on the main thread; failures are logged and absorbed.
//
//   PeerStats stats(dataDirectory, hub, this);
//   QDateTime seen = stats.lastSeen(peer);   // now while connected; null if never seen
class PeerStats : public QObject {
    Q_OBJECT
public:
    PeerStats(const QDir& dataDirectory, RPC::Hub& hub, QObject* parent);
    ~PeerStats() override;

    QString fileName(const PeerKey& peer) const;
    // The peer's object, from the cache or its file; {"Version": 1} when
    // there is none or it cannot be read.
    QJsonObject load(const PeerKey& peer) const;
    // Replaces the peer's file with the object; whether it was committed.
    bool store(const PeerKey& peer, const QJsonObject& object);
    // Now for a connected peer, else the stored time; null if never seen.
    QDateTime lastSeen(const PeerKey& peer) const;

    // Files above this size are not peer statistics and are not read.
    static constexpr qint64 maxFileSize = 1 << 16;

public slots:
    // Records the current UTC time as the peer's "LastSeen".
    void updateLastSeen(const PeerKey& peer);

private:
    RPC::Hub& _hub;
    QDir _dataDir;
    mutable QMutex _mutex;
    mutable QMap<PeerKey, QJsonObject> _cache;
};
