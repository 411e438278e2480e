/*
 * Exercises an append-only log of signed device heads, kept as one file for each device with one
 * encrypted line for each head. Most tests write a file, either through updateHead or as raw
 * bytes, then open a log on the directory and compare its latest head, history and device ids with
 * what the file holds. Others feed single lines or in-memory devices straight to the static line
 * functions. The recurring rules are that the newest readable line is the latest head, that an
 * older head is refused, and that damaged lines are skipped and not repaired.
 */
#include "Pylvan/Sync/FileHeadLog.h"
#include "Pylvan/Sync/SignedRecords.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace FileHeadLogTestLocal {

using TestSupport::headAt;
using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::utcAt;
using TestSupport::versionId;
using TestSupport::writeFile;

namespace {

// Supplies the directory, key and device that the tests share, but no log: each test constructs
// its own, and often a second one to see what was really written to disk.
class FileHeadLogTest : public ::testing::Test {
protected:
    QTemporaryDir _temp;
    // This directory does not exist at the start. Either the log makes it with its first head or
    // writeLog does.
    QString _dir = QDir(_temp.path()).filePath("project/headlog");
    SymmetricKey _key = SymmetricKey::generateKey();
    PrivateKey _device = PrivateKey::random();
    PeerKey _peer = _device.publicKey();

    // A device's file is named by its key in base64, which is how the log gets from file names to
    // device ids.
    QString pathOf(const PeerKey& peer) const { return QDir(_dir).filePath(peer.encodeBase64()); }
    QString path() const { return pathOf(_peer); }

    DeviceHead head(char id, const QString& time) const { return headAt(_device, {versionId(id)}, utcAt(time)); }
    // The encoded line comes without its line feed, which is added here. Tests that need the bare
    // line chop one byte off again.
    QByteArray line(const DeviceHead& head) const { return FileHeadLog::encodeLine(_key, head) + '\n'; }

