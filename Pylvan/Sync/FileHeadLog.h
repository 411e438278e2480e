#pragma once

#include "Pylvan/Sync/HeadLog.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

class QIODevice;

// The head log of one project on disk: in its directory one file per device,
// named by the base64url text of the device's key (43 characters), to which
// every accepted head of that device is appended as one line. A line is the
// base64url text of a 16-byte random nonce followed by the head's Bix form
// (with its type identifier) encrypted under the project's metadata key with
// no tag, then a line feed. Whether a line is genuine is decided by the head's
// signature alone. The latest head of each device is cached after its first
// read, which touches only the tail of the file. Safe to use from any thread:
// one mutex guards the files and the caches, and an update compares and
// appends under it in one go.
class FileHeadLog : public HeadLog {
public:
    // The longest line a reader accepts (1 MiB); longer ones are damaged lines.
    static constexpr int maxLineBytes = 1 << 20;
    static constexpr int nonceBytes = 16;
    // Backward reads of the last line go in blocks of this size.
    static constexpr int blockBytes = 512;

    // Lists the directory (which need not exist yet) for the devices that
    // have a file; reads no file. Entries whose names begin with "." are
    // ignored, other names that are not a key's text are logged and ignored.
    FileHeadLog(const QString& directory, const SymmetricKey& key);

    // The cached latest head, or the last line of the device's file; when
    // that line does not read (logged at Error: a write cut short, a damaged
    // line), the newest line that does. The empty head (not cached) when no
    // line reads.
    DeviceHead head(const PeerKey& device) override;
    // Every readable line of the device's file, newest first; damaged lines
    // are logged and skipped.
    List<DeviceHead> history(const PeerKey& device) override;
    // The latest head of every device whose head is signed by that device.
    Set<DeviceHead> deviceHeads() override;
    // Appends the head to its signer's file unless the recorded head (see
    // head(): the newest readable line) is newer or names the same ids
    // (false). Checks the head's one signature
    // and appends one line; the log's other lines are not read again (the
    // recorded head is cached). Returns true only once the line is synced
    // to the disk, and a new file's name synced into the directory, so that
    // a recorded head survives a power cut. Throws RuntimeException "Can't
    // parse PeerKey from DeviceHead." for a signer that is not a key,
    // "Invalid DeviceHead given." for a head that does not verify, and the
    // file failures: "Could not create headlog path: " and "Could not append
    // entry to head-log" (with the system's reason as "error"). A file whose
    // last line was torn gets a line feed first, so the new line stays whole.
    bool updateHead(const DeviceHead& head) override;

    // The devices that have a file.
    Set<PeerKey> deviceIds() const;
    // Deletes the device's file and forgets it. Throws RuntimeException "File
    // does not exist: <path>" and "Could not remove: <path>".
    void clear(const PeerKey& device);
    // clear(device) for every device; the first failure stops and propagates.
    void clear();

    // The path of the device's file.
    QString filePath(const PeerKey& device) const;

    // One line for the head, without its line feed.
    static QByteArray encodeLine(const SymmetricKey& key, const DeviceHead& head);
    // The head of one line. Throws RuntimeException "Head log line too
    // long.", "Could not decrypt head log entry.", "Could not deserialize
    // head log entry." and "Read an invalid head log entry.".
    static DeviceHead parseLine(const SymmetricKey& key, const QByteArray& line);
    // The last non-empty line of an open, seekable device, read backwards in
    // blocks; empty when there is none. Throws RuntimeException "Can't seek
    // to the end of the QIODevice.", "Can't seek to position in file." (also
    // logged at Bug), "Can't read from file." and "Head log line too long.".
    static QByteArray readLastLine(QIODevice& device);

private:
    DeviceHead headLocked(const PeerKey& device);
    QByteArray readLastLine(const QString& path) const;
    // The non-empty lines; a null one stands for a line longer than allowed.
    QList<QByteArray> readAll(const QString& path) const;

    const QDir _dir;
    const SymmetricKey _key;
    Set<PeerKey> _deviceIds;
    QHash<PeerKey, DeviceHead> _heads;
    // Devices whose file this log appended to last, so it ends with a line
    // feed: their next line needs no look at the file's last byte.
    QSet<PeerKey> _endsWhole;
    mutable QMutex _mutex;
};
