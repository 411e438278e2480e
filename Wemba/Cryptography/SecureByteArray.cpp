/*
 * Keeps bytes in memory pages that stay inaccessible except while somebody holds read or write
 * access. allocate() takes a zeroed slot from SecureSlotPool; the first access opens it with
 * mprotect and writes a canary word before and after the data. Counters under a per-buffer mutex
 * decide when the protection changes, so nested accesses cost no system call and the last one out
 * closes the pages. release() checks the canaries, wipes the pages and hands the slot back. The
 * static functions at the end wrap mmap, madvise, mlock and mprotect.
 */
#include "Wemba/Cryptography/SecureByteArray.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SecureSlotPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Each advice is tried until it fails once; an mlock failure is reported once.
// Atomics only so that a race is a repeated log line and nothing worse.
std::atomic<bool> tryDontFork{true};
std::atomic<bool> tryDontDump{true};
std::atomic<bool> mlockFailureReported{false};

uint32_t readWord(const uint8_t* p)
{
    // memcpy because the tail canary follows data of any length and may be unaligned: a 5-byte
    // buffer has it at slot offset 9.
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

void writeWord(uint8_t* p, uint32_t word)
{
    std::memcpy(p, &word, sizeof word);
}

// The canaries come from a xoshiro256** generator per thread. Each thread's
// generator is seeded from libsodium once, when the thread draws its first
// canary, so drawing a canary costs no system call. A forked child seeds
// again rather than repeat its parent's canaries.
std::atomic<uint32_t> forkGeneration{0};

class CanaryGenerator {
public:
    uint64_t next()
    {
        const uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
        // A changed generation means this thread now runs in a forked child, whose copied state
        // would go on with the parent's sequence.
        if (!_seeded || generation != _generation) {
            seed();
            _generation = generation;
        }
        const uint64_t result = rotl(_state[1] * 5, 7) * 9;
        const uint64_t t = _state[1] << 17;
        _state[2] ^= _state[0];
        _state[3] ^= _state[1];
        _state[1] ^= _state[2];
        _state[0] ^= _state[3];
        _state[2] ^= t;
        _state[3] = rotl(_state[3], 45);
        return result;
    }

private:
    // k must be 1 to 63; with 0 the right shift would be by 64, which is undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    void seed()
    {
        // The function-local static registers the handler once, however many threads seed. Only a
        // child handler is given, so the parent's generation stays as it is.
        static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
            forkGeneration.fetch_add(1, std::memory_order_relaxed);
        });
        (void)registered;
        // An all-zero state is the one xoshiro cannot leave; it would yield zeros forever, so it
        // is drawn again.
        do {
            EntropyPool::randomBytes(reinterpret_cast<unsigned char*>(_state), sizeof _state);
        } while ((_state[0] | _state[1] | _state[2] | _state[3]) == 0);
        _seeded = true;
    }

    uint64_t _state[4] = {};
    bool _seeded = false;
    uint32_t _generation = 0;
};

void drawCanaries(uint32_t& head, uint32_t& tail)
{
    thread_local CanaryGenerator generator;
    // One 64-bit draw serves both canaries, the low half at the head and the high half at the
    // tail.
    const uint64_t word = generator.next();
    head = static_cast<uint32_t>(word);
    tail = static_cast<uint32_t>(word >> 32);
}

// Counts attempts, failed ones included, and only those of the calling thread.
thread_local uint64_t protectionChangeCount = 0;

void protect(uint8_t* memory, uint64_t size, int protection)
{
    ++protectionChangeCount;
    // mprotect wants a page-aligned start; the length is widened to whole pages.
    if (::mprotect(memory, size, protection) != 0) {
        const QString error = getPosixError(errno);
        LOG_ERROR("mprotect failed: {error}", error);
    }
}
} // namespace

namespace {
// The values behind pageSize and cacheLineSize, also for buffers built during
// the static initialisation of other translation units.
uint64_t page()
{
    static const uint64_t size = SecureByteArray::getPageSize();
    return size;
}

uint32_t cacheLine()
{
    static const uint32_t size = SecureByteArray::getCacheLineSize();
    return size;
}
} // namespace

// Set when this file's statics are initialised. The code here calls page() and cacheLine()
// instead, so a buffer built earlier does not read zero.
const uint64_t SecureByteArray::pageSize = page();
const uint32_t SecureByteArray::cacheLineSize = cacheLine();

uint64_t SecureByteArray::getPageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    // 0 marks a failed query; allocate() asserts a size within range.
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

