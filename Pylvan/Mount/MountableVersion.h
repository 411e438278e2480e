#pragma once

#include "Pylvan/Model/Entry.h"
#include "Pylvan/Mount/Mountable.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Serialization/Merkle/Reader.h"

#include <QRecursiveMutex>
#include <QSharedPointer>

#include <map>
#include <memory>
#include <utility>

class KeyStream;

// One version of a project as a read-only view. Lookups walk the version's
// tree from its root every time; a file's bytes are read on demand through a
// key stream over its content in the project's content store, one stream per
// open handle (none for an empty file). Every change is refused with one log
// line; write refuses every call. A version does not change, so the view
// emits no signals.
//
//   MountableVersion view(version, project.store().content(true).merkle().reader());
//   Mountable::FileHandle handle = view.openFile("/docs/plan.txt", Mountable::ReadOnly);
//   qint64 count = view.read(handle, offset, length, buffer);
//   view.close(handle);
//
// open, read and close hold the view's lock for their whole length (reads
// through one view are serialized, also across threads); statEntry,
// listEntries and entryFromPath take no lock.
class MountableVersion : public Mountable {
    Q_OBJECT

public:
    // The reader must read the content store of the version's own project.
    // Throws RuntimeException "Can not mount a non-decryptable
    // ProjectVersion" for a version this device cannot read.
    MountableVersion(const QSharedPointer<ProjectVersion>& version, Merkle::Reader reader,
                     QObject* parent = nullptr);
    ~MountableVersion() override;

    QSharedPointer<ProjectVersion> version() const;
    // The entry at the path, or null (also when the tree cannot be read,
    // which is logged).
    EntryPtr entryFromPath(const QString& path) const;

    void onMount() override;
    void onUnmount() override;
    // The project name, "_" and the base64url text of the root key.
    QString name() const override;
    // Refused without a log line.
    bool setName(const QString& name) override;
    // The entry's description with writable false.
    std::optional<Stat> statEntry(const QString& path) const override;
    // The children of a directory by ascending name, described with writable
    // true; nothing for a file or a missing path.
    std::optional<Mountable::Listing> listEntries(const QString& path) const override;
    bool remove(const QString& path) override;
    bool mkdir(const QString& path) override;
    bool rename(const QString& oldPath, const QString& newPath) override;
    bool copy(const QString& from, const QString& to) override;
    bool setModificationTime(const QString& path, quint64 time) override;
    bool mkfile(const QString& path, bool flag) override;
    bool writable(const QString& path) const override;
    // Opens the file at the path under the handle; the flags are not
    // looked at. False (logged) for a handle already open, a path that is
    // not a file or a tree that cannot be read; a failure of the content
    // store passes through.
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override;
    // At most the bytes from the offset to the end of the file; 0 at or past
    // the end. Throws RuntimeException "Handle not found for reading file in
    // MountableVersion." for a handle that is not open here; a failure of
    // the content store passes through.
    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override;
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override;
    bool truncate(const Mountable::FileHandle& handle, quint64 size) override;
    bool close(const Mountable::FileHandle& handle) override;

private:
    QSharedPointer<ProjectVersion> _version;
    Merkle::Reader _reader;
    mutable QRecursiveMutex _mutex;
    // One stream per open handle (null for an empty file), with the file's
    // size as the tree gives it: reads never ask for more than is left.
    std::map<Mountable::FileHandle, std::pair<std::unique_ptr<KeyStream>, quint64>> _handles;
};
