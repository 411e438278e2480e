/*
 * Checks EncryptedDevice against the bytes it leaves in its backend: a sealed header of 4096
 * bytes, then sealed blocks of 8192 bytes with up to 8158 payload bytes each. Tests write through
 * the device, then read the raw file, decrypt parts of it on their own, or damage it and open it
 * again. The fixture shares one path, one key and the backend opened last, which the raw file
 * helpers flush before they look. Errors are expected as failed opens, short reads with an error
 * text, or a size of -1.
 */
#include "Wemba/Cryptography/EncryptedDevice.h"

#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>

namespace EncryptedDeviceTestLocal {

namespace {

// Each test gets its own directory and a fresh random key. The helpers work on the one file
// "device" in that directory.
class EncryptedDeviceTest : public ::testing::Test {
protected:
    QString path() const { return _dir.filePath("device"); }

    // Opens a new device over a new QFile and keeps that file in _backend for the raw helpers. An
    // invalid key, the default, stands for the fixture's own key. A failed open is recorded, but
    // the device is still returned.
    std::unique_ptr<EncryptedDevice> device(QIODevice::OpenMode mode = QIODevice::ReadWrite,
                                            const SymmetricKey& key = SymmetricKey())
    {
        _backend = QSharedPointer<QFile>::create(path());
        auto result = std::make_unique<EncryptedDevice>(_backend, key.isValid() ? key : _key);
        EXPECT_TRUE(result->open(mode)) << result->errorString().toStdString();
        return result;
    }

    // What reached the file: the backend's own write buffer is flushed first.
    qint64 fileSize() const
    {
        if (_backend && _backend->isOpen())
            _backend->flush();
        return QFileInfo(path()).size();
    }

    // Reads through a second file handle, so the position of the device's backend does not move. A
    // file that can not be opened gives an empty array.
    QByteArray rawFile() const
    {
        if (_backend && _backend->isOpen())
            _backend->flush();
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Replaces the whole file. An ASSERT failure here leaves only this helper, and the calling
    // test goes on.
    void writeRawFile(const QByteArray& data) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
    }

    // The decrypted payload length of a block, read straight from the file.
    qint64 payloadLength(quint64 blockId) const
    {
        const QByteArray raw = rawFile();
        const QByteArray header = _key.decrypt(raw.left(4096));
        // The header plaintext holds 5 bytes of magic and version, then 32 nonce bytes. Eight more
        // bytes make room for the block id.
        const QByteArray nonce = header.mid(5, 32) + QByteArray(8, '\0');
        QByteArray blockNonce = nonce;
        // The block id goes big-endian after the header nonce, which ties a block to its place:
        // block 1 ends in 00 01.
        qToBigEndian<quint64>(blockId, blockNonce.data() + 32);
        const QByteArray block =
            _key.decrypt(blockNonce, raw.mid(static_cast<int>(4096 + 8192 * blockId), 8192), 32);
        // -1 marks a block that is missing or does not decrypt, to tell it from a block of length
        // 0. A good block loses 32 bytes: 8192 becomes 8160.
        if (block.size() != 8160)
            return -1;
        // The length is stored low byte first: 8158 is 0x1fde, so the block starts with de 1f. The
        // uchar casts prevent sign extension of de.
        return static_cast<uchar>(block[0]) | (static_cast<uchar>(block[1]) << 8);
    }

    // Bytes from 1 to 251 and never 0, so zero fill can not pass for content. A shorter pattern is
    // a prefix of a longer one with the same seed, and the cycle of 251 does not divide 8158, so
    // neighbouring blocks differ.
    static QByteArray pattern(int size, int seed = 1)
    {
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 31 + seed * 7) % 251 + 1);
        return data;
    }

    // A null string means that the open succeeded.
    static QString openError(EncryptedDevice& device)
    {
        return device.open(QIODevice::ReadOnly) ? QString() : device.errorString();
    }

    // Declared first and so destroyed last: the backend is released before the directory and its
    // files are removed.
    QTemporaryDir _dir;
    QSharedPointer<QFile> _backend;
    SymmetricKey _key = SymmetricKey::generateKey();
};

} // namespace

