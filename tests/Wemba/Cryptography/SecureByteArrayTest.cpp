/*
 * Checks that SecureByteArray keeps its bytes in pages which are inaccessible unless an access is
 * open, fenced by guard pages and framed by canaries. Permissions are read back from
 * /proc/self/maps, so the tests see what the kernel enforces. Accesses that must fault run in
 * child processes, which print a marker before and after the touch. Canary damage is observed
 * through captured log events, mostly after the buffer has gone out of scope, and slot reuse by
 * comparing data pointers. Several tests depend on scopes: an access has to end before its buffer
 * does, and a log capture has to outlive both.
 */
#include "Wemba/Cryptography/SecureByteArray.h"

#include "Wemba/Cryptography/SecureSlotPool.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace SecureByteArrayTestLocal {

namespace {
// One line of /proc/self/maps: the mapping [start, end) and its permissions ("r--p").
struct Mapping {
    quintptr start = 0;
    quintptr end = 0;
    QByteArray permissions;
};

// Scans the maps of this process for the range that holds the address. An address in no range, or
// a file that can't be opened, yields the default mapping with zero bounds and empty permissions,
// which fails a comparison with an expected permission string.
Mapping mappingAt(const void* address)
{
    const auto target = reinterpret_cast<quintptr>(address);
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size; read line by line.
    for (QByteArray line = maps.readLine(); !line.isEmpty(); line = maps.readLine()) {
        // A line begins with a range such as 1000-3000 and then r--p. Using value() makes a
        // missing field an empty array, so a malformed line gives the range 0 to 0, which contains
        // no address.
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QList<QByteArray> range = fields.value(0).split('-');
        Mapping m;
        m.start = range.value(0).toULongLong(nullptr, 16);
        m.end = range.value(1).toULongLong(nullptr, 16);
        m.permissions = fields.value(1);
        if (m.start <= target && target < m.end)
            return m;
    }
    return {};
}

QByteArray permissionsAt(const void* address)
{
    return mappingAt(address).permissions;
}

// Read once when the program starts, because the expected sizes and offsets below are multiples of
// the real page size and not of a fixed 4096.
const uint64_t page = SecureByteArray::getPageSize();

// True when the child ended by a memory fault: the signal itself, or the
// report of a sanitizer that caught it.
bool faulted(const TestSupport::ChildResult& result)
{
    // Without a sanitizer the child dies by the signal; SIGBUS is accepted as well as SIGSEGV.
    if (result.signaled)
        return result.signal == SIGSEGV || result.signal == SIGBUS;
    // A sanitizer turns the fault into an ordinary exit with an error code. Its report must name
    // SEGV, so that a child failing for some other reason doesn't count.
    return result.exited && result.exitCode != 0 && result.err.contains("SEGV");
}

enum class Touch { Read, Write, ReadGuardBefore, ReadGuardAfter, ReadAfterClose, ReadReleased };

// Runs in a child process and makes one forbidden access. Reaching the second marker means the
// access went through, which the parent treats as a failure.
int touch(Touch what)
{
    SecureByteArray buffer(64);
    // Volatile keeps the compiler from dropping or moving accesses whose result doesn't matter to
    // it; without the access there would be no fault to observe.
    volatile uint8_t* data = buffer.data();
    std::fprintf(stderr, "before\n");
    // Flushed before the access, since a process killed by a signal doesn't write out its buffered
    // output.
    std::fflush(stderr);
    switch (what) {
    case Touch::Read:
        std::fprintf(stderr, "%d\n", data[0]);
        break;
    case Touch::Write:
        data[0] = 1;
        break;
    case Touch::ReadGuardBefore: {
        // Opened on purpose: with the data page readable, a fault can only come from the guard
        // page.
        SecureByteArray::ReadAccess access(buffer);
        // The data starts four bytes into its page, after the head canary. Index -4 is therefore
        // the first byte of the page and -5 the last byte of the guard page.
        std::fprintf(stderr, "%d\n", data[-5]);
        break;
    }
    case Touch::ReadGuardAfter: {
        SecureByteArray::ReadAccess access(buffer);
        // With 4096-byte pages the data page ends at index 4091, four bytes being taken by the
        // head canary, so index 4092 is the first byte of the guard page behind it.
        std::fprintf(stderr, "%d\n", data[page - 4]);
        break;
    }
    case Touch::ReadAfterClose: {
        { SecureByteArray::WriteAccess access(buffer); data[0] = 7; }
        // The write access ended with the inner block, so this read must fault although the same
        // byte was writable a moment ago.
        std::fprintf(stderr, "%d\n", data[0]);
        break;
    }
    case Touch::ReadReleased: {
        volatile uint8_t* released = nullptr;
        {
            SecureByteArray gone(QByteArray(16, 's'));
            // Only the address is kept. The buffer ends with this block, and the read below goes
            // to a slot that has been given back.
            released = gone.data();
        }
        std::fprintf(stderr, "%d\n", released[0]);
        break;
    }
    }
    std::fprintf(stderr, "after\n");
    return 0;
}
} // namespace

