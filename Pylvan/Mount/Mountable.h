// The mountable tree: every project this device can read, shown as one
// directory tree of paths and integer file handles. Each view of the tree
// implements Mountable: path operations (statEntry, listEntries, mkfile,
// mkdir, remove, rename, copy, setModificationTime, writable) and handle
// operations (open, read, write, truncate, close) in the shape of a
// user-space file-system driver, with results as true or false, an empty
// optional or a byte count. Nothing in the daemon mounts the tree in the
// operating system.
//
// - Mountable: the interface, with the process-wide file handles and the
//   whole-file helpers built on the virtual operations:
//     Mountable::FileHandle handle = view.openFile("/a/b.txt", Mountable::ReadOnly);
//     qint64 count = view.read(handle, offset, length, buffer);
//     view.close(handle);
//     QByteArray whole = view.readFile("/a/b.txt");
//     bool copied = Mountable::copier(from, to, "/a/b.txt", "/c/b.txt");
// - MountableVersion: one version of a project, read-only; file contents are
//   read on demand from the project's content store.
//
// Paths start with "/" and separate components with "/"; the empty path and
// "/" name a view's root. Modification times given to setModificationTime
// are nanoseconds since 1970-01-01 UTC. A view refuses an operation by its
// result and one log line; read and write throw RuntimeException for a
// handle the view does not hold, as each view says.
#pragma once

#include "Pylvan/Model/Stat.h"
#include "Wemba/Model/List.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class Mountable : public QObject {
    Q_OBJECT

public:
    // Names one open file. Drawn from one process-wide counter, so a number
    // is unique across all views.
    using FileHandle = quint64;
    // Views only test whether the value is non-zero (asks for a writable
    // handle).
    enum Flags { ReadOnly = 0, ReadWrite = 1 };
    // One child of a listed directory: its name (one path component) and
    // its description.
    using ListEntry = std::pair<QString, Stat>;
    using Listing = List<ListEntry>;

    explicit Mountable(QObject* parent = nullptr);
    ~Mountable() override;

    // The next handle of the process: 11 first, then 12, 13 and so on. A
    // number is never handed out twice, also when an open with it failed.
    // Lock-free; any thread.
    FileHandle generateFileHandle() const;

    // Opens the path under a fresh handle; throws RuntimeException "Can't
    // open file" when the view refuses (the handle is burnt). The caller
    // gives the handle back with close.
    FileHandle openFile(const QString& path, Flags flags);

    // The whole content of the file at the path. Throws RuntimeException "No
    // such file" when nothing is there, "Can't open file" when it cannot be
    // opened, "File is too large to read at once" beyond what one byte array
    // holds, and "Couldn't read file" when fewer bytes than the file's size
    // arrive (reading again from where a short read ended until a read gives
    // nothing). The handle is closed on every way out; a view's own exception
    // from read passes through.
    QByteArray readFile(const QString& path);

    // Makes the file at the path and writes the data into it. Throws
    // RuntimeException "Couldn't make file", "Can't open file", "Couldn't
    // write file" (the handle then stays open) or "Couldn't close file".
    void writeFile(const QString& path, const QByteArray& data);

    // Copies the entry at fromPath of one view to toPath of another (or the
    // same) view, directories recursively, file contents in chunks of at
    // most 1 MiB through one buffer. A file that exists at the target is
    // moved aside (to toPath followed by 43 base64url characters) and
    // removed once the copy is complete, or moved back when a step fails;
    // the open handles are closed before it is moved back. Failures are
    // logged and give false; a target path that is not writable or a
    // missing source gives false without a log line.
    static bool copier(Mountable& fromMountable, Mountable& toMountable, const QString& fromPath,
                       const QString& toPath);

public slots:
    // Notifications from a front end that exposes the tree (none exists).
    virtual void onMount() = 0;
    virtual void onUnmount() = 0;
    virtual QString name() const = 0;
    virtual bool setName(const QString& name) = 0;
    // An empty optional: nothing at the path.
    virtual std::optional<Stat> statEntry(const QString& path) const = 0;
    // An empty optional: nothing listable at the path; an empty list: an
    // empty directory.
    virtual std::optional<Mountable::Listing> listEntries(const QString& path) const = 0;
    virtual bool remove(const QString& path) = 0;
    virtual bool mkdir(const QString& path) = 0;
    virtual bool rename(const QString& oldPath, const QString& newPath) = 0;
    virtual bool copy(const QString& from, const QString& to) = 0;
    // time: nanoseconds since 1970-01-01T00:00:00 UTC.
    virtual bool setModificationTime(const QString& path, quint64 time) = 0;
    // Every caller passes false for the flag; forwarding views pass it on.
    virtual bool mkfile(const QString& path, bool flag) = 0;
    virtual bool writable(const QString& path) const = 0;
    // Opens the file under the caller's handle.
    virtual bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) = 0;
    // Copies up to length bytes from the offset into data; the count read.
    virtual qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const = 0;
    // Writes length bytes at the offset; the count written.
    virtual qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) = 0;
    virtual bool truncate(const Mountable::FileHandle& handle, quint64 size) = 0;
    virtual bool close(const Mountable::FileHandle& handle) = 0;
    // Makes pending changes permanent; by default there are none.
    virtual bool flush();

signals:
    // Paths in the emitting view's own path space.
    void entryAdded(QString path);
    void entryRemoved(QString path);
    void entryChanged(QString path);
    // Passed on by groups and history folders from their children.
    void pendingChanges();
};