TEST_F(EncryptedDeviceTest, OneByteMakesHeaderAndOneBlock)
{
    auto dev = device();
    EXPECT_EQ(dev->size(), 0);
    ASSERT_EQ(dev->write("x", 1), 1);
    // A block is written at its full size even for one byte: 4096 + 8192.
    EXPECT_EQ(fileSize(), 12288);
    EXPECT_EQ(dev->size(), 1);
    EXPECT_EQ(payloadLength(0), 1);
    // Magic and version inside the sealed header.
    const QByteArray header = _key.decrypt(rawFile().left(4096));
    ASSERT_EQ(header.size(), 4064);
    EXPECT_EQ(header.left(5).toHex(), QByteArray("177b1a5600"));
}

TEST_F(EncryptedDeviceTest, BlocksHoldUpTo8158Bytes)
{
    {
        auto dev = device();
        // 8158 is what remains of 8192 after 32 bytes of sealing and the 2-byte length.
        ASSERT_EQ(dev->write(pattern(8158)), 8158);
        EXPECT_EQ(fileSize(), 4096 + 8192);
        EXPECT_EQ(payloadLength(0), 8158);
    }
    // ReadWrite does not truncate, so the second half has to start without the old file.
    QFile::remove(path());
    auto dev = device();
    ASSERT_EQ(dev->write(pattern(8159)), 8159);
    EXPECT_EQ(fileSize(), 4096 + 2 * 8192);
    EXPECT_EQ(payloadLength(0), 8158);
    EXPECT_EQ(payloadLength(1), 1);
    EXPECT_EQ(dev->size(), 8159);
    ASSERT_TRUE(dev->seek(0));
    EXPECT_EQ(dev->readAll(), pattern(8159));
}

TEST_F(EncryptedDeviceTest, WritingPastTheEndFillsWithZeroBlocks)
{
    auto dev = device();
    ASSERT_TRUE(dev->seek(20000));
    ASSERT_EQ(dev->write("z", 1), 1);
    EXPECT_EQ(fileSize(), 4096 + 3 * 8192);
    EXPECT_EQ(payloadLength(0), 8158);
    EXPECT_EQ(payloadLength(1), 8158);
    // Two full blocks cover 16316 bytes; 3684 zeros and the "z" remain for the third.
    EXPECT_EQ(payloadLength(2), 3685);
    EXPECT_EQ(dev->size(), 20001);
    ASSERT_TRUE(dev->seek(0));
    EXPECT_EQ(dev->read(20001), QByteArray(20000, '\0') + "z");
}

TEST_F(EncryptedDeviceTest, ShortBlockInsideTheContentsReadsAsZeros)
{
    auto dev = device();
    ASSERT_EQ(dev->write(pattern(10)), 10);
    ASSERT_TRUE(dev->seek(8158));
    ASSERT_EQ(dev->write("L", 1), 1);
    // Block 0 keeps its length of 10 although contents now follow it. The missing 8148 bytes are
    // supplied when reading.
    EXPECT_EQ(payloadLength(0), 10);
    EXPECT_EQ(dev->size(), 8159);
    ASSERT_TRUE(dev->seek(0));
    EXPECT_EQ(dev->read(8159), pattern(10) + QByteArray(8148, '\0') + "L");
    // Reads starting inside the zero run, and at or past the end.
    ASSERT_TRUE(dev->seek(100));
    EXPECT_EQ(dev->read(10), QByteArray(10, '\0'));
    ASSERT_TRUE(dev->seek(8159));
    EXPECT_EQ(dev->read(10), QByteArray());
    ASSERT_TRUE(dev->seek(50000));
    EXPECT_EQ(dev->read(10), QByteArray());
}

TEST_F(EncryptedDeviceTest, RandomAccessWritesAcrossBlocksSurviveReopen)
{
    QByteArray expected = pattern(30000, 3);
    {
        auto dev = device();
        ASSERT_EQ(dev->write(expected), expected.size());
        // Overwrite across a block boundary and inside a block.
        ASSERT_TRUE(dev->seek(8150));
        // Offsets 8150 to 8169 put 8 bytes into block 0 and 12 into block 1; both must keep the
        // bytes around them.
        ASSERT_EQ(dev->write(pattern(20, 9)), 20);
        expected.replace(8150, 20, pattern(20, 9));
        ASSERT_TRUE(dev->seek(100));
        ASSERT_EQ(dev->write("abc", 3), 3);
        expected.replace(100, 3, "abc");
        dev->close();
    }
    const qint64 size = fileSize();
    auto dev = device(QIODevice::ReadOnly);
    EXPECT_EQ(dev->size(), 30000);
    EXPECT_EQ(dev->readAll(), expected);
    // Three bytes come from block 0 and seven from block 1.
    ASSERT_TRUE(dev->seek(8155));
    EXPECT_EQ(dev->read(10), expected.mid(8155, 10));
    EXPECT_EQ(fileSize(), size);
}