// The names of these children are repeated as strings in AccessWithoutOpeningFaults and have to
// stay in step with them.
TEST_CHILD(secureReadWithoutAccess) { return touch(Touch::Read); }
TEST_CHILD(secureWriteWithoutAccess) { return touch(Touch::Write); }
TEST_CHILD(secureReadGuardBefore) { return touch(Touch::ReadGuardBefore); }
TEST_CHILD(secureReadGuardAfter) { return touch(Touch::ReadGuardAfter); }
TEST_CHILD(secureReadAfterClose) { return touch(Touch::ReadAfterClose); }
TEST_CHILD(secureReadReleased) { return touch(Touch::ReadReleased); }

TEST(SecureByteArray, DataPagesSitBetweenTwoGuardPages)
{
    // Even an empty buffer takes one data page, which holds the canaries, plus a guard page on
    // each side.
    ASSERT_EQ(SecureByteArray::mappingSize(0), 3 * page);
    struct Case {
        uint64_t size;
        uint64_t dataPages;
    };
    // Two canaries of four bytes share the data pages with the content. With 4096-byte pages, 4088
    // bytes fill one page exactly and 4089 need a second; 10000 + 8 bytes take three.
    const Case cases[] = {{0, 1}, {page - 8, 1}, {page - 7, 2}, {SecureByteArray::maxSize, 3}};
    for (const Case& c : cases) {
        SecureByteArray buffer(c.size);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(SecureByteArray::mappingSize(c.size), (2 + c.dataPages) * page) << c.size;
        // Opening gives the data pages other permissions than the guards. While closed they are
        // all inaccessible, and the kernel may list such neighbours as a single range.
        SecureByteArray::ReadAccess access(buffer);
        const uint8_t* head = buffer.data() - 4;
        const Mapping data = mappingAt(head);
        EXPECT_EQ(data.start, reinterpret_cast<quintptr>(head)) << c.size;
        EXPECT_EQ(data.end - data.start, c.dataPages * page) << c.size;
        EXPECT_EQ(data.permissions, QByteArray("r--p")) << c.size;
        EXPECT_EQ(permissionsAt(head - 1), QByteArray("---p")) << c.size;
        // The end of a range is exclusive, so this address is already the first byte of the rear
        // guard.
        EXPECT_EQ(permissionsAt(reinterpret_cast<const void*>(data.end)), QByteArray("---p")) << c.size;
    }
}

TEST(SecureByteArray, RefusesMoreThanTenThousandBytesWithAnException)
{
    // The limit is inclusive and shared by the constructors: one byte more is refused whether a
    // size or the bytes themselves are given.
    EXPECT_THROW(SecureByteArray(SecureByteArray::maxSize + 1), RuntimeException);
    EXPECT_THROW(SecureByteArray(QByteArray(10001, 'x')), RuntimeException);
    EXPECT_NO_THROW(SecureByteArray(SecureByteArray::maxSize));
}

