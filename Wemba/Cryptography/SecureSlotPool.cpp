#include "Wemba/Cryptography/SecureSlotPool.h"

#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Logging/Log.h"

#include <mutex>
#include <pthread.h>
#include <vector>

namespace {
// One size class: its free slots, the last released first, so that a hot
// slot is found again in the cache and the TLB.
struct SizeClass {
    std::mutex mutex;
    std::vector<uint8_t*> free;
    uint64_t owned = 0; // slots of all chunks, free or in use
};

struct Classes {
    const uint64_t page = SecureByteArray::getPageSize();
    const uint64_t largest = SecureByteArray::mappingSize(SecureByteArray::maxSize) / page - 2;
    std::vector<SizeClass> sizes{largest + 1};
};

void lockAll();
void unlockAll();
void forgetAllInChild();

Classes& classes()
{
    // Never destroyed: buffers of other static objects may be released after
    // this translation unit's statics are gone.
    static Classes* classes = [] {
        auto* created = new Classes;
        // The chunks are not inherited by a forked child, so its pool starts
        // empty; the class mutexes are held across the fork so that none is
        // copied in a locked state.
        ::pthread_atfork(lockAll, unlockAll, forgetAllInChild);
        return created;
    }();
    return *classes;
}

void lockAll()
{
    for (SizeClass& size : classes().sizes)
        size.mutex.lock();
}

void unlockAll()
{
    for (SizeClass& size : classes().sizes)
        size.mutex.unlock();
}

void forgetAllInChild()
{
    for (SizeClass& size : classes().sizes) {
        size.free.clear();
        size.owned = 0;
        size.mutex.unlock();
    }
}

// Maps one chunk and puts its slots on the free list; called under the class mutex.
bool grow(SizeClass& sizeClass, uint64_t dataPages)
{
    const uint64_t page = classes().page;
    const uint64_t slotCount = SecureSlotPool::slotsPerChunk(dataPages);
    const uint64_t stride = (dataPages + 1) * page;
    const uint64_t length = slotCount * stride + page;
    // Room for every slot the class will own, so that release never allocates.
    sizeClass.free.reserve(sizeClass.owned + slotCount);
    uint8_t* chunk = SecureByteArray::alloc(length);
    if (chunk == nullptr)
        return false;
    // Fresh anonymous pages are zero; locking faults them in while they are
    // still writable, and they stay resident once closed.
    for (uint64_t i = 0; i < slotCount; ++i)
        SecureByteArray::lock(chunk + page + i * stride, dataPages * page);
    SecureByteArray::makeUnreadable(chunk, length);
    sizeClass.owned += slotCount;
    for (uint64_t i = slotCount; i-- > 0;)
        sizeClass.free.push_back(chunk + page + i * stride);
    return true;
}
} // namespace

uint64_t SecureSlotPool::slotsPerChunk(uint64_t dataPages)
{
    // About 32 data pages per chunk, and never fewer than 4 slots.
    const uint64_t slotCount = 32 / dataPages;
    return slotCount < 4 ? 4 : slotCount;
}

uint8_t* SecureSlotPool::acquire(uint64_t dataPages)
{
    Classes& all = classes();
    WEMBA_ASSERT(dataPages >= 1 && dataPages <= all.largest);
    SizeClass& size = all.sizes[dataPages];
    std::lock_guard<std::mutex> locker(size.mutex);
    if (size.free.empty() && !grow(size, dataPages))
        return nullptr;
    uint8_t* slot = size.free.back();
    size.free.pop_back();
    return slot;
}

void SecureSlotPool::release(uint8_t* slot, uint64_t dataPages)
{
    SizeClass& size = classes().sizes[dataPages];
    std::lock_guard<std::mutex> locker(size.mutex);
    size.free.push_back(slot);
}
