/*
 * Keeps a map of invitations in step with a folder of encrypted files. The constructor fills the
 * map from the files through fromDisk(); afterwards lookups touch only the map, while
 * addOrUpdate() and the remove methods change the file first and the map second. toDisk() and
 * fromDisk() mirror each other in encryption and size limit, so what one writes the other accepts.
 */
#include "Pylvan/ProjectDatabase/InvitationStore.h"

#include "Wemba/Util/DurableFile.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>

const QString InvitationStore::fileSuffix = QStringLiteral(".PylvanInvitation");

InvitationStore::InvitationStore(const QString& path, const PrivateKey& privateKey)
    : _path(path)
    , _privateKey(privateKey)
{
    makeFolder();
    if (!QDir(_path).exists()) {
        LOG_ERROR("Dir doesn't exist and could not be created.", path);
        return;
    }
    const QFileInfoList entries = QDir(_path).entryInfoList(QDir::Files, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
        try {
            const ProjectInvitation invitation = fromDisk(fi.filePath());
            // The map key comes from the decrypted document, not from the file name. emplace()
            // leaves an existing entry alone.
            _invitations.emplace(invitation.invitationPublicKey(), invitation);
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not load invitation from disk.", e.message(), fi.filePath());
        }
    }
}

void InvitationStore::makeFolder() const
{
    if (!QDir(_path).exists() && !QDir().mkpath(_path))
        throw RuntimeException(QStringLiteral("Dir doesn't exist and could not be created. ") + _path, {}, HERE);
}

std::set<ProjectInvitation> InvitationStore::all() const
{
    QMutexLocker lock(&_mutex);
    std::set<ProjectInvitation> invitations;
    // The set is ordered by ProjectInvitation's own comparison, not by the public key that orders
    // the map.
    for (const auto& entry : _invitations)
        invitations.insert(entry.second);
    return invitations;
}

ProjectInvitation InvitationStore::find(const PublicKey& invitationPublicKey) const
{
    QMutexLocker lock(&_mutex);
    const auto found = _invitations.find(invitationPublicKey);
    if (found == _invitations.end())
        throw NotFoundException("Invitation not found", {}, HERE);
    return found->second;
}

void InvitationStore::addOrUpdate(const ProjectInvitation& invitation)
{
    QMutexLocker lock(&_mutex);
    const PublicKey key = invitation.invitationPublicKey();
    const auto stored = _invitations.find(key);
    if (stored == _invitations.end()) {
        // Written before the map takes it: if toDisk() throws, the invitation is in neither place.
        toDisk(invitation, fileName(invitation));
        _invitations.emplace(key, invitation);
        return;
    }
    // The merge works on a copy, so that an exception from update() or from the write leaves the
    // stored invitation as it was. When update() reports no change, the file is not rewritten.
    ProjectInvitation updated = stored->second;
    if (!updated.update(invitation))
        return;
    toDisk(updated, fileName(updated));
    stored->second = updated;
}

void InvitationStore::remove(const PublicKey& invitationPublicKey)
{
    QMutexLocker lock(&_mutex);
    const auto stored = _invitations.find(invitationPublicKey);
    if (stored == _invitations.end())
        throw RuntimeException("Invitation not found", {}, HERE);
    const QString filePath = fileName(stored->second);
    if (!removeFile(filePath))
        throw RuntimeException(QStringLiteral("Failed to remove invitation from disk at ") + filePath, {}, HERE);
    // Erased only once the file is gone. Forgetting it while the file stayed would bring the
    // invitation back at the next construction, which loads every file in the folder.
    _invitations.erase(stored);
}

void InvitationStore::removeAll()
{
    QMutexLocker lock(&_mutex);
    bool failed = false;
    // A failure does not end the loop, so one stubborn file does not keep the others on disk. The
    // error is raised only after the map is cleared.
    for (const auto& entry : _invitations) {
        if (!removeFile(fileName(entry.second)))
            failed = true;
    }
    _invitations.clear();
    if (failed)
        throw RuntimeException("Failed to remove all invitations", {}, HERE);
}

bool InvitationStore::removeFile(const QString& filePath)
{
    // A file that vanished on its own is as good as deleted: refusing would
    // keep its entry for ever and the project could never be removed.
    return QFile::remove(filePath) || !QFileInfo::exists(filePath);
}

QString InvitationStore::fileName(const ProjectInvitation& invitation) const
{
    // The name depends on the public key alone, so an updated invitation gets the same path and
    // replaces its earlier file.
    return QDir(_path).filePath(invitation.invitationPublicKey().encodeBase64() + fileSuffix);
}

// Takes no lock: addOrUpdate() calls this with _mutex held, and locking a non-recursive QMutex
// again in the same thread would deadlock.
void InvitationStore::toDisk(const ProjectInvitation& invitation, const QString& filePath) const
{
    const QByteArray text = QJsonDocument(invitation.toJson()).toJson();
    if (text.size() > ProjectInvitation::maximumDocumentBytes)
        throw RuntimeException("Invitation document is too large", {{"size", QString::number(text.size())}}, HERE);
    // Repeated for every write, because the folder may have been deleted since construction.
    makeFolder();

    // Encrypted to the key's own public half, so the same private key opens it in fromDisk().
    const QByteArray box = _privateKey.encrypt(_privateKey.publicKey(), text);
    // Every write checked and synced before the rename: a full disk leaves
    // the old file.
    const QString error = DurableFile::replace(filePath, box);
    if (!error.isEmpty())
        throw RuntimeException("Writing to file failed", {{"error", error}}, HERE);
}

ProjectInvitation InvitationStore::fromDisk(const QString& filePath) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not open file for reading", {}, HERE);
    // One byte more than the largest file, so that a larger one shows
    // without reading it all.
    const qint64 largestFile = qint64(ProjectInvitation::maximumDocumentBytes) + PrivateKey::boxOverheadBytes;
    const QByteArray box = file.read(largestFile + 1);
    // A document of exactly maximumDocumentBytes, the most toDisk() writes, gives a box of exactly
    // largestFile bytes and passes; one byte more is refused before decrypting.
    if (box.size() > largestFile)
        throw RuntimeException("Invitation file is too large", {}, HERE);
    const QByteArray text = _privateKey.decrypt(box);
    if (text.isEmpty())
        throw RuntimeException("Could not decrypt file contents", {}, HERE);
    // Text that is not a JSON object becomes an empty object here without an error from Qt, so
    // rejecting it is left to the ProjectInvitation constructor.
    return ProjectInvitation(QJsonDocument::fromJson(text).object(), _privateKey);
}
