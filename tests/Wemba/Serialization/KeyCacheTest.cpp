/*
 * Tests a bitmap that records which keys were added, together with its two counts and the file
 * that holds it. The tests go from a key's position in the bitmap to the byte layout of the image,
 * then to loading, flushing and the life of the file bound to a cache. Broken images are made by
 * serializing a cache without a path, patching header fields and, where needed, renewing the
 * digest, so that a load gets as far as the check being tested.
 */
#include "Wemba/Serialization/KeyCache.h"

#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace KeyCacheTestLocal {

namespace {

using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::writeFile;

// Built from a list because a QByteArray made from a plain C string ends at the first zero byte,
// and several keys here contain zeros.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out += char(v);
    return out;
}

// The image with its last 32 bytes replaced by the digest of the rest.
QByteArray reseal(QByteArray image)
{
    // The parameter is a copy, so the caller's image stays as it was. With one byte appended to a
    // full image, the cut falls one byte into the old digest, and that byte stays behind as if the
    // bitmap were one byte longer.
    image.chop(32);
    return image + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

// Overwrites eight bytes in place, most significant first: value 3 at offset 18 puts 3 into byte
// 25 and zeros into bytes 18 to 24. The header numbers start at offset 10 (bitmap size), 18 (key
// count) and 26 (bit count).
void setBigEndian(QByteArray& image, int offset, quint64 value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        image[offset + i] = char(value & 0xff);
}

class KeyCacheTest : public ::testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("cache.keyCache")) const { return _dir.filePath(name); }

    // The image of a cache holding the keys.
    static QByteArray imageOf(const QList<QByteArray>& keys)
    {
        KeyCache cache;
        for (const QByteArray& key : keys)
            cache.addKey(key);
        return cache.serialize();
    }

    // Must stay declared before _dir, which is initialised from it. The directory is deleted with
    // the fixture, after the caches local to a test body have been destroyed and have done their
    // last flush.
    QTemporaryDir _temp;
    QDir _dir{_temp.path()};
};

} // namespace

TEST_F(KeyCacheTest, EachKeySetsTheBitOfItsFirstThreeBytes)
{
    struct Case {
        QByteArray key;
        // The index has 20 bits: the first byte, the second, then the low half of the third. The
        // bit number is the next three bits of the third byte. For 12 34 56 that gives (0x12 <<
        // 12) | (0x34 << 4) | 0x6 = 0x12346 and (0x56 >> 4) & 7 = 5.
        unsigned long byteIndex;
        int bit;
    };
    const Case cases[] = {
        {bytes({0x12, 0x34, 0x56, 0x78}), 0x12346, 5},
        {bytes({0x12, 0x34, 0x56}), 0x12346, 5},
        {bytes({0x00, 0x00, 0x00}), 0, 0},
        {bytes({0x00, 0x00, 0x80}), 0, 0},
        {bytes({0x00, 0x00, 0x70}), 0, 7},
        {bytes({0xff, 0xff, 0xff, 0x01, 0x02}), 0xfffff, 7},
        {bytes({0x01, 0x02, 0x03}), 0x01023, 0},
        {bytes({0x80, 0x0f, 0x9a}), 0x800fa, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toHex().toStdString());
        KeyCache cache;
        EXPECT_FALSE(cache.hasKey(c.key));
        cache.addKey(c.key);
        EXPECT_TRUE(cache.hasKey(c.key));
        const std::vector<unsigned char> bitmap = cache.bitmap();
        ASSERT_EQ(bitmap.size(), KeyCache::bitmapSize);
        // The whole byte is compared, so its other seven bits must be clear; the count over the
        // bitmap then rules out a stray bit elsewhere.
        EXPECT_EQ(bitmap[c.byteIndex], 1u << c.bit);
        EXPECT_EQ(countBits(reinterpret_cast<const char*>(bitmap.data()), bitmap.size()), 1u);
        EXPECT_EQ(cache.bitCount(), 1u);
        EXPECT_EQ(cache.keyCount(), 1u);
    }
}

