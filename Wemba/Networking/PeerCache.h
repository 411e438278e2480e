#pragma once

#include "Wemba/Networking/CertificateListener.h"

#include <QDir>

class PersistentPeerKeys;

// Keeps every certificate the database accepts as a file
// "<base64url key>.PeerCertificate" (the typed Bix record) in its directory,
// and loads those files back at construction, so that a restarted device
// knows its peers' addresses before any discovery. Certificates more than 7
// days old are neither written nor loaded, except those of persistent peers,
// which are still loaded. The file of a certificate the database drops to
// stay within its bounds goes with it, so that the files are bounded as the
// database is; so does, at construction, a file whose certificate the
// database does not store or drops while loading. Lives on the database's
// thread.
class PeerCache : public CertificateListener {
    Q_OBJECT
public:
    static constexpr int maximumAgeDays = 7;

    // Creates the directory when missing (RuntimeException "Could not create
    // PeerCache datadir" when it cannot), then loads every cache file:
    // unreadable, foreign, unverifiable and expired ones are deleted, and so
    // are those the database refuses or drops.
    PeerCache(CertificateDatabase& database, const QDir& dir, const PersistentPeerKeys& persistentKeys);

    // The cache file of a peer.
    static QString fileName(const PeerKey& key);

public slots:
    // Replaces the peer's file unless the certificate is more than 7 calendar
    // days old; logs Warning "Could not write peer info for <key>." when the
    // file cannot be written.
    void certificateUpdated(const PeerCertificate& certificate) override;
    // Deletes the files of the keys; logs Error "Could not remove peerinfo
    // cache file <path>" for a file that stays.
    void certificatesDropped(const Set<PeerKey>& keys) override;

private:
    void load();
    // Logs Error "Could not remove peerinfo cache file <path>" when it stays.
    void remove(const QString& path);

    QDir _dir;
    const PersistentPeerKeys& _persistentKeys;
};
