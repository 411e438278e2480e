/*
 * Runs the two range copies of SeekFile, copyFileRange() and pcopy(), side by side on the same
 * input and expects equal results. The fixture writes a source file of pseudo-random bytes and
 * keeps them in memory. Each test copies ranges into two separate outputs, then compares return
 * values, file contents and, where the input runs out, the logged warnings.
 */
#include "Support/Files.h"
#include "Wemba/Serialization/Dara/SeekFile.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <random>

namespace SeekFileTestLocal {

namespace {

using TestSupport::readFile;

using Dara::SeekFile;

QByteArray randomBytes(int size, unsigned seed)
{
    QByteArray bytes(size, '\0');
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 random(seed);
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

class DaraSeekFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 3145851 bytes: long enough for the 2101253-byte copy from offset 4096, which ends at
        // 2105349, and not a multiple of a page.
        _source = randomBytes(3 * 1024 * 1024 + 123, 1);
        QFile file(path("source"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(_source), _source.size());
    }

    QString path(const QString& name) const { return _dir.filePath(name); }

    QTemporaryDir _dir;
    QByteArray _source;
};

TEST_F(DaraSeekFileTest, KernelAndPortableCopiesGiveTheSameBytes)
{
    QFile input(path("source"));
    ASSERT_TRUE(input.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    // A position other than zero shows whether a copy moves the input or resets it to the start.
    ASSERT_TRUE(input.seek(17));
    SeekFile kernel(path("kernel"));
    SeekFile portable(path("portable"));
    ASSERT_TRUE(kernel.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    ASSERT_TRUE(portable.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    // A range larger than the 1 MiB buffer, written past the end of the output.
    const std::size_t length = 2 * 1024 * 1024 + 4096 + 5;
    EXPECT_EQ(kernel.copyFileRange(input, 4096, 8192, length), length);
    EXPECT_EQ(portable.pcopy(input, 4096, 8192, length), length);
    // Written after the big copy, at the start of the output. Bytes 100 to 8191 are then never
    // written and must read as zeros, and the data from 8192 on must stay as it was.
    EXPECT_EQ(kernel.copyFileRange(input, 0, 0, 100), 100u);
    EXPECT_EQ(portable.pcopy(input, 0, 0, 100), 100u);
    EXPECT_EQ(kernel.copyFileRange(input, 0, 0, 0), 0u);
    EXPECT_EQ(portable.pcopy(input, 0, 0, 0), 0u);

    // Neither copy moved a file position.
    EXPECT_EQ(input.pos(), 17);
    EXPECT_EQ(kernel.pos(), 0);
    kernel.close();
    portable.close();

    const QByteArray kernelBytes = readFile(path("kernel"));
    EXPECT_EQ(kernelBytes, readFile(path("portable")));
    ASSERT_EQ(kernelBytes.size(), int(8192 + length));
    EXPECT_EQ(kernelBytes.left(100), _source.left(100));
    EXPECT_EQ(kernelBytes.mid(100, 8092), QByteArray(8092, '\0'));
    EXPECT_EQ(kernelBytes.mid(8192), _source.mid(4096, int(length)));
}

TEST_F(DaraSeekFileTest, CopiesStopShortAtTheEndOfTheInput)
{
    QFile input(path("source"));
    ASSERT_TRUE(input.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    SeekFile kernel(path("kernel"));
    SeekFile portable(path("portable"));
    ASSERT_TRUE(kernel.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    ASSERT_TRUE(portable.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // With 1000 bytes left and 5000 asked for, both copies must report 1000 rather than fail.
    const std::uint64_t start = std::uint64_t(_source.size()) - 1000;
    TestSupport::LogCapture log;
    EXPECT_EQ(kernel.copyFileRange(input, start, 0, 5000), 1000u);
    // The kernel copy hands the rest to the portable one, which finds the end too.
    EXPECT_TRUE(log.contains(Severity::Warning, "copy_file_range() returned < zero"));
    EXPECT_TRUE(log.contains(Severity::Warning, "Even pread() does not like us"));
    // Without this, the warning left by the kernel copy would satisfy the check on the portable
    // one.
    log.clear();
    EXPECT_EQ(portable.pcopy(input, start, 0, 5000), 1000u);
    EXPECT_TRUE(log.contains(Severity::Warning, "Even pread() does not like us"));
    EXPECT_EQ(readFile(path("kernel")), _source.right(1000));
    EXPECT_EQ(readFile(path("portable")), _source.right(1000));
}

} // namespace

} // namespace SeekFileTestLocal