TEST(SecureByteArray, ProtectionFollowsTheAccessCounters)
{
    SecureByteArray buffer(100);
    const uint8_t* head = buffer.data() - 4;
    EXPECT_EQ(permissionsAt(head), QByteArray("---p"));
    // Readers and writers are counted separately. The page is writable while a writer is open,
    // readable while only readers are, and closed when both counts reach zero.
    buffer.incrementReadAccess();
    EXPECT_EQ(permissionsAt(head), QByteArray("r--p"));
    buffer.incrementReadAccess();
    buffer.decrementReadAccess();
    EXPECT_EQ(permissionsAt(head), QByteArray("r--p")) << "the second reader is still open";
    buffer.incrementWriteAccess();
    EXPECT_EQ(permissionsAt(head), QByteArray("rw-p"));
    buffer.decrementWriteAccess();
    EXPECT_EQ(permissionsAt(head), QByteArray("r--p")) << "back to read-only, not to no access";
    buffer.decrementReadAccess();
    EXPECT_EQ(permissionsAt(head), QByteArray("---p"));
}

TEST(SecureByteArray, StartsZeroedAndCopiesBytes)
{
    SecureByteArray zero(32);
    {
        SecureByteArray::ReadAccess access(zero);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(zero.data()), 32), QByteArray(32, '\0'));
    }
    const QByteArray text("secret bytes");
    SecureByteArray fromText(text);
    // Braces are needed here: with parentheses the line would declare a function taking a
    // ByteArray.
    SecureByteArray fromBytes{ByteArray(text)};
    SecureByteArray copy(fromText);
    // A copy owns storage of its own, so changing or releasing one buffer cannot reach the other.
    EXPECT_NE(copy.data(), fromText.data());
    {
        SecureByteArray::ReadAccess a(copy);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(copy.data()), static_cast<int>(copy.size())), text);
    }
    // No access is open at this point, so the comparison has to open both buffers itself.
    EXPECT_TRUE(copy == fromText);
    EXPECT_TRUE(fromBytes == fromText);
    {
        SecureByteArray::WriteAccess w(copy);
        // Index 11 is the last of the 12 bytes, so the comparison has to go all the way to the end
        // to notice the change.
        copy.data()[11] ^= 1;
    }
    EXPECT_FALSE(copy == fromText);
    EXPECT_TRUE(SecureByteArray() == SecureByteArray());
    EXPECT_TRUE(SecureByteArray(0) == SecureByteArray(0));
    // Copying a buffer without storage gives another without storage, which is why data() stays
    // null.
    SecureByteArray emptyCopy{SecureByteArray()};
    EXPECT_EQ(emptyCopy.data(), nullptr);
    EXPECT_EQ(SecureByteArray(QByteArray()).size(), 0u);
}

TEST(SecureByteArray, SwapExchangesMappings)
{
    SecureByteArray a(QByteArray("aaaa"));
    SecureByteArray b(QByteArray("bbbbbb"));
    // Remembered to show that swap exchanges the storage and moves no bytes: the address turns up
    // in the other buffer.
    uint8_t* aData = a.data();
    a.swap(b);
    EXPECT_EQ(b.data(), aData);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b.size(), 4u);
    SecureByteArray::ReadAccess access(a);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(a.data()), 6), QByteArray("bbbbbb"));
}

TEST(SecureByteArray, CrossedSwapsOnTwoThreadsDoNotDeadlock)
{
    SecureByteArray a(QByteArray("aaaa"));
    SecureByteArray b(QByteArray("bbbb"));
    // The two threads name the same pair in opposite order. If swap locked its own buffer first
    // and then the other, each thread could hold one lock and wait for the second for good; the
    // test would then never finish.
    std::thread one([&] {
        for (int i = 0; i < 20000; ++i)
            a.swap(b);
    });
    std::thread two([&] {
        for (int i = 0; i < 20000; ++i)
            b.swap(a);
    });
    one.join();
    two.join();
    SecureByteArray::ReadAccess ra(a);
    SecureByteArray::ReadAccess rb(b);
    // The threads make 40000 swaps in total, an even number, so each text must be back where it
    // began.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(a.data()), 4), QByteArray("aaaa"));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b.data()), 4), QByteArray("bbbb"));
}

