// Loads the input as a key-cache file. The first byte chooses how the rest
// becomes the file: bit 0 pads it with zero bytes to the length of a header
// and bitmap, bit 1 appends its SHA-256 seal (so that the checks behind the
// seal are reached too). Loading either throws RuntimeException with one of
// the loader's messages, leaving the file as it was, or gives a sound cache:
// its image is the file byte for byte, its bit count is the number of set
// bits, its answers follow its bitmap, and after a new key and a flush the
// file reads back equal.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the cache itself to dir
// and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using FuzzSupport::check;

const QString& cachePath()
{
    static const QString path = QDir(FuzzFiles::freshDirectory(QStringLiteral("keycache"))).filePath("cache.keyCache");
    return path;
}

QByteArray fileFrom(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const int mode = data[0];
    QByteArray file(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if ((mode & 1) && file.size() < int(KeyCache::headerSize + KeyCache::bitmapSize))
        file.append(int(KeyCache::headerSize + KeyCache::bitmapSize) - file.size(), '\0');
    if (mode & 2)
        file += QCryptographicHash::hash(file, QCryptographicHash::Sha256);
    return file;
}

bool knownRefusal(const QString& message)
{
    static const QStringList exact{"KeyCache: Input too short", "KeyCache: Missing identifier",
                                   "KeyCache: Invalid version", "KeyCache: Stored hash does not match stored bitmap"};
    static const QStringList prefixes{"KeyCache: Invalid bitmap size: ", "serialized bitmap is of wrong dimensions: ",
                                      "Reported bitcount is incorrect: "};
    if (exact.contains(message))
        return true;
    for (const QString& prefix : prefixes) {
        if (message.startsWith(prefix))
            return true;
    }
    return false;
}

// The image with the first bitmap bytes set from the pattern and the counts
// to match.
QByteArray image(const QList<QByteArray>& keys)
{
    KeyCache cache;
    for (const QByteArray& key : keys)
        cache.addKey(key);
    return cache.serialize();
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const auto write = [&](const char* name, char mode, const QByteArray& content) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), QByteArray(1, mode) + content);
    };
    const QByteArray empty = image({});
    // Header only: padded and sealed, it is a sound empty cache.
    write("header-padded-sealed", 3, empty.left(int(KeyCache::headerSize)));
    write("header-sealed", 2, empty.left(int(KeyCache::headerSize)));
    write("short", 0, empty.left(65));
    // A first-byte key sets a bit in the first bitmap bytes, within reach of
    // a short input.
    const QByteArray low = image({QByteArray("\x00\x00\x10", 3), QByteArray("\x00\x01\x7f", 3)});
    write("low-bits-padded-sealed", 3, low.left(int(KeyCache::headerSize) + 64));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray file = fileFrom(data, size);
    FuzzFiles::writeFile(cachePath(), file);
    std::unique_ptr<KeyCache> cache;
    try {
        cache = std::make_unique<KeyCache>(cachePath());
    } catch (const RuntimeException& e) {
        check(knownRefusal(e.message()), "an unexpected refusal");
        check(FuzzFiles::readFile(cachePath()) == file, "a refused file was changed");
        if (file.size() < 66)
            check(e.message() == QLatin1String("KeyCache: Input too short"), "a short file was not refused as such");
        return 0;
    }
    check(file.size() == int(KeyCache::fileSize), "a file of the wrong length loaded");
    check(cache->serialize() == file, "a loaded cache does not reproduce its file");
    check(cache->inSync(), "a loaded cache is not in sync");
    const std::vector<unsigned char> bitmap = cache->bitmap();
    check(countBits(reinterpret_cast<const char*>(bitmap.data()), bitmap.size()) == cache->bitCount(),
          "the bit count does not match the bitmap");

    // Keys made from the input: answers follow the bitmap.
    QByteArray key(3, '\0');
    for (size_t i = 0; i + 3 <= size && i < 48; i += 3) {
        std::memcpy(key.data(), data + i, 3);
        const unsigned long byteIndex = (ulong(uchar(key[0])) << 12) | (ulong(uchar(key[1])) << 4) | (uchar(key[2]) & 0x0F);
        const int bit = (uchar(key[2]) >> 4) & 7;
        check(cache->hasKey(key) == bool((bitmap[byteIndex] >> bit) & 1), "an answer does not follow the bitmap");
    }

    // A key of a clear bit makes the file stale and removes it; a flush
    // writes what reads back equal.
    const uint64_t keys = cache->keyCount();
    for (unsigned long byteIndex = 0; byteIndex < KeyCache::bitmapSize; ++byteIndex) {
        if (bitmap[byteIndex] == 0xff)
            continue;
        int bit = 0;
        while ((bitmap[byteIndex] >> bit) & 1)
            ++bit;
        const char bytes[3] = {char(byteIndex >> 12), char((byteIndex >> 4) & 0xff), char((bit << 4) | (byteIndex & 0x0f))};
        cache->addKey(QByteArray(bytes, 3));
        check(!QFile::exists(cachePath()), "a stale file was left");
        check(cache->hasKey(QByteArray(bytes, 3)), "an added key is absent");
        check(cache->bitCount() == uint64_t(countBits(reinterpret_cast<const char*>(bitmap.data()), bitmap.size())) + 1,
              "a new bit was not counted");
        break;
    }
    check(cache->keyCount() == keys + 1 || cache->bitCount() == KeyCache::bitmapSize * 8, "a key was not counted");
    check(cache->flush(), "a flush failed");
    check(KeyCache(cachePath()) == *cache, "a flushed cache does not read back");
    cache.reset();
    QCoreApplication::processEvents();
    return 0;
}
