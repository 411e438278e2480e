#pragma once

#include "Wemba/Cryptography/EncryptedDevice.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QFile>
#include <QSharedPointer>
#include <QString>

#include <cstdint>
#include <memory>

// One version's list of 32-byte store keys in an encrypted device file. The
// plaintext is the 8-byte magic, 24 zero bytes (the version marker), then the
// keys back to back, in the order they were written, duplicates included.
//
// A file at the path is opened for reading; otherwise the keys are written to
// a temporary file next to it ("<path>-" and 11 base64url characters) that
// commit() renames into place, so a final file only ever appears whole and is
// never written again. An uncommitted temporary file is removed on
// destruction. One owner uses an object at a time.
class KeysFile {
public:
    static constexpr int keySize = 32;
    static constexpr int headerSize = 32;
    // Keys read per device read: one 32768-byte buffer.
    static constexpr uint64_t keysPerRead = 1024;
    static const QByteArray _magic;

    // Opens the file at path for reading (a file of size 0 is removed first),
    // or creates the temporary file and writes the header. Throws
    // RuntimeException for an invalid key, a file that does not open or whose
    // magic or version marker differ, or a temporary file that cannot be
    // made; a temporary file is removed before throwing.
    KeysFile(const QString& path, const SymmetricKey& key);
    ~KeysFile();

    KeysFile(const KeysFile&) = delete;
    KeysFile& operator=(const KeysFile&) = delete;

    // Whether a file exists at the final path now.
    bool exists() const;
    // The final path.
    QString fileName() const;

    // The number of whole keys in the file; a trailing partial key does not
    // count. Throws RuntimeException.
    uint64_t keyCount() const;
    // Reads up to maxKeyCount keys from the current position into keys and
    // returns how many were read (duplicates included); stops at the end or
    // at a trailing partial key. Throws RuntimeException.
    uint64_t readKeys(Set<QByteArray>& keys, uint64_t maxKeyCount);
    // Reads every remaining key, a page at a time.
    uint64_t readAllKeys(Set<QByteArray>& keys);

    // Appends the keys to the temporary file in one write. False, with
    // nothing written, when a key is not 32 bytes; false (logged) for a
    // file opened for reading. After a failed write the temporary file is
    // removed and the object can neither write nor commit.
    bool writeKeys(const Set<QByteArray>& keys);
    // Syncs the temporary file and renames it to the final path, then syncs
    // its directory; false (logged, temporary file removed) when a write or
    // the sync failed. True as well when another
    // writer committed the same file first (the own temporary file is then
    // removed).
    bool commit();

private:
    // Opens the device of a committed file read-only, positioned on the first key.
    bool openCommitted() const;
    // Closes and frees the device and removes the temporary file; logs a
    // failed removal.
    void discardTemporaryFile(qint64 bytesWritten);
    // Throws RuntimeException with the message after removing a temporary file.
    [[noreturn]] void failConstruction(const QString& message);

    QString _finalPath;
    SymmetricKey _key;
    std::unique_ptr<EncryptedDevice> _file;
    // The temporary file under _file while keys are written.
    QSharedPointer<QFile> _backend;
    QString _filePath;
};