uint32_t SecureByteArray::getCacheLineSize()
{
    const long size = ::sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

uint64_t SecureByteArray::protectionChanges()
{
    return protectionChangeCount;
}

uint64_t SecureByteArray::mappingSize(uint64_t n)
{
    // The 8 bytes are two 4-byte canaries. With 4096-byte pages, n = 100 needs 108 bytes, rounded
    // up to 4096, and the two extra pages make 12288. n = 4088 still fits one data page, while
    // 4089 takes two.
    const uint64_t used = n + 8;
    const uint64_t dataPages = used % page() == 0 ? used : used + page() - used % page();
    return 2 * page() + dataPages;
}

uint64_t SecureByteArray::dataPages(uint64_t n)
{
    // Takes the two extra pages off again: 12288 / 4096 - 2 = 1. allocate() and release() must
    // both pass the same n, or the slot would go back under the wrong page count.
    return mappingSize(n) / page() - 2;
}

SecureByteArray::SecureByteArray() = default;

SecureByteArray::SecureByteArray(uint64_t n)
{
    allocate(n);
}

SecureByteArray::SecureByteArray(uint64_t n, HeldOpen)
{
    allocate(n);
    // This write access lasts for the buffer's life, which spares it the protection changes of
    // later accesses. The destructor expects exactly this one count.
    _heldOpen = true;
    incrementWriteAccess();
}

SecureByteArray::SecureByteArray(const SecureByteArray& copy, HeldOpen)
{
    if (copy._data == nullptr)
        return; // a copy of the empty buffer is empty, with nothing to hold open
    allocate(copy._size);
    _heldOpen = true;
    incrementWriteAccess();
    ReadAccess readAccess(copy);
    if (_size > 0)
        std::memcpy(_data, copy._data, _size);
}

SecureByteArray::SecureByteArray(const QByteArray& bytes)
{
    allocate(static_cast<uint64_t>(bytes.size()));
    // An empty source still takes a slot but does not open it, so no canary is written and no
    // protection changes.
    if (!bytes.isEmpty()) {
        WriteAccess access(*this);
        std::memcpy(_data, bytes.constData(), static_cast<size_t>(bytes.size()));
    }
}

SecureByteArray::SecureByteArray(const ByteArray& bytes)
{
    allocate(bytes.size());
    if (!bytes.isEmpty()) {
        WriteAccess access(*this);
        std::memcpy(_data, bytes.uchar(), bytes.size());
    }
}

SecureByteArray::SecureByteArray(const SecureByteArray& copy)
{
    if (copy._data == nullptr)
        return; // a copy of the empty buffer is empty
    allocate(copy._size);
    WEMBA_ASSERT(_size == copy._size);
    // The copy has drawn its own canaries in allocate(), so only the data bytes are taken over.
    // Both accesses close when the constructor ends.
    WriteAccess writeAccess(*this);
    ReadAccess readAccess(copy);
    if (_size > 0)
        std::memcpy(_data, copy._data, _size);
}

void SecureByteArray::allocate(uint64_t n)
{
    drawCanaries(_headCanary, _tailCanary);
    _data = nullptr;
    _size = 0;
    _readCount = 0;
    _writeCount = 0;
    _canariesPlaced = false;

    {
        const uint32_t cacheLineSize = cacheLine();
        const uint64_t pageSize = page();
        WEMBA_ASSERT(cacheLineSize >= 1 && cacheLineSize < 1024);
        WEMBA_ASSERT(pageSize >= 4096 && pageSize < 1048576);
        WEMBA_ASSERT(pageSize % cacheLineSize == 0);
    }

    // Tested before dataPages(), so the page arithmetic sees accepted sizes only.
    if (n > maxSize) {
        const quint64 size = n;
        LOG_BUG("Size too large for this class: ", size);
        throw RuntimeException("Size too large for this class", {{"size", QString::number(size)}}, HERE);
    }

    // A slot is zero and inaccessible; the canaries follow on the first opening.
    uint8_t* slot = SecureSlotPool::acquire(dataPages(n));
    if (slot == nullptr) {
        LOG_ERROR("Could not allocate secure memory");
        throw RuntimeException("Could not allocate secure memory", {{"size", QString::number(n)}}, HERE);
    }
    // The slot's first 4 bytes belong to the head canary, so the data starts 4 bytes in.
    _data = slot + 4;
    _size = n;
}

SecureByteArray::~SecureByteArray()
{
    if (_data == nullptr)
        return;
    // Only the buffer's own access may be left open when it goes.
    WEMBA_ASSERT(_writeCount == (_heldOpen ? 1 : 0));
    release();
}

void SecureByteArray::release()
{
    if (_data == nullptr)
        return;
    WEMBA_ASSERT(_readCount == 0);
    // Worked out before _size is reset, because the pool needs the page count the slot was taken
    // with.
    const uint64_t pages = dataPages(_size);
    if (!_canariesPlaced) {
        // Never opened: the slot is still zero and inaccessible as it was
        // taken, with no canaries yet to check, so it goes back unopened.
        WEMBA_ASSERT(_writeCount == 0);
        SecureSlotPool::release(protectedStart(), pages);
        _data = nullptr;
        _size = 0;
        return;
    }
    // Open for writing already (held open, or by a caller), the wipe needs no
    // opening of its own, and closing the slot is the one change.
    const bool open = _writeCount > 0;
    if (!open)
        incrementWriteAccess();
    // Must come before the wipe, which overwrites the canaries.
    checkCanaries();
    // The whole data pages, canaries included: the slot goes back all zero,
    // even after a stray write past the tail canary.
    clearMemory(protectedStart(), static_cast<int>(pages * page()));
    unlock(protectedStart(), protectedLength());
    // An access opened elsewhere keeps its count, so decrementWriteAccess() is not called and the
    // pages are closed directly.
    if (open) {
        std::lock_guard<std::mutex> locker(_mutex);
        makeUnreadable(protectedStart(), protectedLength());
    } else {
        decrementWriteAccess();
    }
    // allocate() counts on a slot being zero and inaccessible, so the wipe and the closing come
    // first.
    SecureSlotPool::release(protectedStart(), pages);
    std::lock_guard<std::mutex> locker(_mutex);
    _data = nullptr;
    _size = 0;
    _canariesPlaced = false;
}

void SecureByteArray::placeCanaries() const
{
    // Needs writable pages and _mutex held. It is const because the first access to a buffer may
    // be a read.
    writeWord(_data - 4, _headCanary);
    writeWord(_data + _size, _tailCanary);
    _canariesPlaced = true;
}

void SecureByteArray::incrementReadAccess() const
{
    std::lock_guard<std::mutex> locker(_mutex);
    // Only the first access of either kind changes the protection. With a writer inside the pages
    // are readable already, and lowering them to read-only would make the writer's next store
    // fault.
    if (_readCount == 0 && _writeCount == 0 && _data != nullptr) {
        if (!_canariesPlaced) {
            // A buffer whose first access is a read needs two changes: writable for the canaries,
            // then read-only.
            makeReadWrite(protectedStart(), protectedLength());
            placeCanaries();
        }
        makeReadOnly(protectedStart(), protectedLength());
    }
    ++_readCount;
}

void SecureByteArray::decrementReadAccess() const
{
    std::lock_guard<std::mutex> locker(_mutex);
    WEMBA_ASSERT(_readCount > 0);
    --_readCount;
    if (_readCount == 0 && _writeCount == 0 && _data != nullptr)
        makeUnreadable(protectedStart(), protectedLength());
}

void SecureByteArray::incrementWriteAccess()
{
    std::lock_guard<std::mutex> locker(_mutex);
    // Readers do not matter here, since writable pages stay readable for them; a second writer
    // just adds to the count.
    if (_writeCount == 0 && _data != nullptr) {
        makeReadWrite(protectedStart(), protectedLength());
        if (!_canariesPlaced)
            placeCanaries();
    }
    ++_writeCount;
}

void SecureByteArray::decrementWriteAccess()
{
    std::lock_guard<std::mutex> locker(_mutex);
    WEMBA_ASSERT(_writeCount > 0);
    --_writeCount;
    if (_writeCount == 0 && _data != nullptr) {
        // Readers still inside keep the pages readable. With one reader and one writer, the
        // writer's leaving makes them read-only and the reader's leaving makes them inaccessible.
        if (_readCount > 0)
            makeReadOnly(protectedStart(), protectedLength());
        else
            makeUnreadable(protectedStart(), protectedLength());
    }
}

bool SecureByteArray::operator==(const SecureByteArray& other) const
{
    // Equal sizes are the caller's duty: the comparison reads _size bytes from both buffers.
    WEMBA_ASSERT(_size == other._size);
    ReadAccess mine(*this);
    ReadAccess theirs(other);
    if (_size == 0)
        return true;
    return constantTimeEquals(_data, other._data, _size);
}

void SecureByteArray::swap(SecureByteArray& other)
{
    // A self-swap must leave here, as locking the same std::mutex twice is undefined.
    if (&other == this)
        return;
    // Both mutexes in address order, so two crossed swaps cannot deadlock.
    std::mutex& first = this < &other ? _mutex : other._mutex;
    std::mutex& second = this < &other ? other._mutex : _mutex;
    std::lock_guard<std::mutex> firstLocker(first);
    std::lock_guard<std::mutex> secondLocker(second);
    // The counts stay with the objects while the memory moves, so an access open across the swap
    // would later close the wrong pages. A held-open buffer has write count 1 and so cannot be
    // swapped.
    WEMBA_ASSERT(_readCount == 0);
    WEMBA_ASSERT(_writeCount == 0);
    WEMBA_ASSERT(other._readCount == 0);
    WEMBA_ASSERT(other._writeCount == 0);
    // The canaries travel with the memory they guard; otherwise the next check would compare
    // against the other buffer's words.
    std::swap(_headCanary, other._headCanary);
    std::swap(_tailCanary, other._tailCanary);
    std::swap(_data, other._data);
    std::swap(_size, other._size);
    std::swap(_canariesPlaced, other._canariesPlaced);
}

void SecureByteArray::prefetchRead() const
{
    // One hint per cache line: with 64-byte lines, 200 bytes are fetched at offsets 0, 64, 128 and
    // 192.
    for (uint64_t offset = 0; offset < _size; offset += cacheLine())
        __builtin_prefetch(_data + offset, 0);
}

void SecureByteArray::prefetchReadWrite() const
{
    for (uint64_t offset = 0; offset < _size; offset += cacheLine())
        __builtin_prefetch(_data + offset, 1);
}

uint32_t SecureByteArray::headCanary() const
{
    return readWord(_data - 4);
}

uint32_t SecureByteArray::tailCanary() const
{
    return readWord(_data + _size);
}

void SecureByteArray::checkCanaries() const
{
    if (_data == nullptr)
        return;
    // Read access never lowers the protection a caller holds.
    ReadAccess access(*this);
    // A changed head word points to a write before the data, a changed tail word to one past its
    // end.
    if (headCanary() != _headCanary)
        LOG_CRITICAL("Head canary test failed", headCanary(), _headCanary);
    if (tailCanary() != _tailCanary)
        LOG_CRITICAL("Tail canary test failed", tailCanary(), _tailCanary);
}

uint8_t* SecureByteArray::alloc(uint64_t size)
{
    const uint64_t pageSize = page();
    WEMBA_ASSERT(size % pageSize == 0);
    // Anonymous mappings start zero-filled, so fresh memory needs no clearing.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        const QString error = getPosixError(errno);
        LOG_ERROR("Could map memory, mmap returned {error}", error);
        return nullptr;
    }
    // MADV_DONTFORK leaves the mapping out of forked children. If the kernel refuses, the mapping
    // is still returned, and later calls skip the advice.
    if (tryDontFork.load(std::memory_order_relaxed)) {
        const int result = ::madvise(mapping, size, MADV_DONTFORK);
        if (result != 0) {
            const QString error = getPosixError(errno);
            LOG_ERROR("Could hide memory, madvise returned {error}", result, error);
            tryDontFork.store(false, std::memory_order_relaxed);
        }
    }
    // MADV_DONTDUMP keeps the pages out of core dumps, with the same handling of a refusal.
    if (tryDontDump.load(std::memory_order_relaxed)) {
        const int result = ::madvise(mapping, size, MADV_DONTDUMP);
        if (result != 0) {
            const QString error = getPosixError(errno);
            LOG_ERROR("Could hide memory, madvise returned {error}", result, error);
            tryDontDump.store(false, std::memory_order_relaxed);
        }
    }
    return static_cast<uint8_t*>(mapping);
}

