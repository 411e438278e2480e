#pragma once

#include "Wemba/Cryptography/SymmetricKey.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>

#include <memory>
#include <optional>

class Dir;
class File;
class ProjectVersion;

// Where versions come from and what they read through: the project's store,
// which hands out one shared ProjectVersion per version id, so that versions
// can be compared by the identity of that object.
class ProjectVersionSource {
public:
    virtual ~ProjectVersionSource() = default;

    // The shared version of the id. Throws RuntimeException "Version id is
    // empty." for an empty id and NotFoundException "ProjectVersion is not
    // found." for an id the source does not hold.
    virtual QSharedPointer<ProjectVersion> getVersionById(const QByteArray& id) = 0;

    // The 16-byte project uuid.
    virtual QByteArray uuid() const = 0;
    // The project's content key; absent on a device that may not read the
    // project's files.
    virtual const std::optional<SymmetricKey>& contentKey() const = 0;
    // The plaintext of a value of the metadata store (under the project's
    // metadata key); empty when nothing is stored under the key.
    virtual QByteArray metadataValue(const QByteArray& key) = 0;
    // The directory tree stored under a root key. Throws RuntimeException.
    virtual std::shared_ptr<const Dir> loadDirEntry(const QByteArray& rootKey) = 0;
    // The files of the version below the project's available-offline paths.
    // Throws RuntimeException.
    virtual QList<std::shared_ptr<const File>> markedOfflineFiles(const ProjectVersion& version) const = 0;
    // Whether the file's content is stored on this device.
    virtual bool hasFileInLocalStorage(const File& file) const = 0;
};
