/*
 * Keeps signed storage declarations in a map that is filled from the directory at construction and
 * answers the queries from then on. An update is compared with the map, written to disk by store()
 * and only then entered in the map, so a failed write leaves the map unchanged. Saving and loading
 * both check validity and project uuid and derive the file name from the device's key. One mutex
 * guards the map, and the change signal goes out after its release.
 */
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"

#include "Wemba/Util/DurableFile.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace {

// A declaration file is a few hundred bytes; anything far larger is not one.
constexpr qint64 maxFileBytes = 1 << 20;

} // namespace

FilePersistentStoragePeerStore::FilePersistentStoragePeerStore(const QByteArray& projectUuid, const QDir& dir,
                                                               const PrivateKey& privateKey, QObject* parent)
    : PersistentStoragePeerStore(parent), _projectUuid(projectUuid), _dir(dir), _privateKey(privateKey)
{
    // Runs in the body because load() needs the uuid, directory and key members already set; no
    // lock is taken since no other thread can hold the object yet.
    _peers = load();
}

QString FilePersistentStoragePeerStore::fileName(const PublicKey& peer)
{
    // The 32-byte digest gives 43 characters. loadFromFile() compares names with this result, so
    // another hash or encoding would make it reject the files already stored.
    return toBase64Url(QCryptographicHash::hash(peer.encode(), QCryptographicHash::Keccak_256));
}

bool FilePersistentStoragePeerStore::contains(const PeerKey& peer) const
{
    QMutexLocker locker(&_mutex);
    const auto found = _peers.constFind(peer);
    // A device that has opted out keeps its entry with enabled() at 0, so finding the key alone
    // does not mean the device stores content.
    return found != _peers.constEnd() && found.value().enabled() != 0;
}

Set<PeerKey> FilePersistentStoragePeerStore::peerKeys() const
{
    QMutexLocker locker(&_mutex);
    Set<PeerKey> keys;
    for (auto it = _peers.constBegin(); it != _peers.constEnd(); ++it) {
        if (it.value().enabled() != 0)
            keys.insert(it.key());
    }
    return keys;
}

Set<PersistentStoragePeer> FilePersistentStoragePeerStore::persistentStoragePeerObjects() const
{
    QMutexLocker locker(&_mutex);
    Set<PersistentStoragePeer> peers;
    for (const PersistentStoragePeer& peer : _peers)
        peers.insert(peer);
    return peers;
}

bool FilePersistentStoragePeerStore::update(const PersistentStoragePeer& peer)
{
    // Taken before the locked block because peerKeys() locks the same non-recursive mutex; calling
    // it inside would deadlock.
    const Set<PeerKey> before = peerKeys();
    {
        QMutexLocker locker(&_mutex);
        // Without a key there is nothing to look up; store() refuses it.
        const std::optional<PeerKey> device = PeerKey::from(peer.signature().publicKey(), std::nothrow);
        if (device) {
            const auto stored = _peers.constFind(*device);
            if (stored != _peers.constEnd()) {
                if (stored.value() == peer)
                    return false;
                // Only a strictly earlier signature is refused: with 100 stored, 99 returns false,
                // while a different declaration also signed at 100 replaces the stored one.
                if (peer.signature().timestamp() < stored.value().signature().timestamp())
                    return false;
            }
        }
        // Must precede the insert: when it throws, the map still holds the previous declaration.
        store(peer);
        _peers.insert(peer.peer(), peer);
    }
    // Compares the enabled devices, not the declarations: a newer declaration that leaves
    // enabled() nonzero returns true without a signal. With the lock released, a directly
    // connected slot can call back into the store.
    if (peerKeys() != before)
        emit updated();
    return true;
}

