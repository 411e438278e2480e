#pragma once

#include <QByteArray>
#include <QString>

// A small file whose content is checked against a stored hash on every read:
//   magic 5f e2 1a 7d | content length, 32-bit big-endian | content |
//   Keccak-256 of the content (32 bytes).
// The in-memory form (encode/decode) is byte for byte the file.
class ChecksummedFile {
public:
    ChecksummedFile() = delete;

    static constexpr qint32 hashLength = 32;
    static constexpr qint32 intLength = 4;

    // The file bytes for the content; throws RuntimeException only on an
    // internal size inconsistency.
    static QByteArray encode(const QByteArray& content);
    // The content of file bytes; throws RuntimeException for every defect.
    static QByteArray decode(const QByteArray& data);

    // Throws RuntimeException when the file is missing, unreadable or
    // does not decode.
    static QByteArray readFile(const QString& path);
    // Replaces the file atomically and durably (DurableFile::replace, owner
    // read and write only): every write is checked, the file's data and then
    // its directory entry are synced to the disk before true is returned.
    // Never throws. On false (logged at Error; a full disk included) the
    // previous file is untouched, except when only the final sync of the
    // directory failed: the new file is then in place but not known to be on
    // the disk.
    static bool writeFile(const QString& path, const QByteArray& content);

    // Syncs a directory, so that files created, renamed or removed in it
    // stay so after a power loss. False (logged at Error) when it fails.
    static bool syncDirectory(const QString& directory);

    // The Keccak-256 (Keccak padding, not SHA3-256) of the data.
    static QByteArray keccak256(const QByteArray& data);

private:
    static constexpr quint32 magic = 0x5fe21a7d;
};
