/*
 * Maps reads and writes at arbitrary positions onto fixed-size encrypted blocks of a backend
 * device. open() takes the device nonce from the header, or leaves it empty for an empty backend
 * so that the first writeData() creates a header. Each block's nonce is built from the device
 * nonce, so blocks can be read or written only once it is set. readData() and writeData() split a
 * request at block boundaries and go through readBlock() and writeBlock(), which seek first and so
 * do not rely on where the shared backend was left. Block helpers report trouble by exception or
 * by false; the two data methods turn both into a count of bytes done and an error string.
 */
#include "Wemba/Cryptography/EncryptedDevice.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// These 4 bytes put the version at offset 4 and the device nonce at offsets 5 to 36 of the header.
const QByteArray headerMagic = QByteArray::fromHex("177b1a56");
constexpr char headerVersion = 0;

} // namespace

EncryptedDevice::EncryptedDevice(QSharedPointer<QIODevice> backend, const SymmetricKey& key)
    : _key(key), _device(std::move(backend))
{
    if (!_device)
        throw RuntimeException(QStringLiteral("EncryptedDevice needs a backend device."), {}, HERE);
    // Blocks are reached by seeking, which a sequential device cannot do.
    if (_device->isSequential())
        throw RuntimeException(QStringLiteral("EncryptedDevice does not support sequential device backends."), {}, HERE);
}

EncryptedDevice::~EncryptedDevice()
{
    // In a destructor this call runs the close() of this class, which also closes the backend.
    if (isOpen())
        close();
}

bool EncryptedDevice::isSequential() const
{
    return false;
}

bool EncryptedDevice::open(OpenMode mode)
{
    OpenMode backendMode = mode;
    // Writing part of a block first reads the old block, so the backend must be readable too.
    // Truncate keeps the effect of plain WriteOnly, which ReadOnly would otherwise cancel.
    if (!(backendMode & ReadOnly))
        backendMode |= ReadOnly | Truncate;
    // A backend that is already open is used in the mode it has.
    if (!_device->isOpen() && !_device->open(backendMode)) {
        setErrorString(QStringLiteral("Could not open underlying file."));
        return false;
    }
    // Reads go straight to readData, so pos() there is the device's position.
    const OpenMode ownMode = mode | Unbuffered;
    const qint64 backendSize = _device->size();
    if (backendSize == 0) {
        // A new (or truncated) file: a nonce kept from an earlier open belongs
        // to a header that is gone, so the first write makes a new header.
        _nonce.clear();
        return QIODevice::open(ownMode);
    }
    if (backendSize < headerSize) {
        setErrorString(QStringLiteral("Header looks incomplete."));
        return false;
    }
    // A backend opened by the caller may stand at another position.
    if (!_device->seek(0)) {
        setErrorString(QStringLiteral("Could not read header completely."));
        return false;
    }
    const QByteArray sealedHeader = _device->read(headerSize);
    if (sealedHeader.size() != headerSize) {
        setErrorString(QStringLiteral("Could not read header completely."));
        return false;
    }
    const QByteArray header = _key.decrypt(sealedHeader);
    // The size test also catches a failed decryption, as nothing but a full 4064-byte plaintext is
    // accepted.
    if (header.size() != headerPlaintextSize) {
        setErrorString(QStringLiteral("Could not decrypt header."));
        return false;
    }
    if (!header.startsWith(headerMagic)) {
        setErrorString(QStringLiteral("Magic number mismatch."));
        return false;
    }
    if (header.at(headerMagic.size()) != headerVersion) {
        setErrorString(QStringLiteral("EncryptedDevice version number mismatch."));
        return false;
    }
    // The random padding after the nonce is ignored.
    _nonce = header.mid(headerMagic.size() + 1, nonceSize);
    return QIODevice::open(ownMode);
}

void EncryptedDevice::close()
{
    _device->close();
    QIODevice::close();
}