TEST_F(EncryptedDeviceTest, ReopeningATruncatedFileWritesANewHeader)
{
    auto dev = device();
    ASSERT_EQ(dev->write("first", 5), 5);
    dev->close();
    // Opening for writing only truncates the file. It stays at 0 bytes because the header is
    // written with the first write, not by the open.
    ASSERT_TRUE(dev->open(QIODevice::WriteOnly));
    EXPECT_EQ(fileSize(), 0);
    ASSERT_EQ(dev->write("second", 6), 6);
    dev->close();
    auto reader = device(QIODevice::ReadOnly);
    // The reader has only the file to go by, so the new header must be the one under which the
    // block was sealed.
    EXPECT_EQ(reader->readAll(), QByteArray("second"));
}

TEST_F(EncryptedDeviceTest, DamagedHeadersAreRefused)
{
    {
        auto dev = device();
        ASSERT_EQ(dev->write("content", 7), 7);
    }
    const QByteArray good = rawFile();
    struct Case {
        const char* name;
        QByteArray data;
        SymmetricKey key;
        QString error;
    };
    QByteArray flippedHeader = good;
    flippedHeader[100] = static_cast<char>(flippedHeader[100] ^ 1);
    // Five bytes and 4059 of filler make the right 4064 bytes of header plaintext. The seal is
    // valid, so only the check of the magic can refuse it.
    QByteArray otherMagic = _key.encrypt(QByteArray::fromHex("177b1a5700") + QByteArray(4059, 'r'));
    QByteArray otherVersion = _key.encrypt(QByteArray::fromHex("177b1a5601") + QByteArray(4059, 'r'));
    // This plaintext is one byte short, so the added "x" brings the file back to 4096 bytes; it
    // passes the length check and fails at decryption.
    QByteArray shortHeader = _key.encrypt(QByteArray::fromHex("177b1a5600") + QByteArray(4058, 'r')) + "x";
    const std::vector<Case> cases = {
        {"100 bytes", good.left(100), _key, "Header looks incomplete."},
        {"4095 bytes", good.left(4095), _key, "Header looks incomplete."},
        {"another key", good, SymmetricKey::generateKey(), "Could not decrypt header."},
        {"flipped header byte", flippedHeader, _key, "Could not decrypt header."},
        {"other magic", otherMagic, _key, "Magic number mismatch."},
        {"other version", otherVersion, _key, "EncryptedDevice version number mismatch."},
        {"header plaintext one byte short", shortHeader, _key, "Could not decrypt header."},
    };
    for (const Case& c : cases) {
        writeRawFile(c.data);
        EncryptedDevice dev(QSharedPointer<QFile>::create(path()), c.key);
        EXPECT_EQ(openError(dev), c.error) << c.name;
        EXPECT_FALSE(dev.isOpen()) << c.name;
    }
}

TEST_F(EncryptedDeviceTest, DamagedBlocksFailTheReadsThatTouchThem)
{
    {
        auto dev = device();
        ASSERT_EQ(dev->write(pattern(3 * 8158)), 3 * 8158);
    }
    QByteArray damaged = rawFile();
    // Hits block 1, the middle one of three.
    damaged[4096 + 8192 + 500] = static_cast<char>(damaged[4096 + 8192 + 500] ^ 0x20);
    writeRawFile(damaged);

    auto dev = device(QIODevice::ReadOnly);
    EXPECT_EQ(dev->read(100), pattern(100));
    TestSupport::LogCapture capture;
    ASSERT_TRUE(dev->seek(0));
    // The read stops at the damaged block with what it produced before it.
    EXPECT_EQ(dev->read(3 * 8158), pattern(8158));
    EXPECT_EQ(dev->errorString(), QStringLiteral("Failed to read data from EncryptedDevice: Could not decrypt block."));
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not complete read(): "));
    // The failed read does not spoil the device: block 2 is sealed on its own and still opens.
    ASSERT_TRUE(dev->seek(2 * 8158));
    EXPECT_EQ(dev->read(10), pattern(3 * 8158).mid(2 * 8158, 10));
}

