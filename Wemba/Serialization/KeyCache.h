#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// A local, one-sided record of the keys a remote store holds: a bitmap of
// 2^23 bits, one bit per position picked by a key's first three bytes.
// hasKey() false means no key with those first bytes was ever added (the key
// is certainly missing); true means it may be present. Keys shorter than
// three bytes have no position and always answer true.
//
// A cache bound to a file reads it when made, removes it as soon as a new bit
// makes it stale, and writes it again (atomically, sealed with SHA-256) by
// flush(), 8 s after the last new bit, and when destroyed:
//
//   std::unique_ptr<KeyCache> cache = KeyCache::startFresh(path);
//   if (!cache->hasKey(key)) ...answer "absent" without asking the store...
//   cache->addKey(key);   // after every write
//
// Every operation may be called from any thread. The delayed flush runs on the
// thread that made the cache, which must run an event loop for it, and the
// cache must be destroyed on that thread.
class KeyCache {
public:
    // The bitmap's size in bytes.
    static constexpr unsigned long bitmapSize = 1048576;
    // The file: "KeyCache", version, bitmap size, key count, bit count, the
    // bitmap and its SHA-256 seal.
    static constexpr unsigned long headerSize = 34;
    static constexpr unsigned long digestSize = 32;
    static constexpr unsigned long fileSize = headerSize + bitmapSize + digestSize;
    // How long after the last new bit a bound cache writes its file.
    static constexpr int flushDelayMs = 8000;

    // Empty and unbound.
    KeyCache();
    // Bound to path; loads the file when it exists (throws RuntimeException
    // when it is unreadable or damaged), else starts empty.
    explicit KeyCache(const QString& path);
    // Writes a bound cache that changed since its last write.
    ~KeyCache();

    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // Removes a file left at path and returns an empty cache bound to it.
    static std::unique_ptr<KeyCache> startFresh(const QString& path);

    // Binds an unbound cache; throws when it already has a path.
    void setPath(const QString& path);

    // Records a key of three bytes or more; the first new bit after a write
    // removes the bound file, which no longer tells the truth.
    void addKey(const QByteArray& key);
    bool hasKey(const QByteArray& key) const;

    // addKey calls with a key of three bytes or more, repeats included.
    uint64_t keyCount() const;
    uint64_t bitCount() const;
    std::vector<unsigned char> bitmap() const;
    // True while the bound file (if any) holds the current state.
    bool inSync() const;

    // The file image.
    QByteArray serialize() const;
    // Writes the file when it is stale; false when unbound or the write fails.
    bool flush();

    // Equal counts and bitmaps; paths and flags do not count.
    bool operator==(const KeyCache& other) const;

private:
    // The byte index and bit number of a key of three bytes or more.
    static std::pair<unsigned long, unsigned long> position(const QByteArray& key);
    bool hasKey(unsigned long byteIndex, unsigned long bit) const;
    void load();
    // Connects the flush timer; for bound caches.
    void armTimer();
    // Restarts the flush timer from whichever thread adds a key.
    void restartTimer();

    mutable QMutex _mutex{QMutex::Recursive};
    QString _path;
    uint64_t _keyCount = 0;
    uint64_t _bitCount = 0;
    std::vector<unsigned char> _bitmap;
    QTimer _timer;
    bool _inSync = true;
    bool _timerArmed = false;
    bool _restartPending = false;
};

// The number of set bits in the bytes.
unsigned long countBits(const char* data, unsigned long length);
