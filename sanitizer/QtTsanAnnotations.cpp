// Tells ThreadSanitizer what Qt's synchronisation does. Debian's Qt is not
// built with the sanitizer, so it cannot see a QMutex being locked, a wait
// condition being woken, a future being finished or an event being posted;
// without this layer every access ordered only by those shows up as a race.
//
// The library is loaded with LD_PRELOAD into ThreadSanitizer runs only
// (scripts/test --tsan). It interposes the exported Qt functions that our
// code calls, forwards each to Qt, and reports the happens-before edge the
// call stands for through the sanitizer's annotation interface:
//   QMutex, QBasicMutex        acquire after lock, release before unlock
//   QReadWriteLock             readers acquire the writers' releases, a
//                              writer acquires both; readers do not order
//                              one another
//   QWaitCondition             wake releases, a return from wait acquires;
//                              the mutex is released and acquired again
//   QSemaphore                 release releases, acquire acquires (also
//                              inside Qt: a blocking queued call)
//   QThread                    the end of run() releases, wait() and a true
//                              isFinished() acquire
//   QFutureInterface           start, results, exception and finish release,
//                              the task's first cancellation check, waits and
//                              a true isFinished() acquire; the last
//                              reference (a typed future's results, or the
//                              shared state itself) acquires every earlier
//                              drop of that state and the finish
//   posted events              every postEvent (also from inside Qt),
//                              deleteLater, queued invokeMethod, single-shot
//                              timers and signal emission release; delivery
//                              acquires (per event, per receiver and per
//                              sender of a queued signal); Qt's own list of
//                              posted events is not checked
//   connected slot objects     each call releases when it returns, the
//                              functor's destruction acquires
//   the meta-type registry     registering a type is not recorded
// Calls Qt makes inside its own library are bound directly and never reach
// an interposed symbol; the entry points above are the ones our code goes
// through. A few of Qt's own calls matter all the same, so the layer
// redirects the first instructions of these functions inside Qt to its
// wrappers, which every caller then reaches (see hookQt):
//   QCoreApplication::postEvent  Qt posts from inside itself (queued signals,
//                              invokeMethod by name, future watchers)
//   removePostedEvents         discarding a receiver's pending events
//                              acquires every post to it
//   QSemaphore                 Qt waits on semaphores of its own (blocking
//                              queued calls)
//   QWaitCondition with QMutex Qt waits on conditions of its own (a future's
//                              waitForFinished, the thread pool); for the
//                              conditions Qt makes and destroys itself,
//                              making orders before use and use before
//                              destruction
//   a future's exception store storing releases, reading acquires
//   QArrayData::deallocate     freeing shared array data acquires on its
//                              reference count (Qt drops references inside
//                              itself with atomics the sanitizer cannot see);
//                              QByteArray::append, QByteArray's detaching
//                              copy, and QString::append of a QStringRef,
//                              release on the count of the array they read
//   a queued call's event, a   their destruction acquires what posting the
//   connection                 event, and the sender's emissions and queued
//                              posts, released; the event's destruction
//                              releases on the count of each array argument
//                              (a request body Qt's network thread wrote to
//                              its socket during the call) for its free
//   a sender's connection      adding a connection acquires and releases on
//   lists                      the sender; freeing its orphaned connections
//                              and outgrown vectors acquires that
//   the pool's run queue and   memory Qt fills and frees behind locks of its
//   QListData::append and      own; Qt's accesses there are not recorded
//   detach_grow from Qt
//   the pool thread's memmove, the queue's moving and freeing inside Qt's
//   free and delete, and the   thread-pool code, through Qt's relocation
//   pool's QListData::remove   slots, and the pool's removals from its lists
//   and erase                  of threads; Qt's accesses there are not recorded
//   QListData::append from us  an append in place acquires on the list's
//                              reference count, which the other holders
//                              released as they dropped it
//   QtNetwork's new[], delete[] a copy into or out of an array QtNetwork
//   and memcpy                 made releases on it, and its delete[] acquires
//                              that (a small reply's body, which Qt's network
//                              thread and the reply's thread share and
//                              either frees), through QtNetwork's relocation
//                              slots
//   URLs                       dropping a copy releases on the shared data,
//                              the last drop acquires every earlier one (a
//                              request's URL Qt's network thread read)
//   Qt Core's new[] and        making an array releases on it, and freeing
//   delete[]                   it acquires that (a connection's argument
//                              types, made by an emission, freed with the
//                              connection elsewhere), through Qt Core's
//                              relocation slots
//   QHashData's and            making or freeing a node and rehashing, from
//   QMapDataBase's nodes       our code, acquire on the container's count,
//                              which the other holders released as they
//                              dropped it (a set copied under a lock, read
//                              and dropped on one thread, then changed in
//                              place on another)
//
// Only sync addresses derived from the objects are used (for QtNetwork's
// arrays, an address handed to each while it lives; for a signal's sender,
// one in static memory picked by the sender's address), and the layer takes
// no lock of its own, so it adds no ordering between unrelated objects (but
// for two senders whose addresses pick the same, about one pair in a
// million), and a race on plain memory beside any of these calls is still
// reported.
#include <QCoreApplication>
#include <QEvent>
#include <QFutureInterfaceBase>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
void __tsan_acquire(void* address) __attribute__((weak));
void __tsan_release(void* address) __attribute__((weak));
void __tsan_ignore_thread_begin() __attribute__((weak));
void __tsan_ignore_thread_end() __attribute__((weak));
}

namespace {

bool active()
{
    return &__tsan_acquire != nullptr && &__tsan_release != nullptr;
}

// Distinct sync addresses inside one object, so that the edges of one kind
// do not mix with another's (offset 0 is the object itself: for a mutex, the
// one its inline fast path synchronises on).
inline void* key(const void* object, int offset)
{
    return const_cast<char*>(static_cast<const char*>(object)) + offset;
}

// A sender's emissions are ordered on a sync address of its own in static
// memory, not inside the sender: the edge is acquired where the sender may
// be gone (a queued call delivered, or a connection freed, after its sender
// was deleted), and the sanitizer keeps a sync address's state with the heap
// block that holds it, which another thread may be freeing at that moment
// (the sanitizer crashed so, in its clock, under load). Senders share an
// address only when their addresses hash alike, one pair in about a million.
constexpr size_t senderSyncCount = size_t(1) << 20;
char senderSyncs[senderSyncCount];

inline const void* senderSync(const QObject* sender)
{
    if (!sender)
        return nullptr;
    const uint64_t mixed = (uint64_t(reinterpret_cast<uintptr_t>(sender)) >> 4) * 0x9E3779B97F4A7C15ull;
    return senderSyncs + (mixed >> (64 - 20));
}

inline void acquire(const void* object, int offset = 0)
{
    if (active() && object)
        __tsan_acquire(key(object, offset));
}

inline void release(const void* object, int offset = 0)
{
    if (active() && object)
        __tsan_release(key(object, offset));
}

// The layer's tests show that an edge is needed by leaving it out:
// PYLVAN_TSAN_LEAVE_OUT names the edges (by the names given where they are
// made) that the layer then does not report. Read once, before any thread.
const char* leaveOut = nullptr;

bool leftOut(const char* edge)
{
    return leaveOut && strstr(leaveOut, edge) != nullptr;
}

const char* const queuedArraysEdgeName = "queuedArrays";
const char* const queuedPostEdgeName = "queuedPostSender";
const char* const detachEdgeName = "detachCopy";
const char* const stringRefAppendEdgeName = "stringRefAppend";

template <typename Function>
Function next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        fprintf(stderr, "QtTsanAnnotations: %s not found\n", name);
        abort();
    }
    return reinterpret_cast<Function>(found);
}

// Resolved on first use without a static guard: the sanitizer sees a guard
// as a lock, and one shared by every thread's first call of a function would
// order those threads. Resolving twice is harmless.
#define REAL(type, name)                                        \
    using RealFunction = type;                                  \
    static std::atomic<RealFunction> resolved{nullptr};         \
    RealFunction real = resolved.load(std::memory_order_relaxed); \
    if (!real) {                                                \
        real = next<RealFunction>(name);                        \
        resolved.store(real, std::memory_order_relaxed);        \
    }

// Offsets within objects; each names one kind of edge.
enum Offset {
    writerEdge = 0,  // QReadWriteLock: released by writers (the object itself)
    readerEdge = 1,  // QReadWriteLock: released by readers
    receiverEdge = 1, // QObject: events posted to it
    connectionsEdge = 1, // QObjectPrivate: a connection was added to its lists
    threadEndEdge = 3, // QThread: the end of run()
    postedToThreadEdge = 4, // QThread: events posted to any receiver in it
    conditionUsedEdge = 1,  // QWaitCondition: a wake or a wait returned
    conditionMadeEdge = 2,  // QWaitCondition: Qt made it
    futureStartEdge = 1, // QFutureInterface's mutex: the task was started
    futureDoneEdge = 2,  // QFutureInterface's mutex: results, exception, finish
    futureDropEdge = 3,  // QFutureInterface's mutex: a reference was dropped
    coreArrayEdge = 0,   // an array Qt Core made with new[]: it was made
    urlDropEdge = 1,     // a URL's shared data: a reference was dropped
};

// The read-write locks this thread holds, newest last, and whether for writing.
thread_local std::vector<std::pair<const void*, bool>> heldLocks;

void lockedForRead(const void* lock)
{
    acquire(lock, writerEdge);
    heldLocks.emplace_back(lock, false);
}

void lockedForWrite(const void* lock)
{
    acquire(lock, writerEdge);
    acquire(lock, readerEdge);
    heldLocks.emplace_back(lock, true);
}

// Releases as the holder releases; returns whether it held the lock for writing.
bool unlocking(const void* lock)
{
    for (auto it = heldLocks.rbegin(); it != heldLocks.rend(); ++it) {
        if (it->first == lock) {
            const bool write = it->second;
            heldLocks.erase(std::next(it).base());
            release(lock, write ? writerEdge : readerEdge);
            return write;
        }
    }
    // Locked before this layer saw it (or on another thread): both edges.
    release(lock, writerEdge);
    release(lock, readerEdge);
    return true;
}

// The sync base of a future: its shared state's mutex, the same for every copy.
const void* futureKey(const QFutureInterfaceBase* future)
{
    using Mutex = QMutex* (*)(const QFutureInterfaceBase*);
    REAL(Mutex, "_ZNK20QFutureInterfaceBase5mutexEv");
    return real(future);
}

// The sender of a queued signal's event: QAbstractMetaCallEvent keeps it
// right behind QEvent (Qt 5.15 layout).
const QObject* queuedSender(const QEvent* event)
{
    static_assert(sizeof(QEvent) == 24, "QEvent layout of Qt 5.15");
    const QObject* sender;
    memcpy(&sender, reinterpret_cast<const char*>(event) + sizeof(QEvent), sizeof(sender));
    return sender;
}

// Carries the poster's reference to the slot object of a queued functor call
// to the receiver's thread (see qmoInvokeMethodImpl). Posted right behind the
// call's own event, it is consumed unseen when delivered, and dropping it
// drops the reference: on the receiver's thread after the call ran, or
// wherever Qt discards the receiver's pending events.
class SlotReferenceEvent : public QEvent {
public:
    // The event itself is made on the poster's thread and may be deleted
    // wherever Qt discards it, also on paths that deliver nothing: its own
    // edge orders its making before its deletion.
    explicit SlotReferenceEvent(QtPrivate::QSlotObjectBase* slot) : QEvent(kind()), _slot(slot) { release(this); }
    ~SlotReferenceEvent() override
    {
        acquire(this);
        _slot->destroyIfLastRef();
    }

    // Registered on first use without a static guard (a lock the sanitizer
    // sees); of two threads registering at once, the first to store wins.
    static QEvent::Type kind()
    {
        static std::atomic<int> registered{0};
        int type = registered.load(std::memory_order_acquire);
        if (type == 0) {
            int expected = 0;
            type = QEvent::registerEventType();
            if (!registered.compare_exchange_strong(expected, type, std::memory_order_acq_rel))
                type = expected;
        }
        return static_cast<QEvent::Type>(type);
    }

private:
    QtPrivate::QSlotObjectBase* _slot;
};