TEST_F(KeyCacheTest, CountsKeysAndBitsApart)
{
    KeyCache cache;
    cache.addKey("abcdef");
    cache.addKey("abcdef");
    EXPECT_EQ(cache.keyCount(), 2u);
    EXPECT_EQ(cache.bitCount(), 1u);

    // The top bit of the third byte and every later byte play no part.
    cache.addKey(bytes({0x00, 0x00, 0x80, 0x11}));
    EXPECT_TRUE(cache.hasKey(bytes({0x00, 0x00, 0x00})));
    EXPECT_TRUE(cache.hasKey(bytes({0x00, 0x00, 0x80, 0x99})));
    // This key belongs to byte 0, bit 1, right beside the bit that was set.
    EXPECT_FALSE(cache.hasKey(bytes({0x00, 0x00, 0x10})));
    EXPECT_EQ(cache.keyCount(), 3u);
    EXPECT_EQ(cache.bitCount(), 2u);
}

TEST_F(KeyCacheTest, KeysShorterThanThreeBytesHaveNoPosition)
{
    KeyCache cache;
    for (const QByteArray& key : {QByteArray(), QByteArray("a"), QByteArray("ab")}) {
        // True even before the add: with no position to look up, the cache cannot rule the key
        // out. A true from hasKey therefore does not prove that the key was added.
        EXPECT_TRUE(cache.hasKey(key));
        cache.addKey(key);
    }
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_EQ(cache.bitCount(), 0u);
    EXPECT_FALSE(cache.hasKey("abc"));
    EXPECT_TRUE(cache == KeyCache());
}

TEST_F(KeyCacheTest, EmptyImage)
{
    const QByteArray image = KeyCache().serialize();
    // 34 header bytes, 1048576 bitmap bytes and a 32-byte SHA-256 digest.
    ASSERT_EQ(image.size(), 1048642);
    // Eight bytes of identifier and two of version, then the bitmap size as 00 00 00 00 00 10 00
    // 00, which is 0x100000 or 1048576, then the two counts of eight bytes each.
    EXPECT_EQ(image.left(34), QByteArray("KeyCache") + bytes({0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}) + QByteArray(16, '\0'));
    EXPECT_EQ(image.mid(34, 1048576), QByteArray(1048576, '\0'));
    // A fixed digest pins the format: a change shows here even if writing and reading still agree
    // with each other.
    EXPECT_EQ(image.right(32).toHex(), "c833bd974d29c2b0a60512ef4b478a0b4dfbe6e791c12df63a2b934db8f0382f");
}

TEST_F(KeyCacheTest, ImageCarriesCountsAndBitmap)
{
    const QByteArray image = imageOf({"abcdef", "abcdef", "xyz"});
    // Three adds but two bits, since "abcdef" is repeated.
    EXPECT_EQ(image.mid(18, 16).toHex(), "00000000000000030000000000000002");
    EXPECT_EQ(image.right(32), QCryptographicHash::hash(image.left(1048610), QCryptographicHash::Sha256));
    // "xyz": byte (0x78 << 12) | (0x79 << 4) | 0xa, bit 7.
    EXPECT_EQ(uchar(image.at(34 + ((0x78 << 12) | (0x79 << 4) | 0xa))), 0x80);
}

TEST_F(KeyCacheTest, FileReadsBackEqualAndInSync)
{
    {
        KeyCache cache(path());
        for (int i = 0; i < 500; ++i)
            cache.addKey(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256));
        cache.addKey("repeat");
        cache.addKey("repeat");
        EXPECT_FALSE(cache.inSync());
        ASSERT_TRUE(cache.flush());
        EXPECT_TRUE(cache.inSync());
        EXPECT_EQ(readFile(path()), cache.serialize());

        // Opened while the first cache is still alive, so the content must come from the explicit
        // flush and not from the one on destruction.
        KeyCache loaded(path());
        EXPECT_TRUE(loaded == cache);
        EXPECT_TRUE(loaded.inSync());
        EXPECT_EQ(loaded.keyCount(), 502u);
        EXPECT_EQ(loaded.bitmap(), cache.bitmap());
        for (int i = 0; i < 500; ++i)
            EXPECT_TRUE(loaded.hasKey(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256)));
    }
    // Neither changed after the flush: the file stays as written.
    EXPECT_EQ(KeyCache(path()).keyCount(), 502u);
}

