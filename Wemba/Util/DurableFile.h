#pragma once

#include <QByteArray>
#include <QString>

// Writes that survive a power cut. Each call returns an empty string on
// success and otherwise what failed (with the system's reason); none throws.
//
//   const QString error = DurableFile::replace(path, bytes);
//   if (!error.isEmpty()) ... the old file at path is as it was ...
//
// replace() writes a temporary file beside the target, checks every write,
// syncs its data, renames it over the target and syncs the directory: after
// a cut at any point the target holds either the old bytes or the new ones.
// A full disk (ENOSPC) or any other failure before the rename removes the
// temporary file and leaves the old one. Only a failed sync of the directory
// after the rename leaves the new file in place without the promise that its
// name is on the disk; that, too, is reported as a failure.
class DurableFile {
public:
    DurableFile() = delete;

    // Replaces (or creates) the file with the bytes; the new file is made
    // with the permissions (less the process's umask), 0600 unless given.
    static QString replace(const QString& path, const QByteArray& bytes, unsigned permissions = 0600);
    // As replace(), every write checked and the old file kept on any
    // failure, but nothing synced: for caches whose reader drops a damaged
    // file, where a power cut may lose the newest copy and a sync per write
    // would cost a peer-driven flood of them a disk flush each.
    static QString replaceCache(const QString& path, const QByteArray& bytes, unsigned permissions = 0600);
    // Creates a new file with the bytes (it must not exist) and syncs its
    // data; its name is durable once its directory is synced.
    static QString create(const QString& path, const QByteArray& bytes, unsigned permissions = 0600);
    // Appends the bytes to the file (made, with the permissions, when
    // missing) in one write and syncs its data before returning. Until the
    // file's name is known to be durable, each successful append also syncs
    // the directory: the first successful append to a path in a process
    // does, whoever made the file (this process, in an append that failed
    // afterwards, or another writer that may not have synced yet), and so
    // does the first after the path names another file. A failed write may
    // leave a part of the bytes at the end (a reader drops a torn last
    // record); on success all of them, and the file's name, are on the disk.
    static QString append(const QString& path, const QByteArray& bytes, unsigned permissions = 0600);
    // Syncs the data of an existing file.
    static QString syncFile(const QString& path);
    // Syncs a directory, making the names made, renamed or removed in it durable.
    static QString syncDirectory(const QString& directory);
    // Makes the directory and any missing parents; every new directory's name
    // is synced into its parent.
    static QString makeDirectories(const QString& directory);
    // Writes all bytes to the descriptor, retrying short writes and EINTR.
    static QString writeAll(int fd, const QByteArray& bytes, const QString& path);

private:
    static QString replaceFile(const QString& path, const QByteArray& bytes, unsigned permissions, bool sync);
};