TEST_F(EncryptedDeviceTest, DamagedLastBlockMakesTheSizeUnknown)
{
    {
        auto dev = device();
        ASSERT_EQ(dev->write(pattern(100)), 100);
    }
    QByteArray damaged = rawFile();
    // The only block is also the last one. The size depends on its sealed length field, so it can
    // not be told once the block is damaged.
    damaged[4096 + 10] = static_cast<char>(damaged[4096 + 10] ^ 0x01);
    writeRawFile(damaged);
    TestSupport::LogCapture capture;
    auto dev = device(QIODevice::ReadOnly);
    EXPECT_EQ(dev->size(), -1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to read data from EncryptedDevice: Could not decrypt block."));
}

TEST_F(EncryptedDeviceTest, OversizedLengthFieldIsRefused)
{
    {
        auto dev = device();
        ASSERT_EQ(dev->write(pattern(100)), 100);
    }
    // A block whose (authentic) length field claims 8159 bytes.
    QByteArray raw = rawFile();
    const QByteArray header = _key.decrypt(raw.left(4096));
    // This is block 0, so the eight zero bytes are its id.
    QByteArray nonce = header.mid(5, 32) + QByteArray(8, '\0');
    QByteArray plaintext(8160, 'p');
    // One more than a block can hold. Key, nonce and sealed size (8160 + 32) are all right, so
    // decryption succeeds and the length check itself must refuse the value.
    plaintext[0] = static_cast<char>(8159 & 0xff);
    plaintext[1] = static_cast<char>(8159 >> 8);
    raw.replace(4096, 8192, _key.encrypt(nonce, plaintext, 32));
    writeRawFile(raw);
    auto dev = device(QIODevice::ReadOnly);
    EXPECT_EQ(dev->read(10), QByteArray());
    EXPECT_EQ(dev->errorString(),
              QStringLiteral("Failed to read data from EncryptedDevice: Plaintext blocksize encoding too large value."));
}

TEST_F(EncryptedDeviceTest, TrailingPartialBlockIsIgnored)
{
    {
        auto dev = device();
        ASSERT_EQ(dev->write(pattern(50)), 50);
    }
    // 5000 bytes are less than one block, so they do not count as one and the size still comes
    // from block 0.
    writeRawFile(rawFile() + QByteArray(5000, 'j'));
    auto dev = device(QIODevice::ReadOnly);
    EXPECT_EQ(dev->size(), 50);
    EXPECT_EQ(dev->readAll(), pattern(50));
}

TEST_F(EncryptedDeviceTest, RewritingABlockKeepsItsNonceButChangesItsCiphertext)
{
    auto dev = device();
    ASSERT_EQ(dev->write("same", 4), 4);
    const QByteArray first = rawFile().mid(4096);
    ASSERT_TRUE(dev->seek(0));
    ASSERT_EQ(dev->write("same", 4), 4);
    const QByteArray second = rawFile().mid(4096);
    // Plaintext, key and block place are the same, yet the sealed bytes differ: a rewrite does not
    // show whether the contents changed.
    EXPECT_NE(first, second);
    EXPECT_EQ(payloadLength(0), 4);
}

TEST_F(EncryptedDeviceTest, SequentialBackendIsRefused)
{
    class Sequential : public QBuffer {
    public:
        bool isSequential() const override { return true; }
    };
    try {
        // The constructor itself refuses the backend; no open() is needed.
        EncryptedDevice dev(QSharedPointer<Sequential>::create(), _key);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("EncryptedDevice does not support sequential device backends."));
    }
}

TEST_F(EncryptedDeviceTest, BufferBackendWorksLikeAFile)
{
    auto buffer = QSharedPointer<QBuffer>::create();
    EncryptedDevice dev(buffer, _key);
    ASSERT_TRUE(dev.open(QIODevice::ReadWrite));
    ASSERT_EQ(dev.write(pattern(9000)), 9000);
    // 9000 bytes fill one block and put 842 bytes into a second.
    EXPECT_EQ(buffer->size(), 4096 + 2 * 8192);
    ASSERT_TRUE(dev.seek(0));
    EXPECT_EQ(dev.readAll(), pattern(9000));
}

} // namespace EncryptedDeviceTestLocal