void FilePersistentStoragePeerStore::store(const PersistentStoragePeer& peer) const
{
    // These checks come before any disk access, so a refused declaration creates neither directory
    // nor file.
    if (peer.isEmpty())
        throw RuntimeException(QStringLiteral("PersistentStoragePeer is empty."), {}, HERE);
    if (peer.projectUuid() != _projectUuid)
        throw RuntimeException(QStringLiteral("PersistentStoragePeer project uuid mismatch."), {}, HERE);
    if (!peer.isValid())
        throw RuntimeException(QStringLiteral("Invalid PersistentStoragePeer object."), {}, HERE);
    if (!_dir.exists() && !DurableFile::makeDirectories(_dir.path()).isEmpty())
        throw RuntimeException(QStringLiteral("Failed to create dir at '%1'.").arg(_dir.path()), {}, HERE);

    const QString name = fileName(peer.peer());
    // The true flag writes the type identifier, which loadFromFile() expects when it reads the
    // record with the same flag.
    const QByteArray box = _privateKey.encrypt(ModelToBix::convert(peer, true));
    const QString error = DurableFile::replace(_dir.filePath(name), box);
    if (!error.isEmpty())
        throw RuntimeException(QStringLiteral("Failed to write to '%1'.").arg(name), {{"error", error}}, HERE);
}

QMap<PeerKey, PersistentStoragePeer> FilePersistentStoragePeerStore::load() const
{
    QMap<PeerKey, PersistentStoragePeer> peers;
    if (!_dir.exists())
        return peers;
    const QFileInfoList entries = _dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // The try block sits inside the loop so that one unreadable file costs only its own entry
        // and the others still load.
        try {
            const PersistentStoragePeer peer = loadFromFile(entry.filePath());
            const PeerKey device = peer.peer();
            if (!peers.contains(device))
                peers.insert(device, peer);
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed to load PersistentStoragePeer from path.", entry.filePath(), e.message());
        }
    }
    return peers;
}

PersistentStoragePeer FilePersistentStoragePeerStore::loadFromFile(const QString& path) const
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException(QStringLiteral("File doesn't exist at %1.").arg(path), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Can't open file at %1.").arg(path), {}, HERE);
    if (file.size() > maxFileBytes)
        throw RuntimeException(QStringLiteral("File is too large at %1.").arg(path), {}, HERE);
    // Asks for one byte above the limit so that a file that grew after the size check is noticed:
    // 1048577 bytes read means too large, 1048576 is still accepted.
    const QByteArray contents = file.read(maxFileBytes + 1);
    if (contents.isEmpty())
        throw RuntimeException(QStringLiteral("No contents for file."), {}, HERE);
    if (contents.size() > maxFileBytes)
        throw RuntimeException(QStringLiteral("File is too large at %1.").arg(path), {}, HERE);

    const QByteArray plaintext = _privateKey.decrypt(contents);
    const ModelObject record = ModelFromBix::read(PersistentStoragePeer::objectInfo(), plaintext, true);
    // The type must be confirmed before the static_cast below, which checks nothing itself.
    if (record.isEmpty() || record.constData()->typeId() != PersistentStoragePeer::Type)
        throw RuntimeException(QStringLiteral("Failed to deserialize."), {}, HERE);
    const PersistentStoragePeer peer(static_cast<const PersistentStoragePeer::Data*>(record.constData().get()));
    if (peer.isEmpty())
        throw RuntimeException(QStringLiteral("Failed to deserialize."), {}, HERE);
    if (!peer.isValid())
        throw RuntimeException(QStringLiteral("Invalid PersistentStoragePeer object."), {}, HERE);
    if (peer.projectUuid() != _projectUuid)
        throw RuntimeException(QStringLiteral("Project uuid mismatch."), {}, HERE);
    // Ties each file to one device: a declaration copied under a different name is rejected and
    // cannot compete with the device's own file.
    if (QFileInfo(path).fileName() != fileName(peer.peer()))
        throw RuntimeException(
            QStringLiteral("File name should be the hashed PeerKey of the PersistentStoragePeer but isn't. %1").arg(path),
            {}, HERE);
    return peer;
}