TEST_F(KeyCacheTest, DamagedFilesAreRefused)
{
    // Three keys with three different bits: "abc" and "abd" both use bit 6, but in the
    // neighbouring bytes 0x61623 and 0x61624. The bit count case relies on this 3.
    const QByteArray sound = imageOf({"abc", "abd", "zzz"});
    struct Case {
        const char* name;
        QByteArray content;
        QString message;
    };
    QByteArray flipped = sound;
    // The bit count is now wrong as well, yet the digest mismatch is what gets reported, so the
    // digest is checked before the bits are counted.
    flipped[34 + 77] = char(flipped.at(34 + 77) ^ 0x04);
    QByteArray size1048575 = sound;
    setBigEndian(size1048575, 10, 1048575);
    QByteArray hugeSize = sound;
    // Adding the 66 bytes of header and digest to this value would wrap round to 65 in 64 bits;
    // the expected message shows that the field is refused by its own value.
    setBigEndian(hugeSize, 10, 0xffffffffffffffffULL);
    QByteArray wrongBitCount = sound;
    setBigEndian(wrongBitCount, 26, 4);
    QByteArray version = sound;
    version[9] = 1;
    QByteArray identifier = sound;
    identifier[0] = 'k';

    // Resealed images carry a fitting digest, which lets the load reach the check named. The
    // identifier case without resealing shows that the identifier is looked at before the digest.
    // 66 bytes, header plus digest, is the shortest input that is not called too short.
    const Case cases[] = {
        {"empty", QByteArray(), "KeyCache: Input too short"},
        {"65 bytes", sound.left(65), "KeyCache: Input too short"},
        {"identifier", reseal(identifier), "KeyCache: Missing identifier"},
        {"version", reseal(version), "KeyCache: Invalid version"},
        {"flipped bitmap bit", flipped, "KeyCache: Stored hash does not match stored bitmap"},
        {"digest of another image", sound.left(1048610) + imageOf({}).right(32),
         "KeyCache: Stored hash does not match stored bitmap"},
        {"damaged header and digest", identifier, "KeyCache: Missing identifier"},
        {"bitmap size 1048575", reseal(size1048575), "KeyCache: Invalid bitmap size: 1048575"},
        {"bitmap size 2^64-1", reseal(hugeSize), "KeyCache: Invalid bitmap size: 18446744073709551615"},
        {"66 bytes", reseal(sound.left(34) + QByteArray(32, '\0')), "serialized bitmap is of wrong dimensions: 66"},
        {"one byte more", reseal(sound + QByteArray(1, '\0')), "serialized bitmap is of wrong dimensions: 1048643"},
        {"one byte less", reseal(sound.left(1048641)), "serialized bitmap is of wrong dimensions: 1048641"},
        {"bit count", reseal(wrongBitCount), "Reported bitcount is incorrect: 3 vs 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(), c.content);
        EXPECT_EQ(thrownMessage([&] { KeyCache cache(path()); }), c.message);
        // A refused file is left where it was.
        EXPECT_EQ(readFile(path()), c.content);
    }

    ASSERT_TRUE(_dir.mkdir("directory"));
    EXPECT_EQ(thrownMessage([&] { KeyCache cache(path("directory")); }),
              "KeyCache: Could not open file: " + path("directory"));
}

// The key count is taken as stored; a sound file loads whatever it says.
TEST_F(KeyCacheTest, StoredKeyCountIsTakenAsItIs)
{
    QByteArray image = imageOf({"abc"});
    setBigEndian(image, 18, 0);
    writeFile(path(), reseal(image));
    const KeyCache cache(path());
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_EQ(cache.bitCount(), 1u);
    EXPECT_TRUE(cache.hasKey("abc"));
}

TEST_F(KeyCacheTest, FirstNewBitRemovesTheBoundFile)
{
    KeyCache cache(path());
    cache.addKey("abc");
    ASSERT_TRUE(cache.flush());
    ASSERT_TRUE(QFile::exists(path()));

    // A repeat sets no new bit, so the file is kept although its key count lags: it says 1 while
    // the cache says 2.
    cache.addKey("abc");
    EXPECT_TRUE(cache.inSync());
    EXPECT_TRUE(QFile::exists(path()));

    // The file now lacks a bit, and a cache loaded from it would deny a key that was added, so it
    // is removed at once and not at the next flush.
    cache.addKey("xyz");
    EXPECT_FALSE(cache.inSync());
    EXPECT_FALSE(QFile::exists(path()));

    ASSERT_TRUE(cache.flush());
    EXPECT_EQ(readFile(path()), cache.serialize());
    EXPECT_EQ(KeyCache(path()).keyCount(), 3u);
}

TEST_F(KeyCacheTest, FlushWritesOnlyWhatIsStale)
{
    EXPECT_FALSE(KeyCache().flush());

    writeFile(path(), imageOf({"abc"}));
    KeyCache cache(path());
    // Changing the file after the load makes a write visible: a flush that wrote would put the
    // image back.
    writeFile(path(), "not touched");
    EXPECT_TRUE(cache.flush());
    EXPECT_EQ(readFile(path()), "not touched");

    // A cache without a file is in sync until its first key: nothing to write.
    KeyCache fresh(path("fresh"));
    EXPECT_TRUE(fresh.flush());
    EXPECT_FALSE(QFile::exists(path("fresh")));
}

TEST_F(KeyCacheTest, FlushThatCannotWriteLogsAndReturnsFalse)
{
    TestSupport::LogCapture log;
    // The directory "missing" does not exist and flush does not create it, so opening the file
    // fails.
    KeyCache cache(_dir.filePath("missing/cache"));
    cache.addKey("abc");
    EXPECT_FALSE(cache.flush());
    EXPECT_FALSE(cache.inSync());
    EXPECT_TRUE(log.contains(Severity::Warning, "Could not open for writing"));
}

TEST_F(KeyCacheTest, PathIsSetOnce)
{
    KeyCache cache;
    cache.addKey("abc");
    cache.setPath(path());
    EXPECT_EQ(thrownMessage([&] { cache.setPath(path("other")); }), "Can not overwrite existing path");
    ASSERT_TRUE(cache.flush());
    EXPECT_TRUE(KeyCache(path()) == cache);

    // A path given to the constructor counts as set, just like one given to setPath.
    KeyCache bound(path("bound"));
    EXPECT_EQ(thrownMessage([&] { bound.setPath(path("other")); }), "Can not overwrite existing path");
}

TEST_F(KeyCacheTest, StartFreshRemovesAnOldFile)
{
    writeFile(path(), imageOf({"abc", "def"}));
    const std::unique_ptr<KeyCache> cache = KeyCache::startFresh(path());
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(cache->keyCount(), 0u);
    EXPECT_FALSE(cache->hasKey("abc"));

    // A damaged file is no obstacle either.
    writeFile(path("damaged"), "garbage");
    EXPECT_EQ(KeyCache::startFresh(path("damaged"))->bitCount(), 0u);
}

TEST_F(KeyCacheTest, DestructionWritesABoundCache)
{
    {
        // The inner scope destroys the cache before the file is read; nothing calls flush
        // explicitly.
        const std::unique_ptr<KeyCache> cache = KeyCache::startFresh(path());
        cache->addKey("abc");
        cache->addKey("def");
    }
    const KeyCache loaded(path());
    EXPECT_EQ(loaded.keyCount(), 2u);
    EXPECT_TRUE(loaded.hasKey("def"));
}

// When the stale file cannot be removed the key is counted but its bit stays
// clear, and the cache no longer claims to be in sync.
TEST_F(KeyCacheTest, StaleFileThatCannotBeRemoved)
{
    // Declared outside the block because the warning expected at the end is logged while the cache
    // is being destroyed.
    TestSupport::LogCapture log;
    {
        KeyCache cache(path());
        cache.addKey("abc");
        ASSERT_TRUE(cache.flush());
        ASSERT_TRUE(QFile::remove(path()));
        // A directory with something in it takes the file's place, and QFile::remove does not
        // delete directories.
        ASSERT_TRUE(_dir.mkpath("cache.keyCache/inside"));

        EXPECT_EQ(thrownMessage([&] { cache.addKey("xyz"); }), "Could not remove stale keyCache file at: " + path());
        EXPECT_EQ(cache.keyCount(), 2u);
        EXPECT_EQ(cache.bitCount(), 1u);
        EXPECT_FALSE(cache.hasKey("xyz"));
        EXPECT_FALSE(cache.inSync());

        // The failed add left the cache out of sync, so this one is not stopped by the stale path
        // again and sets the bit.
        cache.addKey("xyz");
        EXPECT_TRUE(cache.hasKey("xyz"));
    }
    // The destructor's flush fails without throwing.
    EXPECT_TRUE(log.contains(Severity::Warning, "Could not open for writing"));
}

TEST_F(KeyCacheTest, EqualityIgnoresPathAndFlags)
{
    KeyCache a(path());
    KeyCache b;
    EXPECT_TRUE(a == b);
    a.addKey("abc");
    EXPECT_FALSE(a == b);
    b.addKey("abc");
    EXPECT_TRUE(a == b);
    b.addKey("abc");
    // The bitmaps are still equal, but the key counts are 1 and 2.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == a);
}

TEST_F(KeyCacheTest, CountBitsCoversWordsAndTail)
{
    QByteArray data;
    for (int i = 0; i < 37; ++i)
        data += char((i * 73 + 11) & 0xff);
    // Running through 0 to 37 bytes gives each possible tail after words of 4 or 8 bytes, as well
    // as lengths shorter than one word.
    for (int length = 0; length <= data.size(); ++length) {
        unsigned long expected = 0;
        for (int i = 0; i < length; ++i)
            expected += unsigned(__builtin_popcount(uchar(data.at(i))));
        EXPECT_EQ(countBits(data.constData(), static_cast<unsigned long>(length)), expected) << length;
    }
}

// A store's thread adds keys while the thread that made the cache runs its
// event loop (where the flush timer is restarted) and flushes, as the timer
// does.
TEST_F(KeyCacheTest, AddingOnAnotherThreadRacesTheFlush)
{
    KeyCache cache(path());
    std::atomic<bool> done{false};
    QThread* adder = QThread::create([&] {
        for (int i = 0; i < 20000; ++i)
            cache.addKey(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5));
        done = true;
    });
    adder->start();
    int flushes = 0;
    // Events must be processed here so that timer restarts coming from the adding thread are
    // handled. The flushes stop at 20 because a write covers the whole image of about 1 MB.
    while (!done) {
        QCoreApplication::processEvents();
        if (flushes < 20) {
            cache.flush();
            ++flushes;
        }
        QThread::yieldCurrentThread();
    }
    adder->wait();
    delete adder;
    QCoreApplication::processEvents();
    // Repeated bits do not matter here: two hashes may share a position, but each add must still
    // be counted, so a lost update shows as a smaller number.
    EXPECT_EQ(cache.keyCount(), 20000u);
    ASSERT_TRUE(cache.flush());
    const KeyCache loaded(path());
    EXPECT_TRUE(loaded == cache);
    for (int i = 0; i < 20000; i += 97)
        EXPECT_TRUE(loaded.hasKey(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5)));
}

} // namespace KeyCacheTestLocal