bool onEvent(void** data)
{
    const QObject* receiver = static_cast<const QObject*>(data[0]);
    const QEvent* event = static_cast<const QEvent*>(data[1]);
    if (event->type() == SlotReferenceEvent::kind())
        return true;
    acquire(event);
    acquire(receiver, receiverEdge);
    if (event->type() == QEvent::MetaCall)
        acquire(senderSync(queuedSender(event)));
    return false;
}

// --- redirecting a function inside Qt ----------------------------------------------
// Replaces the first instructions of a function with a 5-byte relative jump
// to a stub near the library, which jumps on to the wrapper; the moved
// instructions, followed by a jump back, are the way to call the original.
// Only instructions that do not depend on where they run are moved (pushes
// and moves between registers, the forms a function starts with); a function
// that starts otherwise is left alone, with a line on standard error.

constexpr size_t nearJumpSize = 5;  // jmp rel32
constexpr size_t farJumpSize = 14;  // jmp *0(%rip), then the 8-byte target

bool ripAddress(const uint8_t* code, int* reg, uintptr_t* address);

// The length of a movable instruction at code, or 0.
size_t movableInstructionLength(const uint8_t* code)
{
    const uint8_t* p = code;
    bool wide = false;
    if ((p[0] & 0xf0) == 0x40) { // REX prefix
        wide = (p[0] & 0x08) != 0;
        ++p;
    }
    const size_t prefix = static_cast<size_t>(p - code);
    if (p[0] >= 0x50 && p[0] <= 0x57 && !wide)
        return prefix + 1; // push
    if (p[0] >= 0xb8 && p[0] <= 0xbf && wide)
        return prefix + 9; // movabs of a constant into a register
    if ((p[0] == 0x89 || p[0] == 0x8b) && (p[1] & 0xc0) == 0xc0)
        return prefix + 2; // mov between registers
    if ((p[0] == 0x89 || p[0] == 0x8b) && (p[1] & 0xc0) == 0 && (p[1] & 7) != 4 && (p[1] & 7) != 5)
        return prefix + 2; // mov to or from the address in a register
    if (p[0] == 0x85 && (p[1] & 0xc0) == 0xc0)
        return prefix + 2; // test between registers
    if (p[0] == 0x0f && (p[1] == 0xb6 || p[1] == 0xb7) && (p[2] & 0xc0) == 0x40 && (p[2] & 7) != 4)
        return prefix + 4; // movzx from a register plus an 8-bit offset
    if (ripAddress(code, nullptr, nullptr))
        return 7; // lea disp32(%rip), %reg (moved as movabs)
    return 0;
}

// For lea disp32(%rip), %reg: true, with the register and the address.
bool ripAddress(const uint8_t* code, int* reg, uintptr_t* address)
{
    if ((code[0] & 0xfa) != 0x48 || code[1] != 0x8d || (code[2] & 0xc7) != 0x05)
        return false;
    int32_t displacement;
    memcpy(&displacement, code + 3, sizeof displacement);
    if (reg)
        *reg = ((code[0] & 0x04) ? 8 : 0) + ((code[2] >> 3) & 7);
    if (address)
        *address = reinterpret_cast<uintptr_t>(code) + 7 + displacement;
    return true;
}

// Copies the moved instructions to where they run; an address relative to
// the instruction becomes an absolute one (movabs). Returns the bytes written.
size_t writeMoved(uint8_t* to, const uint8_t* code, size_t moved)
{
    size_t written = 0;
    for (size_t at = 0; at < moved;) {
        int reg;
        uintptr_t address;
        if (ripAddress(code + at, &reg, &address)) {
            to[written++] = reg >= 8 ? 0x49 : 0x48;
            to[written++] = static_cast<uint8_t>(0xb8 + (reg & 7));
            memcpy(to + written, &address, sizeof address);
            written += sizeof address;
            at += 7;
        } else {
            const size_t length = movableInstructionLength(code + at);
            memcpy(to + written, code + at, length);
            written += length;
            at += length;
        }
    }
    return written;
}

void writeFarJump(uint8_t* at, const void* target)
{
    const uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0};
    memcpy(at, jump, sizeof jump);
    memcpy(at + sizeof jump, &target, sizeof target);
}

// Stubs and moved instructions, in one page within reach of a rel32 jump
// from the library; filled at start-up, before any thread runs.
struct StubPage {
    uint8_t* start = nullptr;
    size_t used = 0;
    size_t size = 0;
};

bool withinReach(const void* from, const void* to)
{
    const intptr_t distance = reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from);
    return distance > INT32_MIN / 2 && distance < INT32_MAX / 2;
}

StubPage stubs;

// Maps the stub page within reach of the code, once; false when none could be.
bool mapStubsNear(const void* code)
{
    if (stubs.start)
        return true;
    const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t megabyte = uintptr_t(1) << 20;
    const uintptr_t base = reinterpret_cast<uintptr_t>(code) & ~(megabyte - 1);
    for (uintptr_t step = 1; step < 1024 && step * megabyte < base && !stubs.start; ++step) {
        void* hint = reinterpret_cast<void*>(base - step * megabyte);
        void* mapped = mmap(hint, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            break;
        if (withinReach(code, mapped))
            stubs.start = static_cast<uint8_t*>(mapped);
        else
            munmap(mapped, size);
    }
    stubs.size = stubs.start ? size : 0;
    return stubs.start != nullptr;
}

// Sends every call of the function to wrapper; returns what calls the
// original, or null when the function was left alone.
void* redirect(const char* symbol, const void* wrapper)
{
    auto* code = static_cast<uint8_t*>(dlsym(RTLD_NEXT, symbol));
    if (!code) {
        fprintf(stderr, "QtTsanAnnotations: %s not found, not redirected\n", symbol);
        return nullptr;
    }
    size_t moved = 0;
    while (moved < nearJumpSize) {
        const size_t length = movableInstructionLength(code + moved);
        if (length == 0) {
            fprintf(stderr, "QtTsanAnnotations: %s starts with an unexpected instruction, not redirected\n", symbol);
            return nullptr;
        }
        moved += length;
    }
    // Each moved instruction grows by at most 3 bytes (lea to movabs).
    const size_t needed = farJumpSize + 2 * moved + farJumpSize;
    if (!mapStubsNear(code) || stubs.used + needed > stubs.size || !withinReach(code, stubs.start + stubs.size)) {
        fprintf(stderr, "QtTsanAnnotations: no room near %s, not redirected\n", symbol);
        return nullptr;
    }
    uint8_t* stub = stubs.start + stubs.used;
    uint8_t* original = stub + farJumpSize;
    writeFarJump(stub, wrapper);
    writeFarJump(original + writeMoved(original, code, moved), code + moved);

    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* first = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(code) & ~(pageSize - 1));
    const size_t span = static_cast<size_t>(code + nearJumpSize - first);
    if (mprotect(first, span, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        fprintf(stderr, "QtTsanAnnotations: cannot write to redirect %s\n", symbol);
        return nullptr;
    }
    stubs.used += needed;
    const int32_t offset = static_cast<int32_t>(stub - (code + nearJumpSize));
    code[0] = 0xe9;
    memcpy(code + 1, &offset, sizeof offset);
    mprotect(first, span, PROT_READ | PROT_EXEC);
    return original;
}

using PostEvent = void (*)(QObject*, QEvent*, int);
PostEvent originalPostEvent = nullptr;

// Every post, from our code or from inside Qt. What the poster did before,
// the event's construction included, happens before its delivery. Qt keeps a
// thread's posted events in one list behind that list's mutex, which Qt locks
// inside itself where the sanitizer cannot see it; the poster's own accesses
// to that list (it grows it with realloc and memcpy) are therefore not
// recorded. Nothing of ours runs inside, except the destructor of an event Qt
// drops instead of queueing (its receiver is going, or it was compressed).
//
// Posting a queued signal's event also releases on its sender, as the
// emission does when it returns: the emission worked out the connection's
// argument types just before, and the receiver's thread may free them with
// the connection (its receiver destroyed) before the emission returns, or
// when the emission ran inside Qt where no wrapper sees it return.
void postEventWrapper(QObject* receiver, QEvent* event, int priority)
{
    release(event);
    release(receiver, receiverEdge);
    if (event && event->type() == QEvent::MetaCall && !leftOut(queuedPostEdgeName))
        release(senderSync(queuedSender(event)));
    if (receiver)
        release(receiver->thread(), postedToThreadEdge);
    __tsan_ignore_thread_begin();
    originalPostEvent(receiver, event, priority);
    __tsan_ignore_thread_end();
}

// Pending events are discarded, and freed, when their receiver goes (or all
// of a thread's, without a receiver), under the same lock of Qt's that
// posting takes: every earlier post to that receiver (or to any receiver in
// that thread) happens before.
using RemovePostedEvents = void (*)(QObject*, int);
RemovePostedEvents originalRemovePostedEvents = nullptr;

void removePostedEventsWrapper(QObject* receiver, int type)
{
    if (receiver)
        acquire(receiver, receiverEdge);
    else
        acquire(QThread::currentThread(), postedToThreadEdge);
    originalRemovePostedEvents(receiver, type);
}

// QSemaphore: release releases, a successful acquire acquires.
using SemaphoreAcquire = void (*)(void*, int);
using SemaphoreTryAcquire = bool (*)(void*, int);
using SemaphoreTryAcquireTimed = bool (*)(void*, int, int);
using SemaphoreRelease = void (*)(void*, int);
SemaphoreAcquire originalSemaphoreAcquire = nullptr;
SemaphoreTryAcquire originalSemaphoreTryAcquire = nullptr;
SemaphoreTryAcquireTimed originalSemaphoreTryAcquireTimed = nullptr;
SemaphoreRelease originalSemaphoreRelease = nullptr;

void semaphoreAcquireWrapper(void* self, int n)
{
    originalSemaphoreAcquire(self, n);
    acquire(self);
}

bool semaphoreTryAcquireWrapper(void* self, int n)
{
    const bool acquired = originalSemaphoreTryAcquire(self, n);
    if (acquired)
        acquire(self);
    return acquired;
}

bool semaphoreTryAcquireTimedWrapper(void* self, int n, int timeout)
{
    const bool acquired = originalSemaphoreTryAcquireTimed(self, n, timeout);
    if (acquired)
        acquire(self);
    return acquired;
}

void semaphoreReleaseWrapper(void* self, int n)
{
    release(self);
    originalSemaphoreRelease(self, n);
}

// The executable code of Qt Core, to tell Qt's own calls from ours.
uintptr_t qtCodeStart = 0;
uintptr_t qtCodeEnd = 0;

void findQtCode()
{
    Dl_info info{};
    void* qtFunction = dlsym(RTLD_NEXT, "_ZN16QCoreApplication4execEv");
    if (!qtFunction || !dladdr(qtFunction, &info) || !info.dli_fbase)
        return;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* base) {
            if (reinterpret_cast<void*>(object->dlpi_addr) != base)
                return 0;
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = object->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
                    qtCodeStart = object->dlpi_addr + header.p_vaddr;
                    qtCodeEnd = qtCodeStart + header.p_memsz;
                }
            }
            return 1;
        },
        info.dli_fbase);
}

bool calledFromQt(const void* returnAddress)
{
    const auto address = reinterpret_cast<uintptr_t>(returnAddress);
    return address >= qtCodeStart && address < qtCodeEnd;
}

// QListData::append: a list Qt keeps for itself and fills behind a lock of
// its own, the thread pool's list of idle threads above all, which every pool
// thread appends to when it goes idle. Appends from inside Qt are not
// recorded; our code's appends (QList's inline functions) are.
//
// Our appends change the list in place once QList's inline code has read its
// reference count as 1 (a relaxed load the sanitizer cannot take as an
// acquire). Qt relies on that reading: every other holder has dropped its
// reference, with an atomic decrement that releases on the count, so the
// list is ours. The append acquires on the count (the first word of the
// list's data) for that, and nothing else: a holder that still reads the
// list, or a second writer, is reported as before.
using ListAppend = void** (*)(void*, int);
ListAppend originalListAppend = nullptr;