void SecureByteArray::free(uint8_t* memory, uint64_t size)
{
    const int result = ::munmap(memory, size);
    if (result != 0) {
        const QString error = getPosixError(errno);
        LOG_ERROR("Could not unmap, munmap returned {error}", result, error);
    }
}

void SecureByteArray::lock(uint8_t* memory, uint64_t size)
{
    // exchange(true) runs only after a failed mlock and returns the former value, so one thread
    // alone reports it. The memory stays usable without the lock, though it may be swapped out.
    if (::mlock(memory, size) != 0 && !mlockFailureReported.exchange(true)) {
        const QString error = getPosixError(errno);
        LOG_ERROR("Could not lock memory, mlock returned {error}. Maybe increase RLIMIT_MEMLOCK?", error);
    }
}

void SecureByteArray::unlock(uint8_t*, uint64_t)
{
    // munmap releases the lock.
}

void SecureByteArray::makeUnreadable(uint8_t* memory, uint64_t size)
{
    // With PROT_NONE even a read raises SIGSEGV, so a stray pointer into a closed buffer fails at
    // once.
    protect(memory, size, PROT_NONE);
}

void SecureByteArray::makeReadOnly(uint8_t* memory, uint64_t size)
{
    protect(memory, size, PROT_READ);
}

void SecureByteArray::makeReadWrite(uint8_t* memory, uint64_t size)
{
    protect(memory, size, PROT_READ | PROT_WRITE);
}
