// Opens a keys file that is the input and reads its keys. The first byte
// picks the form: even, the rest is the file as it lies on disk; odd, the rest
// is the plaintext, written through the encrypted device so that the magic,
// the version marker and the key reading behind it are reached. The second
// byte of the odd form steers the page size of the first read.
//
// Opening may fail with RuntimeException; nothing else may happen. A refused
// file stays as it was and leaves no temporary file behind. For the plaintext
// form the counts must follow from its size: keyCount is the number of whole
// keys after the header, and paging reads exactly that many keys.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by KeysFile itself to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Project/KeysFile.h"
#include "Wemba/Cryptography/EncryptedDevice.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFile>

#include <algorithm>

namespace {

const SymmetricKey& key()
{
    static const SymmetricKey fixed(QByteArray(32, '\x2b'));
    return fixed;
}

void writePlaintext(const QString& path, const QByteArray& plaintext)
{
    EncryptedDevice device(QSharedPointer<QFile>::create(path), key());
    if (!device.open(QIODevice::ReadWrite | QIODevice::Truncate) || device.write(plaintext) != plaintext.size())
        std::abort();
}

// Reads every key of an opened file and checks the counts.
void readAll(KeysFile& file, const QString& directory, int plaintextSize, unsigned steering)
{
    FuzzSupport::check(QDir(directory).entryList(QDir::Files).size() == 1, "Opening for reading made a file");
    const uint64_t count = file.keyCount();
    Set<QByteArray> keys;
    const uint64_t first = file.readKeys(keys, steering % 1500 + 1);
    const uint64_t rest = file.readAllKeys(keys);
    for (const QByteArray& k : keys)
        FuzzSupport::check(k.size() == KeysFile::keySize, "A key of another size was read");
    FuzzSupport::check(uint64_t(keys.size()) <= first + rest, "More distinct keys than keys read");
    if (plaintextSize >= 0) {
        const uint64_t whole = plaintextSize >= KeysFile::headerSize
                                   ? uint64_t(plaintextSize - KeysFile::headerSize) / KeysFile::keySize
                                   : 0;
        FuzzSupport::check(count == whole, "keyCount does not follow from the plaintext size");
        FuzzSupport::check(first + rest == whole, "Paging did not read every whole key once");
    }
    FuzzSupport::check(!file.writeKeys({QByteArray(32, 'k')}) && !file.commit(), "A read file accepted writes");
}

void exercise(const QString& directory, const QString& path, const QByteArray& onDisk, int plaintextSize,
              unsigned steering)
{
    try {
        KeysFile file(path, key());
        if (onDisk.isEmpty()) {
            // No file: a writer with its temporary file, removed on destruction.
            FuzzSupport::check(!file.exists() && QDir(directory).entryList(QDir::Files).size() == 1,
                               "A writer did not make exactly its temporary file");
        } else {
            readAll(file, directory, plaintextSize, steering);
        }
    } catch (const RuntimeException&) {
        FuzzSupport::check(!onDisk.isEmpty(), "No writer could be made where there was no file");
    }
    FuzzSupport::check(FuzzFiles::readFile(path) == onDisk, "An existing keys file was changed");
    const QStringList left = QDir(directory).entryList(QDir::Files);
    FuzzSupport::check(left.size() == (onDisk.isEmpty() ? 0 : 1), "A temporary file was left behind");
}

void writeSeeds(const QString& directory)
{
    const QString path = QDir(FuzzFiles::freshDirectory(QStringLiteral("seed"))).filePath(QStringLiteral("version"));
    int seed = 0;
    for (int count : {0, 1, 3, 1025}) {
        QFile::remove(path);
        Set<QByteArray> keys;
        for (int i = 0; i < count; ++i)
            keys.insert(QByteArray(4, char(i)) + QByteArray::number(i).rightJustified(28, '0'));
        {
            KeysFile writer(path, key());
            if (!writer.writeKeys(keys) || !writer.commit())
                std::abort();
        }
        const QByteArray file = FuzzFiles::readFile(path);
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("file-%1").arg(++seed)), QByteArray(1, '\0') + file);
        EncryptedDevice device(QSharedPointer<QFile>::create(path), key());
        if (!device.open(QIODevice::ReadOnly))
            std::abort();
        const QByteArray plaintext = device.readAll();
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("plain-%1").arg(++seed)),
                             QByteArray("\x01\x05", 2) + plaintext.left(200));
    }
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
    const QString directory = FuzzFiles::freshDirectory(QStringLiteral("keys"));
    const QString path = QDir(directory).filePath(QStringLiteral("version"));
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    int plaintextSize = -1;
    unsigned steering = 0;
    if (data[0] % 2 == 0) {
        if (!rest.isEmpty())
            FuzzFiles::writeFile(path, rest);
    } else {
        steering = rest.isEmpty() ? 0u : static_cast<unsigned char>(rest.at(0)) * 7u;
        const QByteArray plaintext = rest.mid(1);
        // The empty plaintext makes no file: an empty device writes nothing.
        if (!plaintext.isEmpty()) {
            writePlaintext(path, plaintext);
            plaintextSize = plaintext.size();
        }
    }
    exercise(directory, path, FuzzFiles::readFile(path), plaintextSize, steering);
    return 0;
}