// The payload length is stored inside the encrypted block, so the last block must be decrypted to
// learn the size. With 2 blocks and 100 bytes in the last, the size is 8158 + 100 = 8258. The call
// moves the backend's position.
qint64 EncryptedDevice::size() const
{
    if (_device->size() <= headerSize)
        return 0;
    if (!_device->isOpen())
        return -1;
    const quint64 blocks = limitBlockId();
    if (blocks == 0)
        return 0;
    try {
        const QByteArray last = readBlock(blocks - 1);
        return static_cast<qint64>(blocks - 1) * contentBlockSize + last.size();
    } catch (const RuntimeException& e) {
        // This method is const and cannot set the error string, so the failure is logged.
        _log->log(::Severity::Error, QStringLiteral("Failed to read data from EncryptedDevice: ") + e.message(),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return -1;
    }
}

// Runs on the first write to an empty backend and draws the nonce that all its blocks will use.
bool EncryptedDevice::writeHeader()
{
    _nonce = EntropyPool::randomBytes(nonceSize);
    QByteArray header;
    header.reserve(headerPlaintextSize);
    header.append(headerMagic).append(headerVersion).append(_nonce);
    // Magic, version and nonce take 37 bytes, so 4027 random bytes follow; sealing must then add
    // exactly 32 bytes to reach headerSize.
    header.append(EntropyPool::randomBytes(static_cast<unsigned>(headerPlaintextSize - header.size())));
    const QByteArray encryptedHeader = _key.encrypt(header);
    if (INVARIANT_FAILED(encryptedHeader.size() != headerSize))
        return false;
    if (!_device->seek(0)) {
        LOG_VERBOSE("Could not seek to write header");
        return false;
    }
    if (_device->write(encryptedHeader) != headerSize) {
        LOG_VERBOSE("Could not write header");
        return false;
    }
    return true;
}

// Gives 40 bytes: the device nonce, then the block number. This ties a block to its place, since
// the same bytes at another index would be decrypted under another nonce.
QByteArray EncryptedDevice::getNonce(quint64 blockId) const
{
    if (INVARIANT_FAILED(_nonce.isEmpty()))
        throw RuntimeException(QStringLiteral("EncryptedDevice should not have an empty nonce."), {}, HERE);
    QByteArray nonce = _nonce;
    uchar number[8];
    qToBigEndian<quint64>(blockId, number);
    nonce.append(reinterpret_cast<const char*>(number), 8);
    return nonce;
}

// Pads the payload to full size, encrypts it and writes it at its fixed place. Failures here
// return false, but getNonce() throws when there is no device nonce, so callers must expect both.
bool EncryptedDevice::writeBlock(quint64 blockId, const QByteArray& block)
{
    if (block.size() > contentBlockSize) {
        setErrorString(QStringLiteral("Should not attempt to write blocks greater than plaintextblocksize."));
        LOG_BUG("Should not attempt to write blocks greater than plaintextblocksize.", block.size());
        return false;
    }
    // Block 2 starts at 4096 + 2 * 8192 = 20480.
    if (!_device->seek(headerSize + static_cast<qint64>(blockId) * encryptedBlockSize)) {
        setErrorString(QStringLiteral("Could not seek; Past end-of-file."));
        return false;
    }
    QByteArray contentBlock;
    contentBlock.reserve(plaintextBlockSize);
    const quint16 length = static_cast<quint16>(block.size());
    // Low byte first: a full payload of 8158 (0x1fde) is stored as de 1f.
    contentBlock.append(static_cast<char>(length & 0xff)).append(static_cast<char>(length >> 8)).append(block);
    // The padding gives every block the same size, so the backend does not show the payload
    // length; 100 bytes of payload get 8058 of padding.
    contentBlock.append(EntropyPool::randomBytes(static_cast<unsigned>(plaintextBlockSize - contentBlock.size())));
    const QByteArray encryptedBlock = _key.encrypt(getNonce(blockId), contentBlock, blockTagBytes);
    // Checked before writing, because a longer result would run into the next block.
    if (encryptedBlock.size() != encryptedBlockSize) {
        setErrorString(QStringLiteral("Block has incorrect size after encryption."));
        LOG_BUG("Block has incorrect size after encryption.", blockId, block.size(), encryptedBlock.size(),
                encryptedBlockSize, plaintextBlockSize, contentBlock.size());
        return false;
    }
    const qint64 bytesWritten = _device->write(encryptedBlock);
    if (bytesWritten != encryptedBlockSize) {
        setErrorString(QStringLiteral("Could not write block completely."));
        LOG_ERROR("Could not write block completely.", blockId, block.size(), bytesWritten, encryptedBlock.size());
        return false;
    }
    return true;
}

// Undoes writeBlock(): a short read, a failed decryption or an impossible length throws, so a
// caller never receives part of a damaged block.
QByteArray EncryptedDevice::readBlock(quint64 blockId) const
{
    if (!_device->seek(headerSize + static_cast<qint64>(blockId) * encryptedBlockSize))
        throw RuntimeException(QStringLiteral("Could not read block; Past end-of-file."), {}, HERE);
    const QByteArray encryptedBlock = _device->read(encryptedBlockSize);
    if (encryptedBlock.size() != encryptedBlockSize) {
        LOG_VERBOSE("Could not read entire block.", blockId, _device->size(), encryptedBlock.size());
        throw RuntimeException(QStringLiteral("Could not read entire block."), {}, HERE);
    }
    const QByteArray contentBlock = _key.decrypt(getNonce(blockId), encryptedBlock, blockTagBytes);
    if (contentBlock.size() != plaintextBlockSize) {
        LOG_ERROR("Could not decrypt block.", blockId);
        throw RuntimeException(QStringLiteral("Could not decrypt block."), {}, HERE);
    }
    const qint64 length = static_cast<uchar>(contentBlock.at(0)) | (static_cast<uchar>(contentBlock.at(1)) << 8);
    // mid() would silently cut a larger length down to the bytes present.
    if (length > contentBlockSize) {
        LOG_VERBOSE("Plaintext blocksize encoding too large value.", blockId, length);
        throw RuntimeException(QStringLiteral("Plaintext blocksize encoding too large value."), {}, HERE);
    }
    return contentBlock.mid(2, static_cast<int>(length));
}

// The division drops an incomplete block at the end: reads stop before it, and a write at that
// index starts a new block over it.
quint64 EncryptedDevice::limitBlockId() const
{
    const qint64 backendSize = _device->size();
    if (backendSize < headerSize)
        return 0;
    return static_cast<quint64>((backendSize - headerSize) / encryptedBlockSize);
}

std::pair<quint64, qint64> EncryptedDevice::getBlockIdAndOffset(quint64 position)
{
    // Position 20000 lies in block 2 at offset 20000 - 2 * 8158 = 3684.
    return {position / contentBlockSize, static_cast<qint64>(position % contentBlockSize)};
}

// Copies block by block until maxSize bytes are delivered or the contents end. When a block cannot
// be read, the bytes gathered so far are returned, possibly 0, and the error string is set.
qint64 EncryptedDevice::readData(char* data, qint64 maxSize)
{
    quint64 position = static_cast<quint64>(pos());
    qint64 totalBytesRead = 0;
    try {
        const quint64 blocks = limitBlockId();
        while (totalBytesRead < maxSize) {
            const auto [blockId, offset] = getBlockIdAndOffset(position);
            if (blockId >= blocks)
                break;
            const QByteArray payload = readBlock(blockId);
            const qint64 wanted = maxSize - totalBytesRead;
            // In a short block the offset may lie past the payload; then nothing is copied and the
            // code below decides between zeros and the end.
            const qint64 copied = offset < payload.size() ? std::min<qint64>(wanted, payload.size() - offset) : 0;
            if (copied > 0)
                std::memcpy(data + totalBytesRead, payload.constData() + offset, static_cast<size_t>(copied));
            totalBytesRead += copied;
            position += static_cast<quint64>(copied);
            // With 100 payload bytes, offset 40 and 1000 bytes wanted, 60 are copied; the other
            // 940 become zeros if more blocks follow, and otherwise the read ends.
            if (payload.size() < contentBlockSize) {
                if (blockId + 1 == blocks)
                    break;
                // A short block inside the contents reads as zeros up to its end.
                const quint64 blockEnd = (blockId + 1) * static_cast<quint64>(contentBlockSize);
                const qint64 zeros = std::min<qint64>(maxSize - totalBytesRead, static_cast<qint64>(blockEnd - position));
                std::memset(data + totalBytesRead, 0, static_cast<size_t>(zeros));
                totalBytesRead += zeros;
                position += static_cast<quint64>(zeros);
            }
        }
    } catch (const RuntimeException& e) {
        setErrorString(QStringLiteral("Failed to read data from EncryptedDevice: ") + e.message());
        const qint64 size = _device->size();
        LOG_ERROR("Could not complete read(): ", maxSize, size, totalBytesRead);
    }
    return totalBytesRead;
}

qint64 EncryptedDevice::writeData(const char* data, qint64 maxSize)
{
    // This comes before the size check, so even a write of 0 bytes gives an empty backend its
    // header.
    if (_nonce.isEmpty() && !writeHeader())
        return -1;
    if (maxSize < 1) {
        setErrorString(QStringLiteral("maxSize is zero or below."));
        return 0;
    }
    quint64 position = static_cast<quint64>(pos());
    qint64 bytesWritten = 0;
    try {
        while (bytesWritten < maxSize) {
            const auto [blockId, offset] = getBlockIdAndOffset(position);
            // Stops at the block boundary: 300 bytes at position 8000 become 158 in block 0 and
            // 142 in block 1.
            const qint64 bytesToWrite = std::min<qint64>(maxSize - bytesWritten, contentBlockSize - offset);
            // Counted again on each pass, since the blocks just written have extended the backend.
            const quint64 blocks = limitBlockId();
            // Writing past the end: the blocks in between hold zeros.
            for (quint64 gap = blocks; gap < blockId; ++gap) {
                if (!writeBlock(gap, QByteArray(contentBlockSize, '\0'))) {
                    LOG_ERROR("Could not write encrypted block completely.", gap, blockId, _device->size());
                    setErrorString(QStringLiteral("Could not write encrypted block completely."));
                    return bytesWritten;
                }
            }
            QByteArray block;
            // This can hold only at offset 0, so the whole block is replaced and its old contents
            // need not be read.
            if (bytesToWrite == contentBlockSize) {
                block = QByteArray(data + bytesWritten, static_cast<int>(bytesToWrite));
            } else {
                if (blockId < blocks) {
                    block = readBlock(blockId);
                    // readBlock() throws when it fails, so an empty result means a stored length
                    // of 0; the code below always writes at least one byte.
                    if (block.isEmpty()) {
                        LOG_ERROR("Could not read encrypted block completely.", blockId);
                        setErrorString(QStringLiteral("Could not read encrypted block completely."));
                        break;
                    }
                }
                // Fills the space between the old payload and the new bytes. Writing 50 bytes at
                // offset 200 into a payload of 100 grows it to 250, with zeros at 100 to 199; a
                // longer payload keeps its tail.
                if (block.size() < offset + bytesToWrite)
                    block.append(QByteArray(static_cast<int>(offset + bytesToWrite - block.size()), '\0'));
                std::memcpy(block.data() + offset, data + bytesWritten, static_cast<size_t>(bytesToWrite));
            }
            if (!writeBlock(blockId, block)) {
                LOG_ERROR("Could not write encrypted block completely.", maxSize, bytesToWrite, blockId,
                          _device->size());
                setErrorString(QStringLiteral("Could not write encrypted block completely."));
                break;
            }
            // Counted only after the block is written, so the result never includes bytes of a
            // failed block.
            bytesWritten += bytesToWrite;
            position += static_cast<quint64>(bytesToWrite);
        }
    } catch (const RuntimeException& e) {
        setErrorString(QStringLiteral("Failed to write data to EncryptedDevice: ") + e.message());
    }
    return bytesWritten;
}
