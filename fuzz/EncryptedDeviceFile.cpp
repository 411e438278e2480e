// Opens an encrypted device file that is the input, seeks, reads and writes.
// The first byte picks the form: even, the rest is the file as it is; odd,
// the rest is "header plaintext" then block plaintexts (parts), each sealed
// with the device's key and nonces so that the checks behind the tags are
// reached. Further bytes of the first part steer the reads and writes.
//
// Reading may fail (short read, error string); nothing else may happen, and a
// written byte must read back.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the device to dir and exits.
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Cryptography/EncryptedDevice.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace {

const SymmetricKey& key()
{
    static const SymmetricKey fixed(QByteArray(32, '\x2a'));
    return fixed;
}

QByteArray blockNonce(const QByteArray& deviceNonce, quint64 block)
{
    uchar number[8];
    qToBigEndian<quint64>(block, number);
    return deviceNonce + QByteArray(reinterpret_cast<const char*>(number), 8);
}

// The file whose header and blocks hold the given plaintexts, each padded
// with zeros (or cut) to its plaintext size.
QByteArray seal(const QList<QByteArray>& parts)
{
    QByteArray header = parts.value(0).left(int(EncryptedDevice::headerPlaintextSize));
    header.append(QByteArray(int(EncryptedDevice::headerPlaintextSize) - header.size(), '\0'));
    const QByteArray deviceNonce = header.mid(5, EncryptedDevice::nonceSize);
    // The sealed form takes a random nonce: a fixed one keeps runs repeatable.
    QByteArray file = key().encrypt(QByteArray(16, '\x07'), header, 16);
    file.prepend(QByteArray(16, '\x07'));
    for (int i = 1; i < parts.size(); ++i) {
        QByteArray block = parts.at(i).left(int(EncryptedDevice::plaintextBlockSize));
        block.append(QByteArray(int(EncryptedDevice::plaintextBlockSize) - block.size(), '\0'));
        file += key().encrypt(blockNonce(deviceNonce, quint64(i - 1)), block, EncryptedDevice::blockTagBytes);
    }
    return file;
}

void exercise(const QString& path, const QByteArray& steering)
{
    auto steer = [&](int index) { return index < steering.size() ? static_cast<unsigned char>(steering.at(index)) : 0u; };
    EncryptedDevice device(QSharedPointer<QFile>::create(path), key());
    if (!device.open(QIODevice::ReadWrite))
        return;
    const qint64 size = device.size();
    device.readAll();
    const qint64 readAt = (qint64(steer(0)) << 8 | steer(1)) * 37;
    if (device.seek(readAt))
        device.read(qint64(steer(2)) * 97 + 1);
    const qint64 writeAt = size >= 0 ? (size == 0 ? 0 : readAt % (size + 9000)) : 0;
    const QByteArray written(int(steer(3)) * 53 + 1, char(steer(4) | 1));
    if (!device.seek(writeAt))
        return;
    if (device.write(written) != written.size())
        return;
    if (!device.seek(writeAt))
        std::abort();
    if (device.read(written.size()) != written) {
        fprintf(stderr, "Written bytes did not read back\n");
        std::abort();
    }
}

void writeSeeds(const QString& directory)
{
    const QString path = QDir(FuzzFiles::freshDirectory("seed")).filePath("device");
    {
        EncryptedDevice device(QSharedPointer<QFile>::create(path), key());
        if (!device.open(QIODevice::ReadWrite))
            std::abort();
        device.write(QByteArray(EncryptedDevice::contentBlockSize + 100, 'x'));
    }
    FuzzFiles::writeFile(QDir(directory).filePath("file"), QByteArray(1, '\0') + FuzzFiles::readFile(path));
    QByteArray header = QByteArray::fromHex("177b1a5600") + QByteArray(32, '\x11');
    QByteArray full(2, '\0');
    full[0] = char(EncryptedDevice::contentBlockSize & 0xff);
    full[1] = char(EncryptedDevice::contentBlockSize >> 8);
    full += QByteArray(int(EncryptedDevice::contentBlockSize), 'y');
    QByteArray shortBlock = QByteArray::fromHex("0500") + "hello";
    FuzzFiles::writeFile(QDir(directory).filePath("sealed"),
                         FuzzFiles::join({QByteArray::fromHex("0101020304") + header, full, shortBlock}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString path = QDir(FuzzFiles::freshDirectory("device")).filePath("device");
    QByteArray steering;
    if (data[0] % 2 == 0) {
        FuzzFiles::writeFile(path, QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)));
    } else {
        QList<QByteArray> parts = FuzzFiles::split(data + 1, size - 1, 64);
        // The first part: 4 steering bytes, then the header plaintext.
        steering = parts.at(0).left(4);
        parts[0] = parts.at(0).mid(4);
        FuzzFiles::writeFile(path, seal(parts));
    }
    try {
        exercise(path, steering.isEmpty() ? QByteArray(reinterpret_cast<const char*>(data), int(qMin<size_t>(size, 5)))
                                          : steering);
    } catch (const RuntimeException&) {
        fprintf(stderr, "EncryptedDevice let a RuntimeException escape\n");
        std::abort();
    }
    return 0;
}
