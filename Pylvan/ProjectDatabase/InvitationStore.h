#pragma once

#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QMutex>
#include <QString>

#include <map>
#include <set>

// The invitations of one project, in memory and on disk: one file per
// invitation in the store's folder, named by the invitation public key
// (43 base64url characters and ".PylvanInvitation"). A file is a box from
// the device's key to itself (24-byte nonce, then the sealed text: 40 bytes
// more than the text) of the invitation document written as indented JSON,
// so only the device that wrote it reads it. Files are replaced whole.
//
// The folder is read once, at construction; from then on reads come from
// memory, and every change is written to disk before the map takes it, so a
// failed write leaves the store as it was. Every public operation is safe
// from any thread: one mutex guards the map, held during file writes and
// deletions too, and reads hand out copies.
class InvitationStore {
public:
    static const QString fileSuffix;

    // Creates the folder when needed and loads every file in it. A file that
    // does not load (another device's, truncated, foreign) is logged at Error
    // "Could not load invitation from disk." and left on disk; of two files
    // of one invitation the first loaded stays. Throws RuntimeException "Dir
    // doesn't exist and could not be created. " and the path when the folder
    // cannot be made. The key must outlive the store.
    InvitationStore(const QString& path, const PrivateKey& privateKey);

    InvitationStore(const InvitationStore&) = delete;
    InvitationStore& operator=(const InvitationStore&) = delete;

    // Copies of every invitation.
    std::set<ProjectInvitation> all() const;
    // A copy of the invitation with that invitation key; throws
    // NotFoundException "Invitation not found".
    ProjectInvitation find(const PublicKey& invitationPublicKey) const;
    // Stores a new invitation, or merges a copy of a stored one
    // (ProjectInvitation::update) and writes the file when that changed it.
    // Throws what update and toDisk throw, and then nothing changed.
    void addOrUpdate(const ProjectInvitation& invitation);
    // Deletes the invitation's file, then forgets it; a file that is already
    // gone counts as deleted. Throws RuntimeException "Invitation not found"
    // for an unknown key and "Failed to remove invitation from disk at " and
    // the path when the file stays, and then the invitation stays too.
    void remove(const PublicKey& invitationPublicKey);
    // Deletes every invitation's file (a file already gone counts as
    // deleted) and forgets every invitation, even when a file stays; then
    // throws RuntimeException "Failed to remove all invitations" if one did.
    void removeAll();

    // The path of the invitation's file.
    QString fileName(const ProjectInvitation& invitation) const;
    // Writes one invitation file, whole or not at all. Throws
    // RuntimeException: "Invitation document is too large", "Dir doesn't
    // exist and could not be created. " and the path, "Failed to open file",
    // "File is not writable", "Writing to file failed", "Failed to commit
    // file", and what encrypting throws.
    void toDisk(const ProjectInvitation& invitation, const QString& filePath) const;
    // Reads one invitation file. Throws RuntimeException: "Could not open
    // file for reading", "Invitation file is too large", what opening the box
    // throws ("box is too small for encrypted data", "Could not decrypt
    // message"), "Could not decrypt file contents" for an empty text, and
    // what reading the document throws.
    ProjectInvitation fromDisk(const QString& filePath) const;

private:
    // Deletes the file; true when it is gone afterwards.
    static bool removeFile(const QString& filePath);
    void makeFolder() const;

    const QString _path;
    const PrivateKey& _privateKey;
    std::map<PublicKey, ProjectInvitation> _invitations;
    mutable QMutex _mutex;
};