void** listAppendWrapper(void* self, int count)
{
    if (!calledFromQt(__builtin_return_address(0))) {
        void* data;
        memcpy(&data, self, sizeof data);
        acquire(data);
        return originalListAppend(self, count);
    }
    __tsan_ignore_thread_begin();
    void** slot = originalListAppend(self, count);
    __tsan_ignore_thread_end();
    return slot;
}

// QListData::detach_grow: the first append to a list Qt emptied makes new
// data; inside Qt, the thread pool's list of expired threads, which pool
// threads fill behind the pool's lock and the pool frees when it resets on
// destruction. Not recorded when Qt calls it; ours is.
using ListDetachGrow = void* (*)(void*, int*, int);
ListDetachGrow originalListDetachGrow = nullptr;

void* listDetachGrowWrapper(void* self, int* index, int count)
{
    if (!calledFromQt(__builtin_return_address(0)))
        return originalListDetachGrow(self, index, count);
    __tsan_ignore_thread_begin();
    void* old = originalListDetachGrow(self, index, count);
    __tsan_ignore_thread_end();
    return old;
}

// Qt's shared arrays (QByteArray, QString, QVector) start with their atomic
// reference count. Our code drops references with atomics the sanitizer sees
// (the inline destructors); Qt's own functions (operator=, reallocation) drop
// them with atomics it does not see. Freeing the array acquires every drop
// made on its count, as the last decrement does.
using Deallocate = void (*)(void*, size_t, size_t);
Deallocate originalDeallocate = nullptr;

void deallocateWrapper(void* data, size_t objectSize, size_t alignment)
{
    acquire(data);
    originalDeallocate(data, objectSize, alignment);
}

// A queued call's event: Qt makes it, with copies of the arguments, on the
// emitting thread and posts it; the receiver's thread destroys it after the
// call, or any thread destroys it undelivered when the receiver goes (a
// network reply deleted while Qt's network thread still reports to it).
// Posting released on the event; destroying it acquires that, whether or not
// it was delivered.
//
// The event's array arguments (QByteArray, QString) share their data with
// the emitter's arrays, and the receiver reads that data during the call:
// Qt's network thread writes a request body handed over by the reply's
// thread (haveUploadData) to its socket straight from the array, and the
// reply's thread reads a body Qt's network thread hands back. Whichever
// holder drops the last reference frees the data, and the receiver's drops
// (the event's copies, its own copies such as the upload device's current
// chunk) are atomics inside Qt the sanitizer does not see: on the network
// thread when it is done with the body, or on the reply's thread in the
// emitting function right after the emission. Destroying the event releases
// on the count of each array argument before Qt drops the event's copies,
// so that everything the receiving call did with the data happens before
// its free (which acquires on the count, see deallocateWrapper). Accesses to
// the data after the event is gone are not ordered by this.
using StaticMetaCall = void (*)(QObject*, QMetaObject::Call, int, void**);
using EventDestructor = void (*)(QEvent*);
EventDestructor originalMetaCallEventDestroy = nullptr;

// QMetaCallEvent's arguments (Qt 5.15 layout, checked once on an event
// made by Qt's own constructor): the argument pointers at 0x30, their count
// at 0x40, the types right behind the pointers, and room for three
// arguments inside the event at 0x48.
constexpr size_t metaCallArgsOffset = 0x30;
constexpr size_t metaCallCountOffset = 0x40;
constexpr size_t metaCallInlineArgsOffset = 0x48;
constexpr size_t metaCallEventSize = 0x70;
bool metaCallLayoutHolds = false;

void checkMetaCallLayout()
{
    using MakeEvent = void (*)(void*, ushort, ushort, StaticMetaCall, const QObject*, int, int);
    auto* make = reinterpret_cast<MakeEvent>(
        dlsym(RTLD_NEXT, "_ZN14QMetaCallEventC1EttPFvP7QObjectN11QMetaObject4CallEiPPvEPKS0_ii"));
    auto* destroy = reinterpret_cast<EventDestructor>(dlsym(RTLD_NEXT, "_ZN14QMetaCallEventD1Ev"));
    if (!make || !destroy)
        return;
    alignas(16) unsigned char storage[2 * metaCallEventSize] = {};
    make(storage, 0, 0, nullptr, nullptr, 0, 2);
    void* args;
    int count;
    memcpy(&args, storage + metaCallArgsOffset, sizeof args);
    memcpy(&count, storage + metaCallCountOffset, sizeof count);
    metaCallLayoutHolds = count == 2 && args == storage + metaCallInlineArgsOffset;
    destroy(reinterpret_cast<QEvent*>(storage));
    if (!metaCallLayoutHolds)
        fprintf(stderr, "QtTsanAnnotations: unexpected queued-call event layout, its array arguments are not ordered\n");
}

void releaseArrayArguments(const QEvent* event)
{
    if (!metaCallLayoutHolds || leftOut(queuedArraysEdgeName))
        return;
    const char* base = reinterpret_cast<const char*>(event);
    void** args;
    int count;
    memcpy(&args, base + metaCallArgsOffset, sizeof args);
    memcpy(&count, base + metaCallCountOffset, sizeof count);
    if (!args || count <= 1)
        return;
    const int* types = reinterpret_cast<const int*>(args + count);
    for (int i = 1; i < count; ++i) {
        if (!args[i] || (types[i] != QMetaType::QByteArray && types[i] != QMetaType::QString))
            continue;
        const void* data;
        memcpy(&data, args[i], sizeof data); // the array's d pointer: its count comes first
        release(data);
    }
}

void metaCallEventDestroyWrapper(QEvent* event)
{
    acquire(event);
    releaseArrayArguments(event);
    originalMetaCallEventDestroy(event);
}

// A connection dies with its last reference, on whichever thread drops it,
// freeing the argument types a queued emission worked out for it (lazily, on
// the emitting thread, inside the emission). Emissions release on their
// sender when they return, and so does posting the queued call of one;
// destroying the connection acquires that on its sender's sync address (Qt
// 5.15 layout: the sender follows four pointers; the sender may be gone). Qt
// frees a connection only once no emission uses it any more. Qt Core's array
// edge orders the same types where no wrapper sees the emission return.
using ConnectionDestructor = void (*)(void*);
ConnectionDestructor originalConnectionDestroy = nullptr;
constexpr size_t connectionSenderOffset = 4 * sizeof(void*);

void connectionDestroyWrapper(void* connection)
{
    const QObject* sender;
    memcpy(&sender, static_cast<const char*>(connection) + connectionSenderOffset, sizeof sender);
    acquire(senderSync(sender));
    originalConnectionDestroy(connection);
}

// A sender's connections: Qt adds a connection to the sender's lists, and
// takes one out or outgrows the vector of lists (the old one is orphaned),
// under the sender's signal-slot lock; the orphans are freed later, under the
// same lock, by whichever thread next emits, disconnects or cleans up that
// sender (Qt's bearer thread, for a configuration manager the main thread
// connected). Neither lock nor the copy into a grown vector, nor the free,
// is visible: adding a connection acquires and then releases on the sender's
// private object, and cleaning up its orphans acquires that before any of
// them is freed. The edge is per sender.
using AddConnection = void (*)(void*, int, void*);
using CleanOrphanedConnections = void (*)(void*, QObject*, int);
AddConnection originalAddConnection = nullptr;
CleanOrphanedConnections originalCleanOrphanedConnections = nullptr;

struct ObjectPrivateOf : QObject {
    static const void* of(const QObject* object) { return static_cast<const ObjectPrivateOf*>(object)->d_ptr.data(); }
};

void addConnectionWrapper(void* senderPrivate, int signal, void* connection)
{
    acquire(senderPrivate, connectionsEdge); // growing the vector copies the old one
    originalAddConnection(senderPrivate, signal, connection);
    release(senderPrivate, connectionsEdge);
}

void cleanOrphanedConnectionsWrapper(void* connectionData, QObject* sender, int lockPolicy)
{
    acquire(ObjectPrivateOf::of(sender), connectionsEdge);
    originalCleanOrphanedConnections(connectionData, sender, lockPolicy);
}

// Appending one array to another reads the appended array's data; inside
// Qt (a network thread gathering the chunks of a body) the reader then drops
// its reference unseen, and the last holder, elsewhere, frees the data.
// Appending releases on the appended array's count when done, for the free
// above to acquire.
using ByteArrayAppend = void* (*)(void*, const void*);
ByteArrayAppend originalByteArrayAppend = nullptr;

void* byteArrayAppendWrapper(void* self, const void* other)
{
    const void* data;
    memcpy(&data, other, sizeof data);
    void* result = originalByteArrayAppend(self, other);
    release(data);
    return result;
}

// Detaching a shared byte array (reallocData) copies its data and drops this
// holder's reference inside Qt, and another holder on another thread may then
// free it: the copy releases on the count when done. The layer holds a
// reference of its own across the call, so that the release comes before any
// free (and frees the data itself if it holds the last one).
using ByteArrayRealloc = void (*)(void*, unsigned, int);
ByteArrayRealloc originalByteArrayRealloc = nullptr;

void byteArrayReallocWrapper(void* self, unsigned capacity, int options)
{
    void* data;
    memcpy(&data, self, sizeof data);
    auto* count = static_cast<std::atomic<int>*>(data);
    bool held = false;
    // 0 and -1 mark arrays that are never shared or never freed.
    for (int seen = count->load(std::memory_order_relaxed); seen > 1 && !held;)
        held = count->compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel);
    originalByteArrayRealloc(self, capacity, options);
    if (!held)
        return;
    if (!leftOut(detachEdgeName))
        release(data);
    if (count->fetch_sub(1, std::memory_order_acq_rel) == 1)
        deallocateWrapper(data, 1, alignof(QArrayData));
}

// The same for a string appended through a QStringRef (Qt's network thread
// copying parts of a request's URL and headers): the referenced string's
// data is read, and its count released when done.
using StringRefAppend = void* (*)(void*, const void*);
StringRefAppend originalStringRefAppend = nullptr;

void* stringRefAppendWrapper(void* self, const void* reference)
{
    const void* string;
    memcpy(&string, reference, sizeof string);
    const void* data = nullptr;
    if (string)
        memcpy(&data, string, sizeof data);
    void* result = originalStringRefAppend(self, reference);
    if (data && !leftOut(stringRefAppendEdgeName))
        release(data);
    return result;
}

// The thread pool's run queue: pages of tasks that start() fills and a pool
// thread empties and frees, all under the pool's own lock. The filling is
// not recorded.
using EnqueueTask = void (*)(void*, void*, int);
EnqueueTask originalEnqueueTask = nullptr;

void enqueueTaskWrapper(void* pool, void* task, int priority)
{
    __tsan_ignore_thread_begin();
    originalEnqueueTask(pool, task, priority);
    __tsan_ignore_thread_end();
}

// The other side of the run queue: a pool thread takes the next task under
// the pool's lock (inline, unseen), moves the queue's remaining pages down
// (memmove) and frees a page it emptied; the pool frees its lists on reset. Qt's thread-pool code calls both
// through its own relocation slots, which are pointed here: a call from that
// code is not recorded; every other call goes on to the sanitizer as before.
// The pool's code is the span of the functions Qt exports for QThreadPool and
// QThreadPoolPrivate, and on to the next exported function (the thread's run
// loop, the queue's vector functions and the waiting list's removeOne are
// local functions among and behind them). That code calls memmove, free and delete only on the
// queue, its pages, its lists and its own threads, never on memory of ours.
using MemMove = void* (*)(void*, const void*, size_t);
using Free = void (*)(void*);
Free originalFree = nullptr;
using Delete = void (*)(void*);
using DeleteSized = void (*)(void*, size_t);
MemMove originalMemMove = nullptr;
Delete originalDelete = nullptr;
DeleteSized originalDeleteSized = nullptr;
uintptr_t poolCodeStart = 0;
uintptr_t poolCodeEnd = 0;

bool calledFromPool(const void* returnAddress)
{
    const auto address = reinterpret_cast<uintptr_t>(returnAddress);
    return address >= poolCodeStart && address < poolCodeEnd;
}

void* poolMemMoveWrapper(void* to, const void* from, size_t size)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalMemMove(to, from, size);
    __tsan_ignore_thread_begin();
    void* result = originalMemMove(to, from, size);
    __tsan_ignore_thread_end();
    return result;
}

