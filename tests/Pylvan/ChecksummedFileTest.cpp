/*
 * Pins the byte format of a checksummed file and how such files are read, written and replaced.
 * The format is a 4-byte magic number, a 4-byte big-endian content length, the content, and a
 * 32-byte Keccak-256 hash of the content at the end. The decoding tests build an encoded array,
 * change chosen bytes and compare the message thrown. The tests of failed writes run in child
 * processes, because they change a resource limit or mount a disk; the child's exit code tells
 * which step went wrong.
 */
#include "Pylvan/ChecksummedFile.h"

#include "Wemba/Logging/RuntimeException.h"

#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/SmallDisk.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <sys/resource.h>

namespace ChecksummedFileTestLocal {

namespace {

// Keccak-256 of "abc" with Keccak's own padding (SHA3-256 would be 3a985da7...).
const QByteArray keccakAbc =
    QByteArray::fromHex("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

// Gives the message of the refusal, or a null string when the data is accepted. A case that should
// be refused but is decoded therefore fails its comparison with the expected text.
QString decodeError(const QByteArray& data)
{
    try {
        ChecksummedFile::decode(data);
    } catch (const RuntimeException& e) {
        return e.message();
    }
    return QString();
}

// True only if the file opened and took every byte, so a short write counts as a failure too.
bool writeRaw(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A file that cannot be opened reads as empty. Compared with the bytes of an encoded file, which
// has at least 40, a lost file therefore shows up as a difference.
QByteArray readRaw(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ChecksummedFile, EncodesAbcAsMagicLengthContentAndKeccak)
{
    const QByteArray encoded = ChecksummedFile::encode("abc");
    // 4 bytes of magic, 4 of length, 3 of content and 32 of hash make 43. The hash thus starts at
    // offset 11.
    EXPECT_EQ(encoded.size(), 43);
    EXPECT_EQ(encoded.left(11).toHex(), QByteArray("5fe21a7d00000003616263"));
    EXPECT_EQ(encoded.mid(11), keccakAbc);
    EXPECT_EQ(ChecksummedFile::decode(encoded), QByteArray("abc"));
}

TEST(ChecksummedFile, RoundTripsContentOfManySizes)
{
    // Sizes just below, at and above the 32 bytes of the hash, and 70000, whose length no longer
    // fits into two bytes of the header.
    for (int size : {1, 31, 32, 33, 1000, 70000}) {
        QByteArray content(size, '\0');
        for (int i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + 3);
        EXPECT_EQ(ChecksummedFile::decode(ChecksummedFile::encode(content)), content) << size;
    }
}

TEST(ChecksummedFile, EmptyContentEncodesToFortyBytesThatCannotBeRead)
{
    // Without content only the 8 header bytes and the 32 hash bytes remain, and decoding asks for
    // more than these 40. Encoding an empty array works, but the result does not decode.
    const QByteArray encoded = ChecksummedFile::encode(QByteArray());
    EXPECT_EQ(encoded.size(), 40);
    EXPECT_EQ(decodeError(encoded), QStringLiteral("The size of the contents does not match the expected size. Got 40 "
                                                   "bytes, expected more than 40 bytes."));
}

TEST(ChecksummedFile, BytesBetweenContentAndFooterAreIgnored)
{
    QByteArray data = ChecksummedFile::encode("abc");
    // The header still says 3, while the array grows from 43 to 50 bytes. Decoding passes because
    // the content is counted from the front and the hash is taken from the last 32 bytes.
    data.insert(11, QByteArray("padding"));
    EXPECT_EQ(ChecksummedFile::decode(data), QByteArray("abc"));
}

TEST(ChecksummedFile, HostileInputIsRefusedWithItsOwnMessage)
{
    // 8 header bytes, 8 of content and 32 of hash: 48 bytes in all, with the content at offsets 8
    // to 15 and the hash from 16 on.
    const QByteArray good = ChecksummedFile::encode("abcdefgh");
    auto flipped = [&](int index, char mask) {
        QByteArray data = good;
        data[index] = static_cast<char>(data[index] ^ mask);
        return data;
    };
    // Header and content stay intact and the size is still 48, so the size and magic checks pass
    // and only the hash can be refused.
    QByteArray sha3Footer = good.left(16) + QByteArray(32, 'x');

    struct Case {
        const char* name;
        QByteArray data;
        QString message;
    };
    const QString tooSmall = QStringLiteral("The size of the contents does not match the expected size.");
    const QString sizeMismatch = QStringLiteral("The size of the contents does not match the size in the header.");
    const QString badMagic = QStringLiteral("Header magic number does not match the expect one.");
    const QString badHash = QStringLiteral("The embedded hash in the content is incorrect. Got 0x");
    // The two huge lengths guard the sum of length and 40 against wrapping at 32 bits: 0xffffffff
    // + 40 would become 39 and 0xffffffd8 + 40 would become 0, both of which fit into 48 bytes.
    // Cutting one footer byte leaves 47 where 48 are needed, and a claimed length of 9 needs 49.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), tooSmall},
        {"one byte", QByteArray(1, 'x'), tooSmall},
        {"forty bytes", good.left(40), tooSmall},
        {"truncated footer", good.left(good.size() - 1), sizeMismatch},
        {"wrong magic", QByteArray(4, '\0') + good.mid(4), badMagic},
        {"length claims one more", good.left(4) + bigEndian32(9) + good.mid(8), sizeMismatch},
        {"length near 2^32", good.left(4) + bigEndian32(0xffffffffu) + good.mid(8), sizeMismatch},
        {"length 2^32 - 40", good.left(4) + bigEndian32(0xffffffd8u) + good.mid(8), sizeMismatch},
        {"flipped content bit", flipped(9, 0x10), badHash},
        {"flipped footer bit", flipped(good.size() - 1, 0x01), badHash},
        {"footer of another hash", sha3Footer, badHash},
        {"all zero", QByteArray(100, '\0'), badMagic},
    };
    // Only the start is compared, since the messages go on with the values found.
    for (const Case& c : cases)
        EXPECT_TRUE(decodeError(c.data).startsWith(c.message)) << c.name << ": " << decodeError(c.data).toStdString();
}

TEST(ChecksummedFile, MessagesCarryTheFoundValues)
{
    // 41 bytes are the fewest that pass the minimum size. Four bytes of 0x01 read as 16843009, for
    // the magic and for the length alike; the message shows that the magic is checked first.
    EXPECT_EQ(decodeError(QByteArray(41, '\x01')),
              QStringLiteral("Header magic number does not match the expect one. Got 16843009, expected 1608653437."));
    const QByteArray good = ChecksummedFile::encode("abc");
    EXPECT_EQ(decodeError(good.left(4) + bigEndian32(4) + good.mid(8)),
              QStringLiteral("The size of the contents does not match the size in the header. Got 43bytes, expected 4 "
                             "bytes."));
}

TEST(ChecksummedFile, FlippedBitLogsOneErrorThenThrowsWithBothHashes)
{
    QByteArray data = ChecksummedFile::encode("abc");
    // Offset 8 is the first content byte, so "abc" becomes "bbc" under the stored hash of "abc".
    // The message gives the stored hash as the one found and the hash computed over "bbc" as the
    // expected one.
    data[8] = 'b';
    TestSupport::LogCapture capture;
    const QString message = decodeError(data);
    const QString stored = QString::fromLatin1(keccakAbc.toHex());
    const QString computed =
        QString::fromLatin1(QCryptographicHash::hash("bbc", QCryptographicHash::Keccak_256).toHex());
    EXPECT_EQ(message, QStringLiteral("The embedded hash in the content is incorrect. Got 0x%1, exected 0x%2.")
                           .arg(stored, computed));
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(
        Severity::Error,
        QStringLiteral("The embedded hash in the content is incorrect. Got %1, expected %2").arg(stored, computed)));
}

TEST(ChecksummedFile, WriteFileCreatesTheDirectoryChainAndReadsBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a/b/c/file");
    ASSERT_TRUE(ChecksummedFile::writeFile(path, "content"));
    EXPECT_EQ(readRaw(path), ChecksummedFile::encode("content"));
    EXPECT_EQ(ChecksummedFile::readFile(path), QByteArray("content"));
    // The second write meets an existing directory and an existing file, and must replace the
    // content.
    ASSERT_TRUE(ChecksummedFile::writeFile(path, "other"));
    EXPECT_EQ(ChecksummedFile::readFile(path), QByteArray("other"));
}

TEST(ChecksummedFile, ReadFileRefusesMissingAndCorruptFiles)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing");
    try {
        ChecksummedFile::readFile(missing);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("File \"%1\" does not exist.").arg(missing));
    }
    const QString corrupt = dir.filePath("corrupt");
    ASSERT_TRUE(writeRaw(corrupt, QByteArray(20, 'x')));
    EXPECT_THROW(ChecksummedFile::readFile(corrupt), RuntimeException);
    // A directory opens but reads nothing.
    EXPECT_THROW(ChecksummedFile::readFile(dir.path()), RuntimeException);
}

