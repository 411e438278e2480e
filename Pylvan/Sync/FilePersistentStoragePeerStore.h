#pragma once

#include "Pylvan/Sync/PersistentStoragePeerStore.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QMutex>
#include <QString>

// The storage opt-ins of one project on disk: the newest signed declaration
// of each storage device, one file each in the store's directory. A file is
// named by the base64url text of the Keccak-256 digest of the device's key
// (43 characters) and holds the declaration's Bix form (with its type
// identifier) in a box from this device to itself, so only this device reads
// it; files are replaced whole. The directory is read once, by the
// constructor; from then on the map in memory is the truth. Safe to use from
// any thread; updated() is emitted with no lock held.
class FilePersistentStoragePeerStore : public PersistentStoragePeerStore {
public:
    // Loads every readable file of the directory (which need not exist);
    // a file that does not read, verify, belong to the project or carry its
    // device's name is logged at Error and skipped. The key must outlive the
    // store.
    FilePersistentStoragePeerStore(const QByteArray& projectUuid, const QDir& dir, const PrivateKey& privateKey,
                                   QObject* parent = nullptr);

    bool contains(const PeerKey& peer) const override;
    Set<PeerKey> peerKeys() const override;
    // Stores the declaration unless it equals the stored one of its device
    // or was signed earlier (false). Throws RuntimeException
    // "PersistentStoragePeer is empty.", "PersistentStoragePeer project uuid
    // mismatch.", "Invalid PersistentStoragePeer object.", and for the file
    // "Failed to create dir at '…'.", "Failed to open file for writing '…'.",
    // "Failed to write to '…'." and "Failed to commit file to '…'."; the stored
    // declaration stays as it was then.
    bool update(const PersistentStoragePeer& peer) override;
    // Every stored declaration, enabled or not.
    Set<PersistentStoragePeer> persistentStoragePeerObjects() const;

    // The name of the device's file: base64url of the Keccak-256 of its key.
    static QString fileName(const PublicKey& peer);

private:
    void store(const PersistentStoragePeer& peer) const;
    QMap<PeerKey, PersistentStoragePeer> load() const;
    PersistentStoragePeer loadFromFile(const QString& path) const;

    const QByteArray _projectUuid;
    const QDir _dir;
    const PrivateKey& _privateKey;
    mutable QMutex _mutex;
    QMap<PeerKey, PersistentStoragePeer> _peers;
};