void poolFreeWrapper(void* object)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalFree(object);
    __tsan_ignore_thread_begin();
    originalFree(object);
    __tsan_ignore_thread_end();
}

// QListData::remove and erase: a pool thread takes itself out of the pool's
// list of waiting threads, behind the pool's lock. Not recorded when the
// pool's code calls them; our code's removals are.
using ListRemove = void (*)(void*, int);
using ListErase = void** (*)(void*, void**);
ListRemove originalListRemove = nullptr;
ListErase originalListErase = nullptr;

void listRemoveWrapper(void* self, int index)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalListRemove(self, index);
    __tsan_ignore_thread_begin();
    originalListRemove(self, index);
    __tsan_ignore_thread_end();
}

void** listEraseWrapper(void* self, void** at)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalListErase(self, at);
    __tsan_ignore_thread_begin();
    void** next = originalListErase(self, at);
    __tsan_ignore_thread_end();
    return next;
}

void poolDeleteWrapper(void* object)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalDelete(object);
    __tsan_ignore_thread_begin();
    originalDelete(object);
    __tsan_ignore_thread_end();
}

void poolDeleteSizedWrapper(void* object, size_t size)
{
    if (!calledFromPool(__builtin_return_address(0)))
        return originalDeleteSized(object, size);
    __tsan_ignore_thread_begin();
    originalDeleteSized(object, size);
    __tsan_ignore_thread_end();
}

bool poolSymbol(const char* name)
{
    return strncmp(name, "_ZN11QThreadPool", 16) == 0 || strncmp(name, "_ZNK11QThreadPool", 17) == 0
        || strncmp(name, "_ZN18QThreadPoolPrivate", 23) == 0 || strncmp(name, "_ZNK18QThreadPoolPrivate", 24) == 0;
}

// A loaded library's dynamic tables, as the relocation slots below need them.
struct LoadedLibrary {
    uintptr_t base = 0;
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* jumps = nullptr;
    size_t jumpCount = 0;
    uint32_t symbolCount = 0;
    uintptr_t readOnlyStart = 0;
    uintptr_t readOnlyEnd = 0;
};

// Reads the tables of a loaded library; false when one is missing.
bool readLibrary(const dl_phdr_info* object, LoadedLibrary& library)
{
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = object->dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(object->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            library.readOnlyStart = object->dlpi_addr + header.p_vaddr;
            library.readOnlyEnd = library.readOnlyStart + header.p_memsz;
        }
    }
    if (!dynamic)
        return false;
    const auto base = static_cast<uintptr_t>(object->dlpi_addr);
    library.base = base;
    const auto address = [base](ElfW(Addr) value) { return value < base ? value + base : value; };
    size_t jumpsSize = 0;
    const uint32_t* gnuHash = nullptr;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB: library.symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr)); break;
        case DT_STRTAB: library.names = reinterpret_cast<const char*>(address(entry->d_un.d_ptr)); break;
        case DT_JMPREL: library.jumps = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
        case DT_PLTRELSZ: jumpsSize = entry->d_un.d_val; break;
        case DT_GNU_HASH: gnuHash = reinterpret_cast<const uint32_t*>(address(entry->d_un.d_ptr)); break;
        default: break;
        }
    }
    if (!library.symbols || !library.names || !library.jumps || !gnuHash)
        return false;
    library.jumpCount = jumpsSize / sizeof(ElfW(Rela));
    // The number of dynamic symbols, from the GNU hash table's chains.
    const uint32_t bucketCount = gnuHash[0];
    const uint32_t symbolOffset = gnuHash[1];
    const uint32_t bloomSize = gnuHash[2];
    const auto* buckets = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + bloomSize);
    const uint32_t* chains = buckets + bucketCount;
    uint32_t symbolCount = symbolOffset;
    for (uint32_t b = 0; b < bucketCount; ++b)
        symbolCount = std::max(symbolCount, buckets[b] + 1);
    if (symbolCount > symbolOffset) {
        while ((chains[symbolCount - 1 - symbolOffset] & 1) == 0)
            ++symbolCount;
    }
    library.symbolCount = symbolCount;
    return true;
}

// A relocation slot to point at a wrapper, and where the wrapper finds the
// function the slot was bound to.
struct SlotHook {
    const char* name;
    void* wrapper;
    void** original;
};

// Points the library's relocation slots of the named functions at their
// wrappers; returns how many it pointed.
int pointSlots(const LoadedLibrary& library, const SlotHook* hooks, size_t hookCount)
{
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int pointed = 0;
    for (size_t i = 0; i < library.jumpCount; ++i) {
        const ElfW(Rela)& jump = library.jumps[i];
        const char* name = library.names + library.symbols[ELF64_R_SYM(jump.r_info)].st_name;
        const SlotHook* hook = std::find_if(hooks, hooks + hookCount,
                                            [name](const SlotHook& candidate) { return strcmp(name, candidate.name) == 0; });
        if (hook == hooks + hookCount)
            continue;
        *hook->original = dlsym(RTLD_DEFAULT, name);
        if (!*hook->original)
            continue;
        // A slot bound at load time lies in the segment made read-only after
        // relocation; a lazily bound one is writable.
        auto* slot = reinterpret_cast<void**>(library.base + jump.r_offset);
        const auto slotAddress = reinterpret_cast<uintptr_t>(slot);
        const bool readOnly = slotAddress >= library.readOnlyStart && slotAddress < library.readOnlyEnd;
        auto* page = reinterpret_cast<void*>(slotAddress & ~(pageSize - 1));
        if (readOnly && mprotect(page, pageSize, PROT_READ | PROT_WRITE) != 0)
            continue;
        *slot = hook->wrapper;
        ++pointed;
        if (readOnly)
            mprotect(page, pageSize, PROT_READ);
    }
    return pointed;
}

// Reads Qt Core's tables; false when Qt Core is not found or not read. The
// tables stay where the library is loaded.
bool readQtCore(LoadedLibrary& library)
{
    Dl_info info{};
    void* qtFunction = dlsym(RTLD_NEXT, "_ZN16QCoreApplication4execEv");
    if (!qtFunction || !dladdr(qtFunction, &info) || !info.dli_fbase)
        return false;
    struct Found {
        void* base;
        LoadedLibrary* library;
        bool read;
    } found{info.dli_fbase, &library, false};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
            auto* found = static_cast<Found*>(data);
            if (reinterpret_cast<void*>(object->dlpi_addr) != found->base)
                return 0;
            found->read = readLibrary(object, *found->library);
            return 1;
        },
        &found);
    return found.read;
}

// Points Qt Core's relocation slots of memmove and delete at the wrappers
// above, and finds the pool's code from Qt's exported symbols.
void hookPoolQueue()
{
    LoadedLibrary library;
    if (!readQtCore(library))
        return;
    for (uint32_t i = 0; i < library.symbolCount; ++i) {
        const ElfW(Sym)& symbol = library.symbols[i];
        if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC
            || !poolSymbol(library.names + symbol.st_name))
            continue;
        const uintptr_t start = library.base + symbol.st_value;
        if (poolCodeStart == 0 || start < poolCodeStart)
            poolCodeStart = start;
        poolCodeEnd = std::max<uintptr_t>(poolCodeEnd, start + symbol.st_size);
    }
    int hooked = 0;
    if (poolCodeStart != 0) {
        // The compiler put the pool's local functions (the pool thread's
        // destructor, the out-of-line QList<QThreadPoolThread*>::removeOne
        // by which a waiting thread takes itself out) right behind its last
        // exported one: the span runs on to the next exported function,
        // which belongs to the next source file of Qt's.
        uintptr_t nextExported = UINTPTR_MAX;
        for (uint32_t i = 0; i < library.symbolCount; ++i) {
            const ElfW(Sym)& symbol = library.symbols[i];
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC)
                continue;
            const uintptr_t start = library.base + symbol.st_value;
            if (start >= poolCodeEnd && start < nextExported)
                nextExported = start;
        }
        if (nextExported != UINTPTR_MAX)
            poolCodeEnd = nextExported;
        const SlotHook hooks[] = {
            {"memmove", reinterpret_cast<void*>(&poolMemMoveWrapper), reinterpret_cast<void**>(&originalMemMove)},
            {"free", reinterpret_cast<void*>(&poolFreeWrapper), reinterpret_cast<void**>(&originalFree)},
            {"_ZdlPv", reinterpret_cast<void*>(&poolDeleteWrapper), reinterpret_cast<void**>(&originalDelete)},
            {"_ZdlPvm", reinterpret_cast<void*>(&poolDeleteSizedWrapper), reinterpret_cast<void**>(&originalDeleteSized)},
        };
        hooked = pointSlots(library, hooks, sizeof hooks / sizeof hooks[0]);
    }
    if (hooked == 0)
        fprintf(stderr, "QtTsanAnnotations: the thread pool's memmove and delete not found, its run queue is checked\n");
}

// --- QtNetwork's download buffers ---------------------------------------------------
// Qt's network thread reads the body of a small reply (one whose length it
// knows, up to 128 KiB unless the request says otherwise) into an array of
// its own (new char[]) and shares it with the reply through a
// QSharedPointer<char>: the reply's thread copies the body out in readData
// (memcpy), and whichever side drops the last reference frees the array
// (delete[]), often the network thread, done with the request after the
// reply is gone. That reference count is an atomic inside Qt the sanitizer
// does not see. QtNetwork's own relocation slots of new[], delete[] and
// memcpy (which only QtNetwork's code calls through) are pointed at the
// wrappers below: each array QtNetwork makes with new[] is recorded while it
// lives, with an edge of its own; a QtNetwork memcpy into or out of a
// recorded array releases on that edge once done, and the array's delete[]
// acquires those releases. Only arrays
// that QtNetwork makes and frees itself are concerned; our code reads a
// reply's body through QIODevice, which copies it.
const char* const networkArraysEdgeName = "networkArrays";

using NewArray = void* (*)(size_t);
using DeleteArray = void (*)(void*);
using DeleteArraySized = void (*)(void*, size_t);
using MemCopy = void* (*)(void*, const void*, size_t);
NewArray originalNetworkNewArray = nullptr;
DeleteArray originalNetworkDeleteArray = nullptr;
DeleteArraySized originalNetworkDeleteArraySized = nullptr;
MemCopy originalNetworkMemCopy = nullptr;

// The arrays QtNetwork has made and not yet freed. A slot's start is 0 when
// free and 1 while it is being filled. The layer is not instrumented, so
// these atomics order nothing in the sanitizer's eyes.
struct NetworkArray {
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> size{0};
    std::atomic<const char*> edge{nullptr}; // where its copies release
    std::atomic<bool> copied{false};        // a copy released on it
};
// The edges' sync addresses: static memory, never freed, handed out in turn
// so that an array's edge is reused only after 65,536 later arrays. The
// arrays' own addresses would not do: the sanitizer keeps a sync address's
// state with the heap block that holds it, and runs of thousands of small
// replies crashed inside the sanitizer, or reported races Qt's own edges
// order, when the layer released and acquired on them.
constexpr size_t networkEdgeCount = 65536;
char networkEdges[networkEdgeCount];
std::atomic<size_t> networkEdgesHandedOut{0};
constexpr size_t networkArraySlots = 4096;
NetworkArray networkArrays[networkArraySlots];
std::atomic<size_t> networkArraysInUse{0}; // slots at and above it were never taken
std::atomic<size_t> networkArraysLive{0};
std::atomic<bool> networkArraysFull{false};