TEST(ChecksummedFile, WriteFileRefusesAnUncreatableDirectory)
{
    QTemporaryDir dir;
    // A regular file stands where a directory is needed, so "plain/sub" cannot be created. The
    // file itself must survive the attempt.
    ASSERT_TRUE(writeRaw(dir.filePath("plain"), "x"));
    TestSupport::LogCapture capture;
    EXPECT_FALSE(ChecksummedFile::writeFile(dir.filePath("plain/sub/file"), "content"));
    EXPECT_TRUE(capture.contains(Severity::Error, QStringLiteral("Could not create directory ")));
    EXPECT_EQ(readRaw(dir.filePath("plain")), QByteArray("x"));
}

// Writes a file, then fails to replace it because the file size limit stops
// the write: the old file must stay byte for byte.
TEST_CHILD(checksummedFailedWrite)
{
    const QString path = args.value(0);
    if (!ChecksummedFile::writeFile(path, "old content"))
        return 2;
    const QByteArray before = readRaw(path);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that writeFile can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered as well and stays for the rest of the process, which is why this
    // runs in a child. The old file takes 51 bytes; the new one would take 100040.
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 3;
    if (ChecksummedFile::writeFile(path, QByteArray(100000, 'n')))
        return 4;
    if (readRaw(path) != before)
        return 5;
    // Hidden files are listed too, so a temporary file left by the failed write would make the
    // count 2.
    if (QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden).size() != 1)
        return 6;
    return 0;
}