    // Writes the bytes as the device's file, the directory made first.
    void writeLog(const QByteArray& bytes, const PeerKey& peer)
    {
        ASSERT_TRUE(QDir().mkpath(_dir));
        writeFile(pathOf(peer), bytes);
    }
    void writeLog(const QByteArray& bytes) { writeLog(bytes, _peer); }
};

TEST_F(FileHeadLogTest, TheFirstHeadIsOneEncryptedLineThatAFreshLogReadsBack)
{
    const DeviceHead first = head('a', "10:00:00.000");
    FileHeadLog log(_dir, _key);
    EXPECT_TRUE(log.deviceIds().isEmpty());
    // Opening a log and listing its devices must leave nothing on disk.
    EXPECT_FALSE(QDir(_dir).exists());

    ASSERT_TRUE(log.updateHead(first));
    EXPECT_EQ(log.deviceIds(), Set<PeerKey>({_peer}));
    EXPECT_EQ(QDir(_dir).entryList(QDir::Files), QStringList({_peer.encodeBase64()}));
    // 32 bytes are 256 bits, and at 6 bits a character they take 43 characters without padding.
    EXPECT_EQ(_peer.encodeBase64().size(), 43);

    const QByteArray bytes = readFile(path());
    ASSERT_TRUE(bytes.endsWith('\n'));
    EXPECT_EQ(bytes.count('\n'), 1);
    const QByteArray raw = fromBase64Url(QString::fromLatin1(bytes.chopped(1)));
    // Decoding is lenient enough to hide small differences, so the bytes are encoded again and
    // must give exactly the text in the file.
    EXPECT_EQ(toBase64Url(raw).toLatin1(), bytes.chopped(1)) << "base64url without padding";
    const QByteArray plaintext = ModelToBix::convert(first, true);
    ASSERT_EQ(raw.size(), 16 + plaintext.size()) << "a 16-byte nonce and no tag";
    // Decrypting by hand, with the first 16 bytes as the nonce and the rest as the ciphertext,
    // pins down the file format without relying on the log's own parser.
    EXPECT_EQ(_key.decrypt(raw.left(16), raw.mid(16), 0), plaintext);
    EXPECT_NE(raw.mid(16), plaintext);

    // A new object has seen none of the updates, so its answers come from the file.
    FileHeadLog reopened(_dir, _key);
    EXPECT_EQ(reopened.deviceIds(), Set<PeerKey>({_peer}));
    EXPECT_EQ(reopened.head(_peer), first);
    EXPECT_EQ(reopened.deviceHeads(), Set<DeviceHead>({first}));
    EXPECT_EQ(reopened.history(_peer), List<DeviceHead>({first}));
}

TEST_F(FileHeadLogTest, UpdateOutcomes)
{
    // The ids are changed after signing, so the signature no longer matches the head. The second
    // such head is also older than the recorded one.
    DeviceHead badSignature = head('b', "11:00:00.000");
    badSignature.versionIds({versionId('c')});
    DeviceHead olderBadSignature = head('b', "09:00:00.000");
    olderBadSignature.versionIds({versionId('c')});
    DeviceHead shortId = head('b', "11:00:00.000");
    Signature signature = shortId.signature();
    signature.publicKey(signature.publicKey().left(31));
    shortId.signature(signature);

    struct Case {
        const char* what;
        DeviceHead head;
        bool recorded;
        QString thrown;
    };
    // All cases are offered after a head with id 'a' at 10:00:00.000. One millisecond earlier is
    // refused, while an equal timestamp with other ids is recorded. The two badly signed heads
    // show the order of the checks: the one from 11:00 throws, but the one from 09:00 is turned
    // down for its age before its signature matters.
    const std::vector<Case> cases = {
        {"an older timestamp", head('b', "09:59:59.999"), false, {}},
        {"the same ids, later", head('a', "11:00:00.000"), false, {}},
        {"the same timestamp, other ids", head('b', "10:00:00.000"), true, {}},
        {"a later head", head('b', "10:00:00.001"), true, {}},
        {"a bad signature", badSignature, false, "Invalid DeviceHead given."},
        {"a bad signature on an older head", olderBadSignature, false, {}},
        {"a 31-byte id", shortId, false, "Can't parse PeerKey from DeviceHead."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from a directory with one recorded head. The log under test is a
        // new object, so it has to compare the offer with the file's content.
        QDir(_dir).removeRecursively();
        const DeviceHead first = head('a', "10:00:00.000");
        {
            FileHeadLog log(_dir, _key);
            ASSERT_TRUE(log.updateHead(first));
        }
        const QByteArray before = readFile(path());
        FileHeadLog log(_dir, _key);
        if (c.thrown.isEmpty()) {
            EXPECT_EQ(log.updateHead(c.head), c.recorded);
        } else {
            EXPECT_EQ(thrownMessage([&] { log.updateHead(c.head); }), c.thrown);
        }
        const QByteArray after = readFile(path());
        if (c.recorded) {
            // Recording appends: the earlier bytes remain as a prefix and one more line follows
            // them.
            EXPECT_TRUE(after.startsWith(before));
            EXPECT_EQ(after.count('\n'), 2);
            EXPECT_EQ(log.head(_peer), c.head);
            EXPECT_EQ(FileHeadLog(_dir, _key).history(_peer), List<DeviceHead>({c.head, first}));
        } else {
            // A refused head and a head that throws both leave the file unchanged byte for byte.
            EXPECT_EQ(after, before);
            EXPECT_EQ(log.head(_peer), first);
        }
    }
}

TEST_F(FileHeadLogTest, TheLastLineReadsWhateverEndsTheFile)
{
    // Eighteen ids, 'a' to 'r', make the encoded line longer than 1500 bytes, which the check
    // below confirms before the cases rely on it.
    Set<QByteArray> manyIds;
    for (char id = 'a'; id < 'a' + 18; ++id)
        manyIds.insert(versionId(id));
    const DeviceHead first = head('a', "09:00:00.000");
    const DeviceHead longHead = headAt(_device, manyIds, utcAt("10:00:00.000"));
    const QByteArray longLine = line(longHead);
    ASSERT_GT(longLine.size(), 1500);

    struct Case {
        const char* what;
        QByteArray bytes;
        DeviceHead expected;
    };
    // The expected head is that of the last line that is not empty. It is found with or without a
    // final line feed, behind 700 trailing line feeds, and when it is the first line of the file
    // as well.
    const std::vector<Case> cases = {
        {"a long last line", line(first) + longLine, longHead},
        {"a long last line after 500 bytes", line(first) + QByteArray(500, '\n') + longLine, longHead},
        {"a long only line", longLine, longHead},
        {"no final line feed", line(first) + longLine.chopped(1), longHead},
        {"trailing empty lines", line(first) + longLine + QByteArray(700, '\n'), longHead},
        {"a short line without line feed", longLine + line(first).chopped(1), first},
        {"leading empty lines", QByteArray(3, '\n') + line(first), first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeLog(c.bytes);
        FileHeadLog log(_dir, _key);
        EXPECT_EQ(log.head(_peer), c.expected);
        // The same bytes go through the static functions too, which shows that readLastLine needs
        // nothing but a readable device.
        QBuffer buffer;
        buffer.setData(c.bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        EXPECT_EQ(FileHeadLog::parseLine(_key, FileHeadLog::readLastLine(buffer)), c.expected);
    }
}

TEST_F(FileHeadLogTest, AFileWithoutAHeadGivesTheEmptyHeadEachTime)
{
    for (const QByteArray& bytes : {QByteArray(), QByteArray("\n\n\n"), QByteArray("garbage\n")}) {
        SCOPED_TRACE(bytes.toStdString());
        writeLog(bytes);
        FileHeadLog log(_dir, _key);
        TestSupport::LogCapture capture;
        EXPECT_TRUE(log.head(_peer).isEmpty());
        EXPECT_TRUE(log.head(_peer).isEmpty());
        // Two calls give two errors, so the empty result is not remembered and the file is read
        // again the next time.
        EXPECT_EQ(capture.messages().count("Getting the latest head from the HeadLog failed."), 2);
        EXPECT_EQ(capture.count(Severity::Error), 2);

        capture.clear();
        // An empty head carries no id that could match the file's name, so it is left out of the
        // set and reported.
        EXPECT_TRUE(log.deviceHeads().isEmpty());
        EXPECT_TRUE(capture.contains(Severity::Error, "DeviceHead device id invalid."));
    }
}

TEST_F(FileHeadLogTest, HistoryIsNewestFirstAndSkipsDamagedLines)
{
    const DeviceHead one = head('a', "10:00:00.000");
    const DeviceHead two = head('b', "11:00:00.000");
    const DeviceHead three = head('c', "12:00:00.000");
    // The empty line between the second and the third head is no entry and does not end the
    // history.
    writeLog(line(one) + line(two) + "\n" + line(three));
    EXPECT_EQ(FileHeadLog(_dir, _key).history(_peer), List<DeviceHead>({three, two, one}));

    QByteArray damaged = line(two);
    // The letter is swapped for a different one that is still valid base64, so the line keeps its
    // length. Thirty characters are 180 bits, or 22.5 bytes, which puts the damage behind the
    // 16-byte nonce, in the ciphertext.
    damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
    writeLog(line(one) + damaged + line(three));
    FileHeadLog log(_dir, _key);
    TestSupport::LogCapture capture;
    EXPECT_EQ(log.history(_peer), List<DeviceHead>({three, one}));
    EXPECT_EQ(capture.messages().count("Could not parse HeadLog line."), 1);

    EXPECT_TRUE(log.history(PrivateKey::random().publicKey()).isEmpty());
}

TEST_F(FileHeadLogTest, LinesThatAreNoHeadOfTheLog)
{
    const PrivateKey other = PrivateKey::random();
    const DeviceHead otherHead = headAt(other, {versionId('x')}, utcAt("10:00:00.000"));
    const QByteArray genuine = line(head('a', "10:00:00.000"));
    const QByteArray raw = fromBase64Url(QString::fromLatin1(genuine.chopped(1)));
    QByteArray overlong(FileHeadLog::maxLineBytes + 1, 'A');

    struct Case {
        const char* what;
        QByteArray line;
        QString thrown;
    };
    // An empty expected text means that some error must come but its wording is open. With a wrong
    // key or a cut line, what fails depends on the bytes that come out of the decryption.
    const std::vector<Case> cases = {
        {"another key", FileHeadLog::encodeLine(SymmetricKey::generateKey(), head('a', "10:00:00.000")), {}},
        {"only a nonce", toBase64Url(raw.left(16)).toLatin1(), "Could not decrypt head log entry."},
        {"nothing", QByteArray(), "Could not decrypt head log entry."},
        {"a cut line", genuine.left(genuine.size() / 2), {}},
        {"overlong", overlong, "Head log line too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString thrown = thrownMessage([&] { FileHeadLog::parseLine(_key, c.line); });
        // thrownMessage gives this text when the call returns normally, so the check also covers
        // the cases without a fixed message.
        EXPECT_NE(thrown, "<nothing thrown>");
        if (!c.thrown.isEmpty()) {
            EXPECT_EQ(thrown, c.thrown);
        }
    }
    // Text after a zero byte is no part of the line.
    EXPECT_EQ(FileHeadLog::parseLine(_key, genuine.chopped(1) + '\0' + "trailing"), head('a', "10:00:00.000"));

    // Device A's file whose last line is device B's head.
    writeLog(line(otherHead));
    FileHeadLog log(_dir, _key);
    TestSupport::LogCapture capture;
    // Asking for one device's head returns what its file holds, whoever signed it. The set of all
    // heads compares the id with the file's name and leaves out a head that does not match.
    EXPECT_EQ(log.head(_peer), otherHead);
    EXPECT_TRUE(log.deviceHeads().isEmpty());
    EXPECT_TRUE(capture.contains(Severity::Error, "DeviceHead device id invalid."));

    // An overlong last line is refused without being read whole; the newest
    // line that reads is the latest head.
    writeLog(genuine + overlong + '\n');
    // The overlong line is the last in the file, so both the latest head and the history have to
    // go past it to the genuine line before it.
    EXPECT_EQ(FileHeadLog(_dir, _key).head(_peer), head('a', "10:00:00.000"));
    EXPECT_EQ(FileHeadLog(_dir, _key).history(_peer), List<DeviceHead>({head('a', "10:00:00.000")}));
}

TEST_F(FileHeadLogTest, DirectoryEntriesThatNameNoDevice)
{
    ASSERT_TRUE(QDir().mkpath(_dir));
    // Three names that give no device: text that is no key, a hidden file, and a key with padding.
    // The directory made below has a valid key as its name and does count as a device, since names
    // alone decide.
    writeFile(QDir(_dir).filePath("junk"), "x");
    writeFile(QDir(_dir).filePath("." + _peer.encodeBase64()), "x");
    writeFile(QDir(_dir).filePath(_peer.encodeBase64() + "="), "x");
    const PeerKey other = PrivateKey::random().publicKey();
    ASSERT_TRUE(QDir().mkpath(QDir(_dir).filePath(other.encodeBase64())));
    writeLog(line(head('a', "10:00:00.000")));

    TestSupport::LogCapture capture;
    FileHeadLog log(_dir, _key);
    EXPECT_EQ(log.deviceIds(), Set<PeerKey>({_peer, other}));
    // One warning each for "junk" and the padded name. The hidden file is passed over without one.
    EXPECT_EQ(capture.count(Severity::Warning), 2);
    ASSERT_TRUE(capture.contains(Severity::Warning, "Cant parse PeerKey from filename: "));
    QStringList named;
    for (const LogEvent& event : capture.events())
        named << event.variables.value("entry").toString();
    // The order in which the directory is listed is not fixed, so both lists are sorted before
    // they are compared.
    named.sort();
    QStringList expected({_peer.encodeBase64() + "=", "junk"});
    expected.sort();
    EXPECT_EQ(named, expected);
}

// Counts the bytes read from a buffer.
class CountingBuffer : public QBuffer {
public:
    qint64 bytesRead = 0;

protected:
    qint64 readData(char* data, qint64 length) override
    {
        const qint64 read = QBuffer::readData(data, length);
        // A failed read returns -1, which must not lower the count.
        bytesRead += std::max<qint64>(read, 0);
        return read;
    }
};

TEST_F(FileHeadLogTest, AColdHeadReadsOnlyTheTailOfALongLog)
{
    const QByteArray old = line(head('a', "09:00:00.000"));
    // The same old line is repeated until the file reaches 1 MiB, so a read from the front would
    // be plain to see in the byte count.
    QByteArray bytes;
    while (bytes.size() < 1024 * 1024)
        bytes += old;
    const DeviceHead latest = head('b', "10:00:00.000");
    const QByteArray latestLine = line(latest);
    bytes += latestLine;
    writeLog(bytes);
    EXPECT_EQ(FileHeadLog(_dir, _key).head(_peer), latest);

    CountingBuffer buffer;
    buffer.setData(bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(FileHeadLog::readLastLine(buffer), latestLine.chopped(1));
    // The allowance is two blocks plus the line itself and does not grow with the log.
    EXPECT_LE(buffer.bytesRead, 2 * FileHeadLog::blockBytes + latestLine.size());
}

// A device that seeks only to its end.
class FailingSeekBuffer : public QBuffer {
public:
    bool seek(qint64 pos) override
    {
        // With 2000 bytes of data a seek to 2000 succeeds and a seek to any earlier position
        // fails.
        if (pos < size())
            return false;
        return QBuffer::seek(pos);
    }
};

TEST_F(FileHeadLogTest, AFailedBackwardSeekEndsTheReadWithAnError)
{
    FailingSeekBuffer buffer;
    // There is no line feed in the data, so the search for the start of the line has to step
    // backwards, and its first step already fails.
    buffer.setData(QByteArray(2000, 'A'));
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    TestSupport::LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { FileHeadLog::readLastLine(buffer); }), "Can't seek to position in file.");
    ASSERT_TRUE(capture.contains(Severity::Bug, "Can't seek to position in file."));
    // The logged position is one block before the end, the target of that first step.
    EXPECT_EQ(capture.events().first().variables.value("pos - blockSize").toLongLong(), 2000 - FileHeadLog::blockBytes);
}

TEST_F(FileHeadLogTest, ATornLastLineDoesNotSwallowTheNextHead)
{
    const DeviceHead first = head('a', "10:00:00.000");
    const DeviceHead torn = head('b', "11:00:00.000");
    const DeviceHead next = head('c', "12:00:00.000");
    // Forty bytes without a line feed stand for a write that stopped part of the way.
    const QByteArray tornLine = line(torn).left(40);
    writeLog(line(first) + tornLine);

    FileHeadLog log(_dir, _key);
    // The newest line that reads is the latest head.
    EXPECT_EQ(log.head(_peer), first);
    ASSERT_TRUE(log.updateHead(next));

    const QByteArray bytes = readFile(path());
    // The torn bytes stay, but a line feed now ends them, so the new head starts a line of its
    // own. That makes three line feeds: after the first head, after the torn line and after the
    // new head.
    EXPECT_TRUE(bytes.contains(tornLine + '\n'));
    EXPECT_EQ(bytes.count('\n'), 3);
    FileHeadLog reopened(_dir, _key);
    EXPECT_EQ(reopened.head(_peer), next);
    EXPECT_EQ(reopened.history(_peer), List<DeviceHead>({next, first}));
}

// A torn last line does not hide the recorded head: a stale head relayed
// later is compared with the newest line that reads and refused, and a newer
// one is taken.
TEST_F(FileHeadLogTest, ATornLastLineKeepsTheCheckForAnOlderHead)
{
    const DeviceHead first = head('a', "10:00:00.000");
    const DeviceHead second = head('b', "11:00:00.000");
    const DeviceHead torn = head('c', "12:00:00.000");
    // Two lengths of torn line: 40 bytes, and a line that lacks its last ten bytes, the line feed
    // among them.
    for (const QByteArray& tail : {line(torn).left(40), line(torn).chopped(1).left(line(torn).size() - 10)}) {
        SCOPED_TRACE(tail.size());
        writeLog(line(first) + line(second) + tail);
        const QByteArray before = readFile(path());
        FileHeadLog log(_dir, _key);
        TestSupport::LogCapture capture;
        // 10:30 lies between the two recorded heads. It would pass against the first, so the
        // refusal shows that it was compared with the second, from 11:00.
        EXPECT_FALSE(log.updateHead(head('x', "10:30:00.000")));
        EXPECT_FALSE(log.updateHead(second));
        EXPECT_EQ(readFile(path()), before);
        EXPECT_EQ(log.head(_peer), second);
        // 11:30 is later than the second head but earlier than the torn one from 12:00. It is
        // accepted, so the torn line's time plays no part.
        const DeviceHead later = head('d', "11:30:00.000");
        ASSERT_TRUE(log.updateHead(later));
        EXPECT_EQ(FileHeadLog(_dir, _key).head(_peer), later);
    }
}

TEST_F(FileHeadLogTest, ConcurrentUpdatesNeverRegressTheHead)
{
    constexpr int threads = 8;
    constexpr int perThread = 24;
    // Thread t offers the heads t, t + 8, t + 16, ... in that order, each
    // signed one millisecond after the one before it in the whole list.
    std::vector<std::vector<DeviceHead>> offers(threads);
    DeviceHead newest;
    for (int i = 0; i < threads * perThread; ++i) {
        // The number is padded with dots to 64 bytes, which gives each of the 192 heads an id of
        // its own.
        const QByteArray id = QByteArray::number(i).leftJustified(64, '.');
        newest = headAt(_device, {id}, utcAt("10:00:00.000").addMSecs(i));
        // Head 9 goes to thread 1 and head 16 to thread 0. After the loop, newest is head 191,
        // signed at 10:00:00.191.
        offers[i % threads].push_back(newest);
    }

    FileHeadLog log(_dir, _key);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop goes on changing it. The log and the offers
        // are shared by reference and outlive the threads, which are joined below.
        workers.emplace_back([&log, &offers, t] {
            for (const DeviceHead& offer : offers[t]) {
                // The result is ignored: whether a head is recorded depends on whether another
                // thread has already recorded a later one.
                log.updateHead(offer);
                (void)log.deviceHeads();
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(log.head(_peer), newest);
    FileHeadLog reopened(_dir, _key);
    EXPECT_EQ(reopened.head(_peer), newest);
    // How many heads were recorded varies from run to run, so the order is checked and not the
    // length. Newest first, the timestamps must fall strictly.
    const List<DeviceHead> history = reopened.history(_peer);
    ASSERT_FALSE(history.isEmpty());
    for (int i = 1; i < history.size(); ++i)
        EXPECT_GT(history[i - 1].signature().timestamp(), history[i].signature().timestamp()) << i;
}

TEST_F(FileHeadLogTest, ClearRemovesFilesAndForgetsDevices)
{
    const PrivateKey otherKey = PrivateKey::random();
    FileHeadLog log(_dir, _key);
    ASSERT_TRUE(log.updateHead(head('a', "10:00:00.000")));
    ASSERT_TRUE(log.updateHead(headAt(otherKey, {versionId('b')}, utcAt("10:00:00.000"))));

    log.clear(_peer);
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(log.deviceIds(), Set<PeerKey>({otherKey.publicKey()}));
    EXPECT_TRUE(log.head(_peer).isEmpty());
    // The first call removed the file, so clearing the same device again is an error that names
    // the missing path.
    EXPECT_EQ(thrownMessage([&] { log.clear(_peer); }), "File does not exist: " + path());

    // 09:00 is earlier than the cleared head from 10:00. It is accepted, so the log no longer
    // holds the old head in memory either.
    ASSERT_TRUE(log.updateHead(head('c', "09:00:00.000"))) << "a cleared device starts afresh";
    log.clear();
    EXPECT_TRUE(log.deviceIds().isEmpty());
    EXPECT_TRUE(QDir(_dir).entryList(QDir::Files).isEmpty());
    // A fresh log finds no devices, so the clearing reached the disk and not just this object's
    // own record.
    EXPECT_TRUE(FileHeadLog(_dir, _key).deviceIds().isEmpty());
}

} // namespace

} // namespace FileHeadLogTestLocal