void recordNetworkArray(void* array, size_t size)
{
    if (!array)
        return;
    for (size_t i = 0; i < networkArraySlots; ++i) {
        uintptr_t empty = 0;
        if (!networkArrays[i].start.compare_exchange_strong(empty, 1, std::memory_order_acq_rel))
            continue;
        networkArrays[i].size.store(size, std::memory_order_relaxed);
        networkArrays[i].copied.store(false, std::memory_order_relaxed);
        networkArrays[i].edge.store(
            networkEdges + networkEdgesHandedOut.fetch_add(1, std::memory_order_relaxed) % networkEdgeCount,
            std::memory_order_relaxed);
        networkArrays[i].start.store(reinterpret_cast<uintptr_t>(array), std::memory_order_release);
        size_t inUse = networkArraysInUse.load(std::memory_order_relaxed);
        while (inUse < i + 1 && !networkArraysInUse.compare_exchange_weak(inUse, i + 1, std::memory_order_acq_rel)) {
        }
        networkArraysLive.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // Not recorded: what is done with it is then reported, not hidden.
    if (!networkArraysFull.exchange(true))
        fprintf(stderr, "QtTsanAnnotations: more than %zu of QtNetwork's arrays alive, the rest are not ordered\n",
                networkArraySlots);
}

// Releases on the recorded array that holds address, if any, and marks it
// copied.
void releaseNetworkArrayHolding(const void* address)
{
    if (networkArraysLive.load(std::memory_order_acquire) == 0)
        return;
    const auto at = reinterpret_cast<uintptr_t>(address);
    const size_t inUse = networkArraysInUse.load(std::memory_order_acquire);
    for (size_t i = 0; i < inUse; ++i) {
        const uintptr_t start = networkArrays[i].start.load(std::memory_order_acquire);
        if (start > 1 && at >= start && at - start < networkArrays[i].size.load(std::memory_order_relaxed)) {
            release(networkArrays[i].edge.load(std::memory_order_relaxed));
            networkArrays[i].copied.store(true, std::memory_order_release);
            return;
        }
    }
}

// Forgets the array; returns the edge its copies released on, or null when
// none did.
const char* forgetNetworkArray(void* array)
{
    const auto start = reinterpret_cast<uintptr_t>(array);
    const size_t inUse = networkArraysInUse.load(std::memory_order_acquire);
    for (size_t i = 0; i < inUse; ++i) {
        if (networkArrays[i].start.load(std::memory_order_acquire) != start)
            continue;
        const bool copied = networkArrays[i].copied.load(std::memory_order_acquire);
        const char* edge = networkArrays[i].edge.load(std::memory_order_relaxed);
        uintptr_t expected = start;
        if (networkArrays[i].start.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            networkArraysLive.fetch_sub(1, std::memory_order_acq_rel);
            return copied ? edge : nullptr;
        }
    }
    return nullptr;
}

void* networkNewArrayWrapper(size_t size)
{
    void* array = originalNetworkNewArray(size);
    recordNetworkArray(array, size);
    return array;
}

void networkDeleteArrayWrapper(void* array)
{
    const char* edge = array ? forgetNetworkArray(array) : nullptr;
    if (edge && !leftOut(networkArraysEdgeName))
        acquire(edge);
    originalNetworkDeleteArray(array);
}

void networkDeleteArraySizedWrapper(void* array, size_t size)
{
    const char* edge = array ? forgetNetworkArray(array) : nullptr;
    if (edge && !leftOut(networkArraysEdgeName))
        acquire(edge);
    originalNetworkDeleteArraySized(array, size);
}

void* networkMemCopyWrapper(void* to, const void* from, size_t size)
{
    void* result = originalNetworkMemCopy(to, from, size);
    if (size > 0) {
        releaseNetworkArrayHolding(from);
        releaseNetworkArrayHolding(to);
    }
    return result;
}

// Points QtNetwork's relocation slots of new[], delete[] and memcpy at the
// wrappers above, when the process has QtNetwork.
void hookNetworkArrays()
{
    int hooked = -1;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
            if (!object->dlpi_name || !strstr(object->dlpi_name, "libQt5Network.so"))
                return 0;
            LoadedLibrary library;
            if (!readLibrary(object, library))
                return 1;
            const SlotHook hooks[] = {
                {"_Znam", reinterpret_cast<void*>(&networkNewArrayWrapper),
                 reinterpret_cast<void**>(&originalNetworkNewArray)},
                {"_ZdaPv", reinterpret_cast<void*>(&networkDeleteArrayWrapper),
                 reinterpret_cast<void**>(&originalNetworkDeleteArray)},
                {"_ZdaPvm", reinterpret_cast<void*>(&networkDeleteArraySizedWrapper),
                 reinterpret_cast<void**>(&originalNetworkDeleteArraySized)},
                {"memcpy", reinterpret_cast<void*>(&networkMemCopyWrapper),
                 reinterpret_cast<void**>(&originalNetworkMemCopy)},
            };
            *static_cast<int*>(data) = pointSlots(library, hooks, sizeof hooks / sizeof hooks[0]);
            return 1;
        },
        &hooked);
    if (hooked >= 0 && (!originalNetworkNewArray || !originalNetworkDeleteArray || !originalNetworkMemCopy))
        fprintf(stderr, "QtTsanAnnotations: QtNetwork's new[], delete[] or memcpy not found, its download buffers "
                        "are not ordered\n");
}

// --- Qt Core's arrays ---------------------------------------------------------------
// Qt Core makes a few arrays with new[] on one thread that another frees with
// delete[], handed over with atomics of Qt's the sanitizer does not see: a
// connection's argument types, worked out by the first queued emission on
// the emitting thread (inside the emission, so also when it posts nothing
// because the receiver went meanwhile), and freed with the connection by
// whichever thread drops its last reference. Qt Core's relocation slots of
// new[] and delete[] (which only its own code calls through) are pointed at
// the wrappers below: making an array releases on its address as soon as
// it exists, before anyone else can know it, and freeing it acquires that
// just before. The array's address is a safe sync address here: no other
// thread touches it between the two, and the sanitizer drops the address's
// state with the block. Arrays our code makes or frees are not concerned.
const char* const coreArraysEdgeName = "coreArrays";

using NewArrayNoThrow = void* (*)(size_t, const std::nothrow_t&);
NewArray originalCoreNewArray = nullptr;
NewArrayNoThrow originalCoreNewArrayNoThrow = nullptr;
DeleteArray originalCoreDeleteArray = nullptr;
DeleteArraySized originalCoreDeleteArraySized = nullptr;

void* coreNewArrayWrapper(size_t size)
{
    void* array = originalCoreNewArray(size);
    release(array, coreArrayEdge);
    return array;
}

void* coreNewArrayNoThrowWrapper(size_t size, const std::nothrow_t& tag)
{
    void* array = originalCoreNewArrayNoThrow(size, tag);
    release(array, coreArrayEdge);
    return array;
}

void coreDeleteArrayWrapper(void* array)
{
    if (!leftOut(coreArraysEdgeName))
        acquire(array, coreArrayEdge);
    originalCoreDeleteArray(array);
}

void coreDeleteArraySizedWrapper(void* array, size_t size)
{
    if (!leftOut(coreArraysEdgeName))
        acquire(array, coreArrayEdge);
    originalCoreDeleteArraySized(array, size);
}

// Points Qt Core's relocation slots of new[] and delete[] at the wrappers above.
void hookCoreArrays()
{
    LoadedLibrary library;
    if (!readQtCore(library))
        return;
    const SlotHook hooks[] = {
        {"_Znam", reinterpret_cast<void*>(&coreNewArrayWrapper), reinterpret_cast<void**>(&originalCoreNewArray)},
        {"_ZnamRKSt9nothrow_t", reinterpret_cast<void*>(&coreNewArrayNoThrowWrapper),
         reinterpret_cast<void**>(&originalCoreNewArrayNoThrow)},
        {"_ZdaPv", reinterpret_cast<void*>(&coreDeleteArrayWrapper), reinterpret_cast<void**>(&originalCoreDeleteArray)},
        {"_ZdaPvm", reinterpret_cast<void*>(&coreDeleteArraySizedWrapper),
         reinterpret_cast<void**>(&originalCoreDeleteArraySized)},
    };
    pointSlots(library, hooks, sizeof hooks / sizeof hooks[0]);
    if (!originalCoreNewArray || !originalCoreDeleteArray)
        fprintf(stderr, "QtTsanAnnotations: Qt Core's new[] or delete[] not found, its arrays are not ordered\n");
}

// QWaitCondition: a wake releases, a return from wait acquires; the mutex is
// released and acquired again around the wait.
//
// Qt also makes and destroys wait conditions of its own (a thread's "done"
// condition, a pool thread's "task ready" condition, a future's) and hands
// them between threads behind its own locks: a condition Qt makes on one
// thread is woken from another, and one that Qt woke on an ending thread is
// destroyed by the thread that waited for it, perhaps without waiting on it
// (it found the thread already finished), or by the pool after its thread
// last waited on it and ended. For those alone, making releases and every
// wake and wait acquires it, and every wake and wait releases once more when
// it returns and destroying acquires that. Conditions our code makes and
// destroys get neither edge, so destroying one that another thread still
// waits on or wakes stays a race.
using ConditionWait = bool (*)(void*, QMutex*, QDeadlineTimer);
using ConditionWaitTime = bool (*)(void*, QMutex*, unsigned long);
using ConditionWake = void (*)(void*);
using ConditionLife = void (*)(void*);
ConditionWait originalConditionWait = nullptr;
ConditionWaitTime originalConditionWaitTime = nullptr;
ConditionWake originalWakeOne = nullptr;
ConditionWake originalWakeAll = nullptr;
ConditionLife originalConditionMake = nullptr;
ConditionLife originalConditionDestroy = nullptr;

bool conditionWaitWrapper(void* self, QMutex* mutex, QDeadlineTimer deadline)
{
    acquire(self, conditionMadeEdge);
    release(mutex);
    const bool woken = originalConditionWait(self, mutex, deadline);
    acquire(mutex);
    acquire(self);
    release(self, conditionUsedEdge);
    return woken;
}

bool conditionWaitTimeWrapper(void* self, QMutex* mutex, unsigned long time)
{
    acquire(self, conditionMadeEdge);
    release(mutex);
    const bool woken = originalConditionWaitTime(self, mutex, time);
    acquire(mutex);
    acquire(self);
    release(self, conditionUsedEdge);
    return woken;
}

void wakeOneWrapper(void* self)
{
    acquire(self, conditionMadeEdge);
    release(self);
    originalWakeOne(self);
    release(self, conditionUsedEdge);
}

void wakeAllWrapper(void* self)
{
    acquire(self, conditionMadeEdge);
    release(self);
    originalWakeAll(self);
    release(self, conditionUsedEdge);
}

void conditionMakeWrapper(void* self)
{
    originalConditionMake(self);
    if (calledFromQt(__builtin_return_address(0)))
        release(self, conditionMadeEdge);
}

void conditionDestroyWrapper(void* self)
{
    if (calledFromQt(__builtin_return_address(0)))
        acquire(self, conditionUsedEdge);
    originalConditionDestroy(self);
}

// A future's exception: stored by the thread that ran the task, copied and
// thrown by whichever thread waits. Storing releases on the future's
// exception store, reading the stored exception acquires (Qt hands it over
// behind the future's own lock, which a waiter that finds the future already
// finished never waits on).
using SetException = void (*)(void*, const void*);
using StoredException = void* (*)(const void*);
SetException originalSetException = nullptr;
StoredException originalStoredException = nullptr;

void setExceptionWrapper(void* store, const void* exception)
{
    originalSetException(store, exception);
    release(store);
}

void* storedExceptionWrapper(const void* holder)
{
    void* exception = originalStoredException(holder);
    if (exception)
        acquire(holder); // the holder is the store's first member
    return exception;
}

template <typename Function>
void redirectTo(Function& original, const char* symbol, Function wrapper)
{
    original = reinterpret_cast<Function>(redirect(symbol, reinterpret_cast<const void*>(wrapper)));
}

