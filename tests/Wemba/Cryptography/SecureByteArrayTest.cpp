#include "Wemba/Cryptography/SecureByteArray.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
// One line of /proc/self/maps: the mapping [start, end) and its permissions ("r--p").
struct Mapping {
    quintptr start = 0;
    quintptr end = 0;
    QByteArray permissions;
};

Mapping mappingAt(const void* address)
{
    const auto target = reinterpret_cast<quintptr>(address);
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size; read line by line.
    for (QByteArray line = maps.readLine(); !line.isEmpty(); line = maps.readLine()) {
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

const uint64_t page = SecureByteArray::getPageSize();

// True when the child ended by a memory fault: the signal itself, or the
// report of a sanitizer that caught it.
bool faulted(const TestSupport::ChildResult& result)
{
    if (result.signaled)
        return result.signal == SIGSEGV || result.signal == SIGBUS;
    return result.exited && result.exitCode != 0 && result.err.contains("SEGV");
}

enum class Touch { Read, Write, ReadGuardBefore, ReadGuardAfter, ReadAfterClose };

int touch(Touch what)
{
    SecureByteArray buffer(64);
    volatile uint8_t* data = buffer.data();
    std::fprintf(stderr, "before\n");
    std::fflush(stderr);
    switch (what) {
    case Touch::Read:
        std::fprintf(stderr, "%d\n", data[0]);
        break;
    case Touch::Write:
        data[0] = 1;
        break;
    case Touch::ReadGuardBefore: {
        SecureByteArray::ReadAccess access(buffer);
        std::fprintf(stderr, "%d\n", data[-5]);
        break;
    }
    case Touch::ReadGuardAfter: {
        SecureByteArray::ReadAccess access(buffer);
        std::fprintf(stderr, "%d\n", data[page - 4]);
        break;
    }
    case Touch::ReadAfterClose: {
        { SecureByteArray::WriteAccess access(buffer); data[0] = 7; }
        std::fprintf(stderr, "%d\n", data[0]);
        break;
    }
    }
    std::fprintf(stderr, "after\n");
    return 0;
}
} // namespace

TEST_CHILD(secureReadWithoutAccess) { return touch(Touch::Read); }
TEST_CHILD(secureWriteWithoutAccess) { return touch(Touch::Write); }
TEST_CHILD(secureReadGuardBefore) { return touch(Touch::ReadGuardBefore); }
TEST_CHILD(secureReadGuardAfter) { return touch(Touch::ReadGuardAfter); }
TEST_CHILD(secureReadAfterClose) { return touch(Touch::ReadAfterClose); }

TEST(SecureByteArray, DataPagesSitBetweenTwoGuardPages)
{
    ASSERT_EQ(SecureByteArray::mappingSize(0), 3 * page);
    struct Case {
        uint64_t size;
        uint64_t dataPages;
    };
    const Case cases[] = {{0, 1}, {page - 8, 1}, {page - 7, 2}, {SecureByteArray::maxSize, 3}};
    for (const Case& c : cases) {
        SecureByteArray buffer(c.size);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(SecureByteArray::mappingSize(c.size), (2 + c.dataPages) * page) << c.size;
        SecureByteArray::ReadAccess access(buffer);
        const uint8_t* head = buffer.data() - 4;
        const Mapping data = mappingAt(head);
        EXPECT_EQ(data.start, reinterpret_cast<quintptr>(head)) << c.size;
        EXPECT_EQ(data.end - data.start, c.dataPages * page) << c.size;
        EXPECT_EQ(data.permissions, QByteArray("r--p")) << c.size;
        EXPECT_EQ(permissionsAt(head - 1), QByteArray("---p")) << c.size;
        EXPECT_EQ(permissionsAt(reinterpret_cast<const void*>(data.end)), QByteArray("---p")) << c.size;
    }
}

TEST(SecureByteArray, RefusesMoreThanTenThousandBytesWithAnException)
{
    EXPECT_THROW(SecureByteArray(SecureByteArray::maxSize + 1), RuntimeException);
    EXPECT_THROW(SecureByteArray(QByteArray(10001, 'x')), RuntimeException);
    EXPECT_NO_THROW(SecureByteArray(SecureByteArray::maxSize));
}

TEST(SecureByteArray, ProtectionFollowsTheAccessCounters)
{
    SecureByteArray buffer(100);
    const uint8_t* head = buffer.data() - 4;
    EXPECT_EQ(permissionsAt(head), QByteArray("---p"));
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
    SecureByteArray fromBytes{ByteArray(text)};
    SecureByteArray copy(fromText);
    EXPECT_NE(copy.data(), fromText.data());
    {
        SecureByteArray::ReadAccess a(copy);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(copy.data()), static_cast<int>(copy.size())), text);
    }
    EXPECT_TRUE(copy == fromText);
    EXPECT_TRUE(fromBytes == fromText);
    {
        SecureByteArray::WriteAccess w(copy);
        copy.data()[11] ^= 1;
    }
    EXPECT_FALSE(copy == fromText);
    EXPECT_TRUE(SecureByteArray() == SecureByteArray());
    EXPECT_TRUE(SecureByteArray(0) == SecureByteArray(0));
    SecureByteArray emptyCopy{SecureByteArray()};
    EXPECT_EQ(emptyCopy.data(), nullptr);
    EXPECT_EQ(SecureByteArray(QByteArray()).size(), 0u);
}

TEST(SecureByteArray, SwapExchangesMappings)
{
    SecureByteArray a(QByteArray("aaaa"));
    SecureByteArray b(QByteArray("bbbbbb"));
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
    EXPECT_EQ(QByteArray("---p"), permissionsAt(buffer.data()));
}

TEST(SecureByteArray, AccessWithoutOpeningFaults)
{
    for (const char* child : {"secureReadWithoutAccess", "secureWriteWithoutAccess", "secureReadGuardBefore",
                              "secureReadGuardAfter", "secureReadAfterClose"}) {
        const TestSupport::ChildResult result = TestSupport::runChild(QString::fromLatin1(child));
        EXPECT_TRUE(faulted(result)) << child << ": " << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("before")) << child;
        EXPECT_FALSE(result.err.contains("after")) << child;
    }
}

TEST(SecureByteArray, OversizeRequestLogsABug)
{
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
    EXPECT_TRUE(capture.events().isEmpty()) << capture.fullMessages().join("\n").toStdString();
}
