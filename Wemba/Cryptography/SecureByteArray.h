#pragma once

#include "Wemba/Cryptography/ByteArray.h"

#include <QByteArray>

#include <cstdint>
#include <mutex>

// A fixed-size buffer for secrets, in its own anonymous mapping between two
// guard pages. Its pages are locked in RAM, kept out of core dumps and forked
// children, fenced by two random canaries, and inaccessible except while a
// caller holds counted read or write access:
//
//   SecureByteArray key(32);
//   {
//       SecureByteArray::WriteAccess access(key);
//       fill(key.data(), key.size());
//   }
//
// At most maxSize bytes. A larger request, or a mapping the system refuses,
// throws RuntimeException; no empty buffer is left for a caller to write through.
//
// The memory comes from SecureSlotPool: a guarded slot of the buffer's size
// class, mapped and locked in advance, and given back wiped and inaccessible.
// The canaries are written when the buffer is first opened; until then its
// pages have been zero and inaccessible since the slot was released.
class SecureByteArray {
public:
    static constexpr uint64_t maxSize = 10000;

    // Opens read access for its lifetime.
    class ReadAccess {
    public:
        explicit ReadAccess(const SecureByteArray& buffer) : _buffer(buffer) { _buffer.incrementReadAccess(); }
        ~ReadAccess() { _buffer.decrementReadAccess(); }
        ReadAccess(const ReadAccess&) = delete;
        ReadAccess& operator=(const ReadAccess&) = delete;

    private:
        const SecureByteArray& _buffer;
    };

    // Opens write access for its lifetime.
    class WriteAccess {
    public:
        explicit WriteAccess(SecureByteArray& buffer) : _buffer(buffer) { _buffer.incrementWriteAccess(); }
        ~WriteAccess() { _buffer.decrementWriteAccess(); }
        WriteAccess(const WriteAccess&) = delete;
        WriteAccess& operator=(const WriteAccess&) = delete;

    private:
        SecureByteArray& _buffer;
    };

    // Tag of the constructors whose buffer holds write access of its own from
    // construction to destruction: for temporaries that live within one call,
    // which then change the page protection once to open and once to close.
    // Such a buffer is never swapped.
    struct HeldOpen {
    };
    static constexpr HeldOpen heldOpen{};

    SecureByteArray();
    explicit SecureByteArray(uint64_t n);
    SecureByteArray(uint64_t n, HeldOpen);
    SecureByteArray(const SecureByteArray& copy, HeldOpen);
    explicit SecureByteArray(const QByteArray& bytes);
    explicit SecureByteArray(const ByteArray& bytes);
    SecureByteArray(const SecureByteArray& copy);
    SecureByteArray& operator=(const SecureByteArray&) = delete;
    ~SecureByteArray();

    void incrementReadAccess() const;
    void decrementReadAccess() const;
    void incrementWriteAccess();
    void decrementWriteAccess();

    // Neither checks nor changes access.
    uint8_t* data() const { return _data; }
    uint64_t size() const { return _size; }

    // Constant-time comparison of two buffers of the same size.
    bool operator==(const SecureByteArray& other) const;
    bool operator!=(const SecureByteArray& other) const { return !(*this == other); }

    // Checks the canaries, wipes the buffer and gives its slot back now, as
    // destruction would, and leaves the buffer empty. A caller that holds write
    // access (or a buffer held open) needs no opening for it: closing the slot
    // is then the one protection change, and the access objects still open
    // close nothing when they end. Read access alone must not be held.
    void release();

    // Exchanges the mappings; both buffers must have no access open.
    void swap(SecureByteArray& other);
    // Whether the buffer holds write access of its own for its life.
    bool isHeldOpen() const { return _heldOpen; }

    void prefetchRead() const;
    void prefetchReadWrite() const;

    // Logs Critical for each damaged canary; stops nothing.
    void checkCanaries() const;

    static uint64_t getPageSize();
    static uint32_t getCacheLineSize();

    // The page protection changes (mprotect calls) the calling thread has
    // made so far, for measurements and tests of how often a call opens and
    // closes secure memory.
    static uint64_t protectionChanges();

    // Length of the mapping that holds n data bytes: two guard pages and the data pages.
    static uint64_t mappingSize(uint64_t n);
    // The data pages of a buffer of n bytes (with its canaries): its slot's size class.
    static uint64_t dataPages(uint64_t n);

    static uint8_t* alloc(uint64_t size);
    static void free(uint8_t* memory, uint64_t size);
    static void lock(uint8_t* memory, uint64_t size);
    static void unlock(uint8_t* memory, uint64_t size);
    static void makeUnreadable(uint8_t* memory, uint64_t size);
    static void makeReadOnly(uint8_t* memory, uint64_t size);
    static void makeReadWrite(uint8_t* memory, uint64_t size);

    static const uint64_t pageSize;
    static const uint32_t cacheLineSize;

private:
    void allocate(uint64_t n);
    void placeCanaries() const;
    uint32_t headCanary() const;
    uint32_t tailCanary() const;
    uint8_t* protectedStart() const { return _data - 4; }
    uint64_t protectedLength() const { return _size + 8; }

    uint32_t _headCanary = 0;
    uint32_t _tailCanary = 0;
    uint8_t* _data = nullptr;
    uint64_t _size = 0;
    // Non-recursive; a standard mutex so that ThreadSanitizer follows it.
    mutable std::mutex _mutex;
    mutable int32_t _readCount = 0;
    mutable int32_t _writeCount = 0;
    // Whether the canaries are in memory yet; they follow the data in a swap.
    mutable bool _canariesPlaced = false;
    // Whether the buffer holds one write access of its own for its life.
    bool _heldOpen = false;
};