__attribute__((constructor)) void hookQt()
{
    if (!active())
        return;
    leaveOut = getenv("PYLVAN_TSAN_LEAVE_OUT");
    QInternal::registerCallback(QInternal::EventNotifyCallback, onEvent);
    if (&__tsan_ignore_thread_begin == nullptr || &__tsan_ignore_thread_end == nullptr)
        return;
    redirectTo(originalPostEvent, "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi", &postEventWrapper);
    redirectTo(originalRemovePostedEvents, "_ZN16QCoreApplication18removePostedEventsEP7QObjecti",
               &removePostedEventsWrapper);
    redirectTo(originalSemaphoreAcquire, "_ZN10QSemaphore7acquireEi", &semaphoreAcquireWrapper);
    redirectTo(originalSemaphoreTryAcquire, "_ZN10QSemaphore10tryAcquireEi", &semaphoreTryAcquireWrapper);
    redirectTo(originalSemaphoreTryAcquireTimed, "_ZN10QSemaphore10tryAcquireEii", &semaphoreTryAcquireTimedWrapper);
    redirectTo(originalSemaphoreRelease, "_ZN10QSemaphore7releaseEi", &semaphoreReleaseWrapper);
    redirectTo(originalConditionWait, "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer", &conditionWaitWrapper);
    redirectTo(originalConditionWaitTime, "_ZN14QWaitCondition4waitEP6QMutexm", &conditionWaitTimeWrapper);
    redirectTo(originalWakeOne, "_ZN14QWaitCondition7wakeOneEv", &wakeOneWrapper);
    redirectTo(originalWakeAll, "_ZN14QWaitCondition7wakeAllEv", &wakeAllWrapper);
    redirectTo(originalSetException, "_ZN9QtPrivate14ExceptionStore12setExceptionERK10QException", &setExceptionWrapper);
    redirectTo(originalStoredException, "_ZNK9QtPrivate15ExceptionHolder9exceptionEv", &storedExceptionWrapper);
    redirectTo(originalDeallocate, "_ZN10QArrayData10deallocateEPS_mm", &deallocateWrapper);
    redirectTo(originalByteArrayAppend, "_ZN10QByteArray6appendERKS_", &byteArrayAppendWrapper);
    redirectTo(originalStringRefAppend, "_ZN7QString6appendERK10QStringRef", &stringRefAppendWrapper);
    redirectTo(originalByteArrayRealloc, "_ZN10QByteArray11reallocDataEj6QFlagsIN10QArrayData16AllocationOptionEE",
               &byteArrayReallocWrapper);
    redirectTo(originalEnqueueTask, "_ZN18QThreadPoolPrivate11enqueueTaskEP9QRunnablei", &enqueueTaskWrapper);
    checkMetaCallLayout();
    redirectTo(originalMetaCallEventDestroy, "_ZN14QMetaCallEventD1Ev", &metaCallEventDestroyWrapper);
    redirectTo(originalConnectionDestroy, "_ZN14QObjectPrivate10ConnectionD1Ev", &connectionDestroyWrapper);
    redirectTo(originalAddConnection, "_ZN14QObjectPrivate13addConnectionEiPNS_10ConnectionE", &addConnectionWrapper);
    redirectTo(originalCleanOrphanedConnections,
               "_ZN14QObjectPrivate14ConnectionData28cleanOrphanedConnectionsImplEP7QObjectNS0_10LockPolicyE",
               &cleanOrphanedConnectionsWrapper);
    findQtCode();
    if (qtCodeEnd != 0) {
        redirectTo(originalListAppend, "_ZN9QListData6appendEi", &listAppendWrapper);
        redirectTo(originalListDetachGrow, "_ZN9QListData11detach_growEPii", &listDetachGrowWrapper);
        redirectTo(originalConditionMake, "_ZN14QWaitConditionC1Ev", &conditionMakeWrapper);
        redirectTo(originalConditionDestroy, "_ZN14QWaitConditionD1Ev", &conditionDestroyWrapper);
        hookPoolQueue();
        hookNetworkArrays();
        hookCoreArrays();
        if (poolCodeStart != 0) {
            redirectTo(originalListRemove, "_ZN9QListData6removeEi", &listRemoveWrapper);
            redirectTo(originalListErase, "_ZN9QListData5eraseEPPv", &listEraseWrapper);
        }
    } else {
        fprintf(stderr, "QtTsanAnnotations: Qt's code not found, QListData::append and detach_grow and QWaitCondition's "
                        "constructor and destructor not redirected\n");
    }
    // The stubs are written; from now on they are only run.
    if (stubs.start)
        mprotect(stubs.start, stubs.size, PROT_READ | PROT_EXEC);
}

} // namespace

// --- QMutex ---------------------------------------------------------------------