TEST(SecureByteArray, ReadersAndWritersOnManyThreads)
{
    SecureByteArray buffer(QByteArray(64, 'k'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&buffer, t] {
            for (int i = 0; i < 2000; ++i) {
                // Threads 0 and 2 read byte 0 while 1 and 3 write bytes 1 and 3, so no byte is
                // both read and written. The threads compete only for the access counters and the
                // page protection.
                if (t % 2 == 0) {
                    SecureByteArray::ReadAccess access(buffer);
                    volatile uint8_t first = buffer.data()[0];
                    (void)first;
                } else {
                    SecureByteArray::WriteAccess access(buffer);
                    buffer.data()[t] = static_cast<uint8_t>(i);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // With all accesses ended the page must be closed again. An update of the counters lost
    // between threads would leave it open or close it too early, and the latter would already have
    // crashed a thread.
    EXPECT_EQ(QByteArray("---p"), permissionsAt(buffer.data()));
}

TEST(SecureByteArray, AccessWithoutOpeningFaults)
{
    for (const char* child : {"secureReadWithoutAccess", "secureWriteWithoutAccess", "secureReadGuardBefore",
                              "secureReadGuardAfter", "secureReadAfterClose", "secureReadReleased"}) {
        const TestSupport::ChildResult result = TestSupport::runChild(QString::fromLatin1(child));
        EXPECT_TRUE(faulted(result)) << child << ": " << result.err.toStdString();
        // The first marker proves that the child got as far as the access, the missing second one
        // that the access did not complete. A fault during setup would not pass.
        EXPECT_TRUE(result.err.contains("before")) << child;
        EXPECT_FALSE(result.err.contains("after")) << child;
    }
}

TEST(SecureByteArray, OversizeRequestLogsABug)
{
    // Installed before the request so that it receives the entry logged on the way to the
    // exception.
    TestSupport::LogCapture capture;
    EXPECT_THROW(SecureByteArray(10001), RuntimeException);
    ASSERT_EQ(capture.count(Severity::Bug), 1);
    EXPECT_TRUE(capture.contains(Severity::Bug, "Size too large for this class: "));
    EXPECT_TRUE(capture.fullMessages().value(0).contains("size = ")) << capture.fullMessages().value(0).toStdString();
}

TEST(SecureByteArray, BrokenTailCanaryIsReportedOnceOnDestruction)
{
    TestSupport::LogCapture capture;
    {
        SecureByteArray buffer(QByteArray(100, 's'));
        uint8_t* data = buffer.data();
        // Declared after the buffer and so ended before it: the destructor finds the page closed
        // and has to open it again to look at the canaries.
        SecureByteArray::WriteAccess access(buffer);
        // Write one byte past the end, over the tail canary.
        data[buffer.size()] ^= 0xff;
    }
    EXPECT_EQ(capture.count(Severity::Critical), 1);
    EXPECT_TRUE(capture.contains(Severity::Critical, "Tail canary test failed"));
    EXPECT_FALSE(capture.contains(Severity::Critical, "Head canary test failed"));
}

TEST(SecureByteArray, BrokenHeadCanaryIsReported)
{
    TestSupport::LogCapture capture;
    {
        SecureByteArray buffer(8);
        SecureByteArray::WriteAccess access(buffer);
        // Index -1 is the last byte of the head canary, which occupies -4 to -1. XOR with a
        // nonzero value is sure to change it, whatever random value was drawn.
        buffer.data()[-1] ^= 0x01;
        buffer.checkCanaries();
    }
    // Once from the explicit check, once on destruction.
    EXPECT_EQ(capture.count(Severity::Critical), 2);
    EXPECT_TRUE(capture.contains(Severity::Critical, "Head canary test failed"));
    EXPECT_FALSE(capture.contains(Severity::Critical, "Tail canary test failed"));
}

TEST(SecureByteArray, IntactBuffersLogNothing)
{
    TestSupport::LogCapture capture;
    {
        SecureByteArray a(QByteArray("abc"));
        SecureByteArray b(a);
        a.checkCanaries();
        EXPECT_TRUE(a == b);
    }
    // The capture is checked for events of any severity, so creating, copying, checking and
    // comparing intact buffers must not produce even a low-level message.
    EXPECT_TRUE(capture.events().isEmpty()) << capture.fullMessages().join("\n").toStdString();
}

TEST(SecureByteArray, ReleasedSlotIsWipedInaccessibleAndReused)
{
    const QByteArray secret(200, 'k');
    uint8_t* released = nullptr;
    {
        // The 200 bytes and their canaries fit one data page. The stray write goes to offset 300,
        // beyond the tail canary at 200 to 203, so no canary report can reveal it.
        SecureByteArray buffer(secret);
        released = buffer.data();
        SecureByteArray::WriteAccess access(buffer);
        // A stray write past the tail canary, still inside the data page.
        buffer.data()[buffer.size() + 100] = 0x5a;
    }
    EXPECT_EQ(permissionsAt(released - 4), QByteArray("---p"));
    EXPECT_EQ(permissionsAt(released - 5), QByteArray("---p")) << "the guard page before it";

    // The last slot released is the next one taken, whole and zero.
    SecureByteArray next(page - 8);
    // Both sizes need one data page and so draw on the same slots. The larger one makes the whole
    // page readable as content, which shows that the wipe covered offset 300 and not just the 200
    // bytes in use.
    ASSERT_EQ(next.data(), released);
    SecureByteArray::ReadAccess access(next);
    const QByteArray bytes(reinterpret_cast<const char*>(next.data()), static_cast<int>(next.size()));
    EXPECT_EQ(bytes, QByteArray(static_cast<int>(page - 8), '\0'));
}

// release() does what destruction does, now: a damaged canary is reported,
// the slot goes back zero and inaccessible, and the buffer is left empty. A
// buffer open for writing (by a caller or held open) is closed by the release
// itself, its one protection change; the access still open and the buffer's
// end then change nothing.
TEST(SecureByteArray, ReleaseWipesClosesAndReturnsTheSlotAtOnce)
{
    // The state the buffer is in when release() is called, which decides how many protection
    // changes the call needs.
    enum Open { Closed, ByCaller, HeldOpen, NeverOpened };
    struct Case {
        Open open;
        uint64_t changes;
    };
    // A closed buffer costs two changes, one to open it for the check and the wipe and one to
    // close it. An open one needs only the closing. One that was never opened has nothing to check
    // or wipe and costs none.
    for (const Case c : {Case{ByCaller, 1}, Case{HeldOpen, 1}, Case{Closed, 2}, Case{NeverOpened, 0}}) {
        SCOPED_TRACE(int(c.open));
        TestSupport::LogCapture capture;
        uint8_t* released = nullptr;
        uint64_t atEnd = 0;
        {
            std::unique_ptr<SecureByteArray> buffer = c.open == HeldOpen
                                                          ? std::make_unique<SecureByteArray>(200, SecureByteArray::heldOpen)
                                                          : std::make_unique<SecureByteArray>(200);
            released = buffer->data();
            // Skipped for NeverOpened, because the filling access would itself open the buffer and
            // spoil the case.
            if (c.open != NeverOpened) {
                SecureByteArray::WriteAccess fill(*buffer);
                std::memset(buffer->data(), 'k', buffer->size());
                buffer->data()[buffer->size()] ^= 0xff; // over the tail canary
            }
            // Optional, so that the access can start after the filling and be ended by hand once
            // release() has already emptied the buffer.
            std::optional<SecureByteArray::WriteAccess> access;
            if (c.open == ByCaller)
                access.emplace(*buffer);
            const uint64_t before = SecureByteArray::protectionChanges();
            buffer->release();
            EXPECT_EQ(SecureByteArray::protectionChanges() - before, c.changes);
            EXPECT_EQ(buffer->data(), nullptr);
            EXPECT_EQ(buffer->size(), 0u);
            EXPECT_EQ(permissionsAt(released - 4), QByteArray("---p"));
            atEnd = SecureByteArray::protectionChanges();
            // The access ends first and the buffer after it, since the access refers to the
            // buffer. Neither may touch the slot, which belongs to the pool again.
            access.reset();
            buffer.reset();
            EXPECT_EQ(SecureByteArray::protectionChanges(), atEnd) << "nothing left to close";
        }
        // NeverOpened skipped the damage too, so there is nothing to report; the other cases log
        // the tail canary once, from release(), and not a second time at the buffer's end.
        EXPECT_EQ(capture.count(Severity::Critical), c.open == NeverOpened ? 0 : 1);

        // The slot released is the next one taken, whole and zero.
        SecureByteArray next(page - 8);
        ASSERT_EQ(next.data(), released);
        SecureByteArray::ReadAccess access(next);
        const QByteArray bytes(reinterpret_cast<const char*>(next.data()), static_cast<int>(next.size()));
        EXPECT_EQ(bytes, QByteArray(static_cast<int>(page - 8), '\0'));
    }
}

TEST(SecureByteArray, SlotsOfEverySizeClassSitBetweenGuardPages)
{
    // More buffers than one chunk holds, of each class: 1, 2 and 3 data pages.
    for (const uint64_t size : {uint64_t(0), page, SecureByteArray::maxSize}) {
        const uint64_t pages = SecureByteArray::dataPages(size);
        std::vector<std::unique_ptr<SecureByteArray>> buffers;
        // 2n + 1 live buffers can't fit in two chunks of n slots, so they spread over at least
        // three. The vector keeps them alive, or the loop would get the same slot again and again.
        for (uint64_t i = 0; i < 2 * SecureSlotPool::slotsPerChunk(pages) + 1; ++i)
            buffers.push_back(std::make_unique<SecureByteArray>(size));
        // Checked only after all are taken, so that mapping a later chunk or handing out a
        // neighbour is shown not to have disturbed an earlier slot.
        for (const auto& buffer : buffers) {
            // Ends with each round, so the neighbouring slots are closed while this one is
            // inspected and its range can't merge with theirs.
            SecureByteArray::ReadAccess access(*buffer);
            const Mapping data = mappingAt(buffer->data() - 4);
            ASSERT_EQ(data.start, reinterpret_cast<quintptr>(buffer->data() - 4)) << size;
            ASSERT_EQ(data.end - data.start, pages * page) << size;
            ASSERT_EQ(data.permissions, QByteArray("r--p")) << size;
            ASSERT_EQ(permissionsAt(buffer->data() - 5), QByteArray("---p")) << size;
            ASSERT_EQ(permissionsAt(reinterpret_cast<const void*>(data.end)), QByteArray("---p")) << size;
        }
    }
}

TEST(SecureByteArray, CanariesAreFreshPerBufferAndWrittenOnFirstOpening)
{
    std::set<uint32_t> heads;
    std::set<uint32_t> tails;
    for (int i = 0; i < 64; ++i) {
        SecureByteArray buffer(40);
        // The canaries are written on the first opening, so they can be read only once an access
        // is held.
        SecureByteArray::ReadAccess access(buffer);
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, buffer.data() - 4, 4);
        std::memcpy(&tail, buffer.data() + 40, 4);
        heads.insert(head);
        tails.insert(tail);
    }
    // 64 draws of 32 bits: a repeat would point at a broken generator.
    EXPECT_EQ(heads.size(), 64u);
    EXPECT_EQ(tails.size(), 64u);
}

TEST(SecureByteArray, CanaryDamagedInAReusedSlotIsStillReported)
{
    { SecureByteArray warm(QByteArray(30, 'w')); }
    TestSupport::LogCapture capture;
    {
        SecureByteArray buffer(QByteArray(30, 'x'));
        SecureByteArray::WriteAccess access(buffer);
        // Index -4 is the first byte of the head canary and index 30 the first byte of the tail
        // canary. Together with the earlier tests this covers damage at either end of the head
        // canary.
        buffer.data()[-4] ^= 0x80;
        buffer.data()[30] ^= 0x01;
    }
    EXPECT_EQ(capture.count(Severity::Critical), 2);
    EXPECT_TRUE(capture.contains(Severity::Critical, "Head canary test failed"));
    EXPECT_TRUE(capture.contains(Severity::Critical, "Tail canary test failed"));
}

// Eight threads take, fill, copy, compare, swap and release buffers of every
// size class at once; each checks its own bytes throughout.
TEST(SecureByteArray, SlotsOnEightThreads)
{
    // The threads count mismatches here and the main thread asserts once after joining, so a
    // failure isn't reported thousands of times.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            const uint64_t sizes[] = {0, 32, 200, page - 8, page, SecureByteArray::maxSize};
            for (int i = 0; i < 300; ++i) {
                // The offset by thread number makes the threads work on different sizes at the
                // same moment, so slots of the three page counts are taken and released side by
                // side.
                const uint64_t size = sizes[(t + i) % 6];
                // Thread 2 fills with 'c' and 'C', for example. Each thread has its own pair of
                // letters, so bytes leaking from another thread's slot are noticed.
                const QByteArray mine(static_cast<int>(size), static_cast<char>('a' + t));
                SecureByteArray a(mine);
                SecureByteArray copy(a);
                SecureByteArray b(QByteArray(static_cast<int>(size), static_cast<char>('A' + t)));
                if (!(copy == a))
                    ++failures;
                // After the swap b holds the lower-case bytes and a the upper-case ones, so b must
                // equal mine and a must differ from the copy taken earlier. Size zero is left out,
                // since empty buffers compare equal.
                a.swap(b);
                {
                    SecureByteArray::ReadAccess access(b);
                    if (size > 0 && QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(size)) != mine)
                        ++failures;
                }
                if (size > 0 && a == copy)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SecureByteArray, HeldOpenBufferIsWritableForItsLifeAndClosedWhenReleased)
{
    TestSupport::LogCapture capture;
    uint8_t* data = nullptr;
    {
        // No access object is opened in this test to write: the buffer holds a write access of its
        // own from construction to release.
        SecureByteArray buffer(64, SecureByteArray::heldOpen);
        data = buffer.data();
        EXPECT_EQ(permissionsAt(data - 4), QByteArray("rw-p"));
        data[0] = 42;
        { SecureByteArray::ReadAccess reader(buffer); }
        EXPECT_EQ(permissionsAt(data - 4), QByteArray("rw-p")) << "a closing reader leaves the buffer's own access";
        // The copy is held open as well, so its bytes can be read directly in the next line.
        SecureByteArray copy(buffer, SecureByteArray::heldOpen);
        EXPECT_EQ(copy.data()[0], 42);
        EXPECT_TRUE(copy == buffer);
        // Over the tail canary: still found when the buffer is released.
        data[64] ^= 0xff;
    }
    // The address is read after the scope, when the buffer's own access has ended with it.
    EXPECT_EQ(permissionsAt(data - 4), QByteArray("---p"));
    EXPECT_EQ(capture.count(Severity::Critical), 1);
    EXPECT_TRUE(capture.contains(Severity::Critical, "Tail canary test failed"));
    // A source without storage leaves nothing to hold open, so the request is accepted and the
    // copy simply has no storage either.
    SecureByteArray emptyCopy(SecureByteArray(), SecureByteArray::heldOpen);
    EXPECT_EQ(emptyCopy.data(), nullptr);
}

} // namespace SecureByteArrayTestLocal
