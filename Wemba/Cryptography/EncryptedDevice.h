#pragma once

#include "Wemba/Cryptography/SymmetricKey.h"

#include <QByteArray>
#include <QIODevice>
#include <QSharedPointer>

#include <utility>

// A random-access QIODevice whose contents lie encrypted and authenticated on
// another random-access device (normally a file):
//   header, 4096 bytes: the sealed form of magic 17 7b 1a 56, version 0, the
//       32-byte device nonce and random padding;
//   block i, 8192 bytes from 4096 + 8192 i: the encryption (32-byte tag) under
//       nonce = device nonce || i (64-bit big-endian) of a 16-bit little-endian
//       payload length n <= 8158, n payload bytes and random padding.
// Position p of the contents lies in block p / 8158 at offset p mod 8158; a
// short block other than the last reads as its payload followed by zeros.
// Writes replace bytes or extend the contents, never shrink them.
//
// A rewritten block is encrypted again under the same key and block nonce
// (with fresh random padding); the format depends on this.
class EncryptedDevice : public QIODevice {
    Q_OBJECT
public:
    static constexpr qint64 headerSize = 4096;
    static constexpr qint64 headerPlaintextSize = 4064;
    static constexpr qint64 encryptedBlockSize = 8192;
    static constexpr qint64 plaintextBlockSize = 8160;
    static constexpr qint64 contentBlockSize = 8158;
    static constexpr unsigned blockTagBytes = 32;
    static constexpr int nonceSize = 32;

    // Throws RuntimeException for a sequential (or missing) backend.
    EncryptedDevice(QSharedPointer<QIODevice> backend, const SymmetricKey& key);
    ~EncryptedDevice() override;

    bool isSequential() const override;
    // Opens the backend (a mode without ReadOnly is widened with ReadOnly and
    // Truncate) and reads the header; false with an error string on failure.
    bool open(OpenMode mode) override;
    void close() override;
    // The size of the contents; -1 when it cannot be read.
    qint64 size() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool writeHeader();
    QByteArray getNonce(quint64 blockId) const;
    bool writeBlock(quint64 blockId, const QByteArray& block);
    // The payload of the block; throws RuntimeException.
    QByteArray readBlock(quint64 blockId) const;
    // The number of whole blocks on the backend.
    quint64 limitBlockId() const;
    static std::pair<quint64, qint64> getBlockIdAndOffset(quint64 position);

    SymmetricKey _key;
    QSharedPointer<QIODevice> _device;
    QByteArray _nonce;
};