extern "C" void qmutexLock(QMutex* self) __asm__("_ZN6QMutex4lockEv");
void qmutexLock(QMutex* self)
{
    REAL(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    real(self);
    acquire(self);
}

extern "C" bool qmutexTryLock(QMutex* self, int timeout) __asm__("_ZN6QMutex7tryLockEi");
bool qmutexTryLock(QMutex* self, int timeout)
{
    REAL(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    const bool locked = real(self, timeout);
    if (locked)
        acquire(self);
    return locked;
}

extern "C" void qmutexUnlock(QMutex* self) __asm__("_ZN6QMutex6unlockEv");
void qmutexUnlock(QMutex* self)
{
    REAL(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    release(self);
    real(self);
}

// The slow paths of QBasicMutex's inline lock and unlock.
extern "C" void qbasicMutexLockInternal(QBasicMutex* self) __asm__("_ZN11QBasicMutex12lockInternalEv");
void qbasicMutexLockInternal(QBasicMutex* self)
{
    REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex12lockInternalEv");
    real(self);
    acquire(self);
}

extern "C" bool qbasicMutexLockInternalTimed(QBasicMutex* self, int timeout) __asm__("_ZN11QBasicMutex12lockInternalEi");
bool qbasicMutexLockInternalTimed(QBasicMutex* self, int timeout)
{
    REAL(bool (*)(QBasicMutex*, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(self, timeout);
    if (locked)
        acquire(self);
    return locked;
}

extern "C" void qbasicMutexUnlockInternal(QBasicMutex* self) __asm__("_ZN11QBasicMutex14unlockInternalEv");
void qbasicMutexUnlockInternal(QBasicMutex* self)
{
    REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex14unlockInternalEv");
    release(self);
    real(self);
}

// --- QReadWriteLock -------------------------------------------------------------

extern "C" void qrwLockForRead(void* self) __asm__("_ZN14QReadWriteLock11lockForReadEv");
void qrwLockForRead(void* self)
{
    REAL(void (*)(void*), "_ZN14QReadWriteLock11lockForReadEv");
    real(self);
    lockedForRead(self);
}

extern "C" void qrwLockForWrite(void* self) __asm__("_ZN14QReadWriteLock12lockForWriteEv");
void qrwLockForWrite(void* self)
{
    REAL(void (*)(void*), "_ZN14QReadWriteLock12lockForWriteEv");
    real(self);
    lockedForWrite(self);
}

extern "C" bool qrwTryLockForRead(void* self) __asm__("_ZN14QReadWriteLock14tryLockForReadEv");
bool qrwTryLockForRead(void* self)
{
    REAL(bool (*)(void*), "_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = real(self);
    if (locked)
        lockedForRead(self);
    return locked;
}

extern "C" bool qrwTryLockForReadTimed(void* self, int timeout) __asm__("_ZN14QReadWriteLock14tryLockForReadEi");
bool qrwTryLockForReadTimed(void* self, int timeout)
{
    REAL(bool (*)(void*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(self, timeout);
    if (locked)
        lockedForRead(self);
    return locked;
}

extern "C" bool qrwTryLockForWrite(void* self) __asm__("_ZN14QReadWriteLock15tryLockForWriteEv");
bool qrwTryLockForWrite(void* self)
{
    REAL(bool (*)(void*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = real(self);
    if (locked)
        lockedForWrite(self);
    return locked;
}

extern "C" bool qrwTryLockForWriteTimed(void* self, int timeout) __asm__("_ZN14QReadWriteLock15tryLockForWriteEi");
bool qrwTryLockForWriteTimed(void* self, int timeout)
{
    REAL(bool (*)(void*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(self, timeout);
    if (locked)
        lockedForWrite(self);
    return locked;
}

extern "C" void qrwUnlock(void* self) __asm__("_ZN14QReadWriteLock6unlockEv");
void qrwUnlock(void* self)
{
    REAL(void (*)(void*), "_ZN14QReadWriteLock6unlockEv");
    unlocking(self);
    real(self);
}

// --- QWaitCondition -------------------------------------------------------------

extern "C" bool qwcWaitLock(void* self, void* lock, QDeadlineTimer deadline)
    __asm__("_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
bool qwcWaitLock(void* self, void* lock, QDeadlineTimer deadline)
{
    REAL(bool (*)(void*, void*, QDeadlineTimer), "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    const bool write = unlocking(lock);
    const bool woken = real(self, lock, deadline);
    write ? lockedForWrite(lock) : lockedForRead(lock);
    acquire(self);
    return woken;
}

extern "C" bool qwcWaitLockTime(void* self, void* lock, unsigned long time)
    __asm__("_ZN14QWaitCondition4waitEP14QReadWriteLockm");
bool qwcWaitLockTime(void* self, void* lock, unsigned long time)
{
    REAL(bool (*)(void*, void*, unsigned long), "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    const bool write = unlocking(lock);
    const bool woken = real(self, lock, time);
    write ? lockedForWrite(lock) : lockedForRead(lock);
    acquire(self);
    return woken;
}

// QWaitCondition with a QMutex, and its wakes, are redirected (see hookQt):
// Qt waits on conditions of its own (a future's waitForFinished, the pool).

// --- QSemaphore -----------------------------------------------------------------
// Redirected (see hookQt): Qt hands over through semaphores of its own, for
// example a blocking queued call waits for the receiver's thread to run it.

// --- QThread --------------------------------------------------------------------

extern "C" void qthreadStart(QThread* self, QThread::Priority priority) __asm__("_ZN7QThread5startENS_8PriorityE");
void qthreadStart(QThread* self, QThread::Priority priority)
{
    REAL(void (*)(QThread*, QThread::Priority), "_ZN7QThread5startENS_8PriorityE");
    static const char* const hooked = "_q_tsanEndHooked";
    if (active() && !self->property(hooked).toBool()) {
        self->setProperty(hooked, true);
        // finished is emitted on the ending thread once run() has returned.
        QObject::connect(self, &QThread::finished, [self] {
            release(self, threadEndEdge);
            release(senderSync(self));
        });
    }
    release(self, threadEndEdge);
    real(self, priority);
}

extern "C" bool qthreadWaitDeadline(QThread* self, QDeadlineTimer deadline) __asm__("_ZN7QThread4waitE14QDeadlineTimer");
bool qthreadWaitDeadline(QThread* self, QDeadlineTimer deadline)
{
    REAL(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(self, deadline);
    if (ended)
        acquire(self, threadEndEdge);
    return ended;
}

extern "C" bool qthreadWaitTime(QThread* self, unsigned long time) __asm__("_ZN7QThread4waitEm");
bool qthreadWaitTime(QThread* self, unsigned long time)
{
    REAL(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real(self, time);
    if (ended)
        acquire(self, threadEndEdge);
    return ended;
}

extern "C" bool qthreadIsFinished(const QThread* self) __asm__("_ZNK7QThread10isFinishedEv");
bool qthreadIsFinished(const QThread* self)
{
    REAL(bool (*)(const QThread*), "_ZNK7QThread10isFinishedEv");
    const bool finished = real(self);
    if (finished)
        acquire(self, threadEndEdge);
    return finished;
}

// --- QFutureInterface -----------------------------------------------------------

extern "C" void qfiReportStarted(QFutureInterfaceBase* self) __asm__("_ZN20QFutureInterfaceBase13reportStartedEv");
void qfiReportStarted(QFutureInterfaceBase* self)
{
    REAL(void (*)(QFutureInterfaceBase*), "_ZN20QFutureInterfaceBase13reportStartedEv");
    release(futureKey(self), futureStartEdge);
    real(self);
}

// A task run by QtConcurrent checks for cancellation before anything else:
// the thread pool hands it over behind Qt's own lock, invisible here.
extern "C" bool qfiIsCanceled(const QFutureInterfaceBase* self) __asm__("_ZNK20QFutureInterfaceBase10isCanceledEv");
bool qfiIsCanceled(const QFutureInterfaceBase* self)
{
    REAL(bool (*)(const QFutureInterfaceBase*), "_ZNK20QFutureInterfaceBase10isCanceledEv");
    const bool canceled = real(self);
    acquire(futureKey(self), futureStartEdge);
    return canceled;
}

#define FUTURE_RELEASING(symbol, name, ...)                              \
    extern "C" void name(QFutureInterfaceBase* self) __asm__(symbol);   \
    void name(QFutureInterfaceBase* self)                               \
    {                                                                   \
        REAL(void (*)(QFutureInterfaceBase*), symbol);                  \
        release(futureKey(self), futureDoneEdge);                       \
        real(self);                                                     \
        release(futureKey(self), futureDoneEdge);                       \
    }

FUTURE_RELEASING("_ZN20QFutureInterfaceBase14reportFinishedEv", qfiReportFinished)
FUTURE_RELEASING("_ZN20QFutureInterfaceBase14reportCanceledEv", qfiReportCanceled)
FUTURE_RELEASING("_ZN20QFutureInterfaceBase6cancelEv", qfiCancel)

extern "C" void qfiReportException(QFutureInterfaceBase* self, const QException& e)
    __asm__("_ZN20QFutureInterfaceBase15reportExceptionERK10QException");
void qfiReportException(QFutureInterfaceBase* self, const QException& e)
{
    REAL(void (*)(QFutureInterfaceBase*, const QException&), "_ZN20QFutureInterfaceBase15reportExceptionERK10QException");
    release(futureKey(self), futureDoneEdge);
    real(self, e);
    release(futureKey(self), futureDoneEdge);
}

extern "C" void qfiReportResultsReady(QFutureInterfaceBase* self, int begin, int end)
    __asm__("_ZN20QFutureInterfaceBase18reportResultsReadyEii");
void qfiReportResultsReady(QFutureInterfaceBase* self, int begin, int end)
{
    REAL(void (*)(QFutureInterfaceBase*, int, int), "_ZN20QFutureInterfaceBase18reportResultsReadyEii");
    release(futureKey(self), futureDoneEdge);
    real(self, begin, end);
}

extern "C" void qfiWaitForFinished(QFutureInterfaceBase* self) __asm__("_ZN20QFutureInterfaceBase15waitForFinishedEv");
void qfiWaitForFinished(QFutureInterfaceBase* self)
{
    REAL(void (*)(QFutureInterfaceBase*), "_ZN20QFutureInterfaceBase15waitForFinishedEv");
    const void* future = futureKey(self);
    acquire(future, futureDoneEdge);
    try {
        real(self);
    } catch (...) {
        acquire(future, futureDoneEdge);
        throw;
    }
    acquire(future, futureDoneEdge);
}

extern "C" void qfiWaitForResult(QFutureInterfaceBase* self, int index) __asm__("_ZN20QFutureInterfaceBase13waitForResultEi");
void qfiWaitForResult(QFutureInterfaceBase* self, int index)
{
    REAL(void (*)(QFutureInterfaceBase*, int), "_ZN20QFutureInterfaceBase13waitForResultEi");
    const void* future = futureKey(self);
    acquire(future, futureDoneEdge);
    try {
        real(self, index);
    } catch (...) {
        acquire(future, futureDoneEdge);
        throw;
    }
    acquire(future, futureDoneEdge);
}

extern "C" bool qfiIsFinished(const QFutureInterfaceBase* self) __asm__("_ZNK20QFutureInterfaceBase10isFinishedEv");
bool qfiIsFinished(const QFutureInterfaceBase* self)
{
    REAL(bool (*)(const QFutureInterfaceBase*), "_ZNK20QFutureInterfaceBase10isFinishedEv");
    const bool finished = real(self);
    if (finished)
        acquire(futureKey(self), futureDoneEdge);
    return finished;
}

extern "C" bool qfiIsResultReadyAt(const QFutureInterfaceBase* self, int index)
    __asm__("_ZNK20QFutureInterfaceBase15isResultReadyAtEi");
bool qfiIsResultReadyAt(const QFutureInterfaceBase* self, int index)
{
    REAL(bool (*)(const QFutureInterfaceBase*, int), "_ZNK20QFutureInterfaceBase15isResultReadyAtEi");
    const bool ready = real(self, index);
    if (ready)
        acquire(futureKey(self), futureDoneEdge);
    return ready;
}

// The results die with the last reference, on whichever thread drops it.
extern "C" bool qfiDerefT(const QFutureInterfaceBase* self) __asm__("_ZNK20QFutureInterfaceBase6derefTEv");
bool qfiDerefT(const QFutureInterfaceBase* self)
{
    REAL(bool (*)(const QFutureInterfaceBase*), "_ZNK20QFutureInterfaceBase6derefTEv");
    const void* future = futureKey(self);
    release(future, futureDropEdge);
    const bool referenced = real(self);
    if (!referenced) {
        acquire(future, futureDropEdge);
        acquire(future, futureDoneEdge);
    }
    return referenced;
}

// The shared state of a future dies with its last reference, in Qt's
// destructor or assignment, on whichever thread drops it. Every drop
// releases on the state, and the last acquires every earlier drop and the
// finish, as Qt's own reference count orders them; two holders of different
// states are not ordered at all.
//
// Deciding which drop is the last has to be one atomic step with the drop
// itself: reading the count and letting Qt decrement it afterwards lets two
// holders that drop at once both read "not last". So a drop that is not the
// last is made here, with a compare-and-swap on Qt's count, and Qt's
// destructor (whose whole work is that decrement and, for the last, freeing
// the state) runs only for the last reference, which no other thread can
// drop any more.
//
// The reference count sits right before the state's mutex (Qt 5.15 layout:
// QAtomicInt refCount, QAtomicInt refCountT, QMutex m_mutex); the layout is
// checked once on a future of our own, and where it does not hold every drop
// goes to Qt and counts as the last.
QAtomicInt* futureReferences(const QFutureInterfaceBase* future)
{
    return reinterpret_cast<QAtomicInt*>(const_cast<char*>(static_cast<const char*>(futureKey(future)))
                                         - 2 * sizeof(QAtomicInt));
}

thread_local bool checkingLayout = false;

// 0 not checked yet, 1 holds, 2 does not. Checked without a static guard (a
// lock the sanitizer would see); two threads checking at once is harmless.
std::atomic<int> referenceLayout{0};

// Drops one reference on Qt's count unless it is the last; true when
// dropped here.
bool droppedIfNotLast(QAtomicInt* count)
{
    int seen = count->loadAcquire();
    while (seen > 1) {
        if (count->testAndSetOrdered(seen, seen - 1, seen))
            return true;
    }
    return false;
}

// Whether a shared type keeps its reference count where countOf reads it: 1
// on an object made by make, 2 with a copy of it, 1 again once the copy is
// gone. Checked once (state: 0 not yet, 1 holds, 2 does not), with checking
// set so that the objects' own drops go straight to Qt.
template <typename Shared, typename Make, typename CountOf>
bool countLayoutHolds(std::atomic<int>& state, bool& checking, Make make, CountOf countOf, const char* kind)
{
    int seen = state.load(std::memory_order_relaxed);
    if (seen == 0) {
        checking = true;
        bool ok;
        {
            const Shared first = make();
            const QAtomicInt* count = countOf(first);
            ok = count && count->loadRelaxed() == 1;
            {
                const Shared second(first);
                ok = ok && countOf(second) == count && count->loadRelaxed() == 2;
            }
            ok = ok && count->loadRelaxed() == 1;
        }
        checking = false;
        seen = ok ? 1 : 2;
        if (state.exchange(seen, std::memory_order_relaxed) == 0 && !ok)
            fprintf(stderr, "QtTsanAnnotations: unexpected %s layout, every %s drop acquires\n", kind, kind);
    }
    return seen == 1;
}

bool referenceLayoutHolds()
{
    return countLayoutHolds<QFutureInterfaceBase>(
        referenceLayout, checkingLayout, [] { return QFutureInterfaceBase(); },
        [](const QFutureInterfaceBase& future) { return futureReferences(&future); }, "future");
}

// Called instead of Qt's destructor of a QFutureInterfaceBase: drops this
// object's reference to its shared state. Returns true when the reference
// was dropped here (it was not the last); false when Qt's destructor has to
// run, which then frees the state as the last holder.
bool droppedFuture(const QFutureInterfaceBase* self)
{
    if (checkingLayout || !active())
        return false;
    const void* future = futureKey(self);
    release(future, futureDropEdge);
    if (referenceLayoutHolds() && droppedIfNotLast(futureReferences(self)))
        return true;
    acquire(future, futureDropEdge);
    acquire(future, futureDoneEdge);
    return false;
}

#define FUTURE_DESTRUCTOR(symbol, name)                                 \
    extern "C" void name(QFutureInterfaceBase* self) __asm__(symbol);  \
    void name(QFutureInterfaceBase* self)                              \
    {                                                                  \
        REAL(void (*)(QFutureInterfaceBase*), symbol);                 \
        if (!droppedFuture(self))                                      \
            real(self);                                                \
    }

FUTURE_DESTRUCTOR("_ZN20QFutureInterfaceBaseD1Ev", qfiDestroyComplete)
FUTURE_DESTRUCTOR("_ZN20QFutureInterfaceBaseD2Ev", qfiDestroyBase)

// Assignment drops the reference to the old state: a copy keeps the old
// state alive across Qt's assignment (whose drop therefore is never the
// last), and dropping the copy is the drop above.
extern "C" QFutureInterfaceBase& qfiAssign(QFutureInterfaceBase* self, const QFutureInterfaceBase& other)
    __asm__("_ZN20QFutureInterfaceBaseaSERKS_");
QFutureInterfaceBase& qfiAssign(QFutureInterfaceBase* self, const QFutureInterfaceBase& other)
{
    REAL(QFutureInterfaceBase& (*)(QFutureInterfaceBase*, const QFutureInterfaceBase&), "_ZN20QFutureInterfaceBaseaSERKS_");
    if (checkingLayout || !active() || futureKey(self) == futureKey(&other))
        return real(self, other);
    alignas(QFutureInterfaceBase) unsigned char storage[sizeof(QFutureInterfaceBase)];
    auto* old = new (storage) QFutureInterfaceBase(*self);
    real(self, other);
    qfiDestroyComplete(old);
    return *self;
}

// --- URLs -------------------------------------------------------------------------
// A URL's data (its parts, as strings) is shared by its copies with a
// reference count inside Qt. Qt's network thread reads the parts of its copy
// of a request's URL (to write the request) and drops the copy there; the
// last holder, often the thread of a reply deleted early, frees the parts.
// Every drop through the destructor releases on the shared data, and the last
// acquires every earlier drop, deciding which is the last with one
// compare-and-swap on Qt's count, as a future's drop does. The count is the
// first member of the data (Qt 5.15 layout), checked once on a URL of our
// own; where it does not hold every drop goes to Qt and counts as the last.
const void* urlData(const QUrl* url)
{
    const void* data;
    memcpy(&data, url, sizeof data);
    return data;
}

const char* const urlDropsEdgeName = "urlDrops";

thread_local bool checkingUrlLayout = false;

// 0 not checked yet, 1 holds, 2 does not.
std::atomic<int> urlLayout{0};

bool urlLayoutHolds()
{
    return countLayoutHolds<QUrl>(
        urlLayout, checkingUrlLayout, [] { return QUrl(QStringLiteral("http://127.0.0.1/")); },
        [](const QUrl& url) { return static_cast<const QAtomicInt*>(urlData(&url)); }, "URL");
}

// Drops the URL's reference to its data instead of Qt's destructor; true
// when done here (it was not the last), false when Qt's destructor has to
// run, which then frees the data as the last holder.
bool droppedUrl(const QUrl* self)
{
    if (checkingUrlLayout || !active())
        return false;
    const void* data = urlData(self);
    if (!data)
        return false;
    release(data, urlDropEdge);
    if (urlLayoutHolds() && droppedIfNotLast(static_cast<QAtomicInt*>(const_cast<void*>(data))))
        return true;
    if (!leftOut(urlDropsEdgeName))
        acquire(data, urlDropEdge);
    return false;
}

#define URL_DESTRUCTOR(symbol, name)                  \
    extern "C" void name(QUrl* self) __asm__(symbol); \
    void name(QUrl* self)                             \
    {                                                 \
        REAL(void (*)(QUrl*), symbol);                \
        if (!droppedUrl(self))                        \
            real(self);                               \
    }

URL_DESTRUCTOR("_ZN4QUrlD1Ev", qurlDestroyComplete)
URL_DESTRUCTOR("_ZN4QUrlD2Ev", qurlDestroyBase)

// Assignment drops the reference to the old data: a copy keeps the old data
// alive across Qt's assignment, and dropping the copy is the drop above.
extern "C" QUrl& qurlAssign(QUrl* self, const QUrl& other) __asm__("_ZN4QUrlaSERKS_");
QUrl& qurlAssign(QUrl* self, const QUrl& other)
{
    REAL(QUrl& (*)(QUrl*, const QUrl&), "_ZN4QUrlaSERKS_");
    if (checkingUrlLayout || !active() || urlData(self) == urlData(&other) || !urlData(self))
        return real(self, other);
    alignas(QUrl) unsigned char storage[sizeof(QUrl)];
    auto* old = new (storage) QUrl(*self);
    real(self, other);
    qurlDestroyComplete(old);
    return *self;
}

// --- hashes and maps changed in place --------------------------------------------

// Our code (QHash's, QSet's and QMap's inline functions) changes a hash or map
// in place once it has read its reference count as 1, a relaxed load the
// sanitizer cannot take as an acquire. Qt relies on that reading: every other
// holder has dropped its reference, with an atomic decrement that releases on
// the count, so the data is ours. Each change in place calls Qt before it
// writes: to make a node, to free one, or to rehash (which frees the old
// buckets). Each of those calls acquires on the count for that, and nothing
// else: a holder that still reads, or a second writer, is reported as before.
// Qt's own calls inside Qt Core are bound directly and never come here.
namespace {

const char* const containerNodesEdgeName = "containerNodes";

void acquireDrops(const QtPrivate::RefCount* count)
{
    if (!leftOut(containerNodesEdgeName))
        acquire(count);
}

} // namespace

extern "C" void* qhashAllocateNode(QHashData* self, int alignment) __asm__("_ZN9QHashData12allocateNodeEi");
void* qhashAllocateNode(QHashData* self, int alignment)
{
    REAL(void* (*)(QHashData*, int), "_ZN9QHashData12allocateNodeEi");
    acquireDrops(&self->ref);
    return real(self, alignment);
}

extern "C" void qhashFreeNode(QHashData* self, void* node) __asm__("_ZN9QHashData8freeNodeEPv");
void qhashFreeNode(QHashData* self, void* node)
{
    REAL(void (*)(QHashData*, void*), "_ZN9QHashData8freeNodeEPv");
    acquireDrops(&self->ref);
    real(self, node);
}

extern "C" void qhashRehash(QHashData* self, int hint) __asm__("_ZN9QHashData6rehashEi");
void qhashRehash(QHashData* self, int hint)
{
    REAL(void (*)(QHashData*, int), "_ZN9QHashData6rehashEi");
    acquireDrops(&self->ref);
    real(self, hint);
}

extern "C" QMapNodeBase* qmapCreateNode(QMapDataBase* self, int size, int alignment, QMapNodeBase* parent, bool left)
    __asm__("_ZN12QMapDataBase10createNodeEiiP12QMapNodeBaseb");
QMapNodeBase* qmapCreateNode(QMapDataBase* self, int size, int alignment, QMapNodeBase* parent, bool left)
{
    REAL(QMapNodeBase* (*)(QMapDataBase*, int, int, QMapNodeBase*, bool),
         "_ZN12QMapDataBase10createNodeEiiP12QMapNodeBaseb");
    acquireDrops(&self->ref);
    return real(self, size, alignment, parent, left);
}

extern "C" void qmapFreeNodeAndRebalance(QMapDataBase* self, QMapNodeBase* node)
    __asm__("_ZN12QMapDataBase20freeNodeAndRebalanceEP12QMapNodeBase");
void qmapFreeNodeAndRebalance(QMapDataBase* self, QMapNodeBase* node)
{
    REAL(void (*)(QMapDataBase*, QMapNodeBase*), "_ZN12QMapDataBase20freeNodeAndRebalanceEP12QMapNodeBase");
    acquireDrops(&self->ref);
    real(self, node);
}

// --- the meta-type registry -------------------------------------------------------
// Two threads that use a type's meta-type for the first time at once both
// register it: one compares the registered names with the name it looks up
// while the other adds the name it just made, both under the registry's lock
// inside Qt, which the sanitizer does not see. Making the name and adding it
// are not recorded: the name is new memory, and the registry calls none of
// our code (it keeps pointers to our constructors and destructors, calling
// none of them here). Lookups, and our code's own accesses, stay recorded.
struct IgnoredAccesses {
    IgnoredAccesses()
    {
        if (&__tsan_ignore_thread_begin != nullptr && &__tsan_ignore_thread_end != nullptr)
            __tsan_ignore_thread_begin();
    }
    ~IgnoredAccesses()
    {
        if (&__tsan_ignore_thread_begin != nullptr && &__tsan_ignore_thread_end != nullptr)
            __tsan_ignore_thread_end();
    }
};

extern "C" QByteArray qmoNormalizedType(const char* type) __asm__("_ZN11QMetaObject14normalizedTypeEPKc");
QByteArray qmoNormalizedType(const char* type)
{
    REAL(QByteArray (*)(const char*), "_ZN11QMetaObject14normalizedTypeEPKc");
    IgnoredAccesses ignored;
    return real(type);
}

#define REGISTER_TYPE(symbol, name, ...)                                                          \
    extern "C" int name(const QByteArray& type, __VA_ARGS__, int size, QMetaType::TypeFlags flags, \
                        const QMetaObject* meta) __asm__(symbol);                                 \
    int name(const QByteArray& type, __VA_ARGS__, int size, QMetaType::TypeFlags flags, const QMetaObject* meta)

REGISTER_TYPE("_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject",
              qmtRegister, void (*destruct)(void*), void* (*construct)(void*, const void*))
{
    REAL(int (*)(const QByteArray&, void (*)(void*), void* (*)(void*, const void*), int, QMetaType::TypeFlags,
                 const QMetaObject*),
         "_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject");
    IgnoredAccesses ignored;
    return real(type, destruct, construct, size, flags, meta);
}

REGISTER_TYPE("_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_PKvES5_PFS3_S3_S7_Ei6QFlagsINS_8TypeFlagEEPK11QMetaObject",
              qmtRegisterOld, void (*deleter)(void*), void* (*creator)(const void*), void (*destruct)(void*),
              void* (*construct)(void*, const void*))
{
    REAL(int (*)(const QByteArray&, void (*)(void*), void* (*)(const void*), void (*)(void*),
                 void* (*)(void*, const void*), int, QMetaType::TypeFlags, const QMetaObject*),
         "_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_PKvES5_PFS3_S3_S7_Ei6QFlagsINS_8TypeFlagEEPK11QMetaObject");
    IgnoredAccesses ignored;
    return real(type, deleter, creator, destruct, construct, size, flags, meta);
}

extern "C" int qmtRegisterTypedef(const QByteArray& type, int aliasId)
    __asm__("_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayi");
int qmtRegisterTypedef(const QByteArray& type, int aliasId)
{
    REAL(int (*)(const QByteArray&, int), "_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayi");
    IgnoredAccesses ignored;
    return real(type, aliasId);
}

// --- posted events --------------------------------------------------------------
// QCoreApplication::postEvent itself is redirected (postEventWrapper above).

extern "C" void qobjectDeleteLater(QObject* self) __asm__("_ZN7QObject11deleteLaterEv");
void qobjectDeleteLater(QObject* self)
{
    REAL(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    release(self, receiverEdge);
    real(self);
    release(self, receiverEdge);
}

// Queued signals copy their arguments inside the call: release before (for
// what the sender did) and after (for the copies).
extern "C" void qmoActivate(QObject* sender, const QMetaObject* meta, int index, void** argv)
    __asm__("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
void qmoActivate(QObject* sender, const QMetaObject* meta, int index, void** argv)
{
    REAL(void (*)(QObject*, const QMetaObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    release(senderSync(sender));
    real(sender, meta, index, argv);
    release(senderSync(sender));
}

extern "C" void qmoActivateOffset(QObject* sender, int offset, int index, void** argv)
    __asm__("_ZN11QMetaObject8activateEP7QObjectiiPPv");
void qmoActivateOffset(QObject* sender, int offset, int index, void** argv)
{
    REAL(void (*)(QObject*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    release(senderSync(sender));
    real(sender, offset, index, argv);
    release(senderSync(sender));
}

extern "C" void qmoActivateIndex(QObject* sender, int index, void** argv) __asm__("_ZN11QMetaObject8activateEP7QObjectiPPv");
void qmoActivateIndex(QObject* sender, int index, void** argv)
{
    REAL(void (*)(QObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv");
    release(senderSync(sender));
    real(sender, index, argv);
    release(senderSync(sender));
}

extern "C" bool qmoInvokeMethod(QObject* object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                                QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                                QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                                QGenericArgument a8, QGenericArgument a9)
    __asm__("_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
bool qmoInvokeMethod(QObject* object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                     QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                     QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                     QGenericArgument a8, QGenericArgument a9)
{
    using Invoke = bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    REAL(Invoke, "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    release(object, receiverEdge);
    const bool invoked = real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    release(object, receiverEdge);
    return invoked;
}

extern "C" bool qmoInvokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
    __asm__("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
bool qmoInvokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    REAL(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
         "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    release(object, receiverEdge);
    const bool queued = object && slot
                        && (type == Qt::QueuedConnection
                            || (type == Qt::AutoConnection && object->thread() != QThread::currentThread()));
    if (!queued)
        return real(object, slot, type, ret);
    // Qt drops the poster's reference to the slot object inside this call,
    // after posting; when the receiver has already run the functor and
    // dropped its own, the poster destroys it with no order the sanitizer
    // sees after the call. This extra reference goes to the receiver's thread
    // instead, so that the functor always dies after its call.
    slot->ref();
    const bool invoked = real(object, slot, type, ret);
    QCoreApplication::postEvent(object, new SlotReferenceEvent(slot));
    return invoked;
}

// A functor connected to a signal (a lambda and its captures) dies with the
// last reference to its slot object: on the thread that disconnects it, that
// destroys the sender or the context, or that ran it last, wherever Qt drops
// that reference (with atomics inside Qt the sanitizer does not see). Qt holds
// a reference for every call in progress, so every call has ended before the
// functor dies. Each connected slot object is wrapped in one of its own whose
// calls release when they return, and whose destruction acquires that before
// the functor's captures are destroyed. The edge is per connection: nothing
// else the calling thread does after the call is ordered before it.
class OrderedSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit OrderedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), _inner(inner)
    {
        release(this); // made before Qt publishes it, so before its destruction even if never called
    }

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** arguments, bool* result)
    {
        auto* ordered = static_cast<OrderedSlot*>(self);
        switch (which) {
        case Call:
            ordered->_inner->call(receiver, arguments);
            release(ordered);
            break;
        case Compare:
            *result = ordered->_inner->compare(arguments);
            break;
        case Destroy:
            acquire(ordered);
            ordered->_inner->destroyIfLastRef();
            delete ordered;
            break;
        }
    }

    QtPrivate::QSlotObjectBase* _inner;
};

extern "C" QMetaObject::Connection qobjectConnectImpl(const QObject* sender, void** signal, const QObject* receiver,
                                                      void** slotPointer, QtPrivate::QSlotObjectBase* slot,
                                                      Qt::ConnectionType type, const int* types,
                                                      const QMetaObject* senderMetaObject)
    __asm__("_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
QMetaObject::Connection qobjectConnectImpl(const QObject* sender, void** signal, const QObject* receiver,
                                           void** slotPointer, QtPrivate::QSlotObjectBase* slot,
                                           Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject)
{
    using Connect = QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**,
                                                QtPrivate::QSlotObjectBase*, Qt::ConnectionType, const int*,
                                                const QMetaObject*);
    REAL(Connect, "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    if (active() && slot)
        slot = new OrderedSlot(slot);
    return real(sender, signal, receiver, slotPointer, slot, type, types, senderMetaObject);
}

extern "C" void qtimerSingleShotImpl(int msec, Qt::TimerType type, const QObject* receiver, QtPrivate::QSlotObjectBase* slot)
    __asm__("_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
void qtimerSingleShotImpl(int msec, Qt::TimerType type, const QObject* receiver, QtPrivate::QSlotObjectBase* slot)
{
    REAL(void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*),
         "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    release(receiver, receiverEdge);
    real(msec, type, receiver, slot);
}