TEST(ChecksummedFile, FailedWriteLeavesTheOldFileIntact)
{
    QTemporaryDir dir;
    const auto result = TestSupport::runChild("checksummedFailedWrite", {dir.filePath("file")});
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

TEST(ChecksummedFile, SyncDirectoryReportsADirectoryItCannotOpen)
{
    QTemporaryDir dir;
    TestSupport::LogCapture capture;
    EXPECT_TRUE(ChecksummedFile::syncDirectory(dir.path()));
    EXPECT_EQ(capture.count(Severity::Error), 0);
    // One path does not exist; the other is made a regular file inside the loop, just before it is
    // tried.
    for (const QString& path : {dir.filePath("missing"), dir.filePath("file")}) {
        if (path.endsWith("file")) {
            ASSERT_TRUE(writeRaw(path, "not a directory"));
        }
        // Drops the error of the path before, so that exactly one is counted for each path.
        capture.clear();
        EXPECT_FALSE(ChecksummedFile::syncDirectory(path)) << path.toStdString();
        ASSERT_EQ(capture.count(Severity::Error), 1);
        EXPECT_TRUE(capture.fullMessages().value(0).contains(path));
    }
}

namespace {

// On a full disk a replacement fails, is reported, and leaves the old file
// and no temporary file; with room again it succeeds.
TEST_CHILD(checksummedFullDisk)
{
    const QString disk = args.value(0);
    if (!TestSupport::mountSmallDisk(disk, 64))
        return TestSupport::smallDiskUnavailable;
    const QString path = disk + "/dir/file";
    if (!ChecksummedFile::writeFile(path, "old content"))
        return 2;
    const QByteArray before = readRaw(path);
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 3;
    TestSupport::LogCapture capture;
    // Even one byte of content needs 41 bytes on disk and must fail. The old file and the
    // directory are checked after each size, not just at the end.
    for (int size : {1, 5000, 100000}) {
        if (ChecksummedFile::writeFile(path, QByteArray(size, 'n')))
            return 4;
        if (readRaw(path) != before)
            return 5;
        if (QDir(disk + "/dir").entryList(QDir::Files | QDir::Hidden).size() != 1)
            return 6;
    }
    if (!capture.contains(Severity::Error, "No space left on device"))
        return 7;
    // With the filler gone the same path must be writable again: the earlier failures left nothing
    // behind that blocks it.
    if (!QFile::remove(disk + "/filler") || !ChecksummedFile::writeFile(path, QByteArray(5000, 'n')))
        return 8;
    return ChecksummedFile::readFile(path) == QByteArray(5000, 'n') ? 0 : 9;
}

TEST(ChecksummedFile, AFullDiskFailsTheWriteAndKeepsTheOldFile)
{
    QTemporaryDir dir;
    const auto result = TestSupport::runOnSmallDisk("checksummedFullDisk", {dir.path()});
    // Asked before the exit code is compared: a child that could not mount its disk has tested
    // nothing, which is no failure of the write.
    if (TestSupport::smallDiskSkipped(result))
        GTEST_SKIP() << "mounting a small tmpfs in a user namespace is not permitted here";
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

} // namespace

} // namespace ChecksummedFileTestLocal
