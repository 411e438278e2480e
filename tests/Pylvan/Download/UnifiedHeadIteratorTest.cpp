#include "Pylvan/Download/HeadIterator.h"
#include "Pylvan/Download/UnifiedHeadIterator.h"

#include "Support/ChildProcess.h"
#include "Support/Thrown.h"
#include "VersionGraphFixture.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Utilities.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace UnifiedHeadIteratorTestLocal {

namespace {

using namespace VersionGraph;
using TestSupport::failureOf;
using TestSupport::thrownMessage;
using Result = HeadIteratorInterface::Result;

const QString headFailed = "Head iteration failed.";
const QString abandoned = "The promise was destroyed before it finished.";

// The resume-file line of a version, computed apart from the iterator:
// base64url of the Keccak-256 digest of the version id, and a line feed.
QByteArray lineOf(const ProjectVersionPtr& version)
{
    const QByteArray id = version->versionId();
    return toBase64Url(Hash::keccak_256(id.constData(), size_t(id.size()))).toLatin1() + '\n';
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

class UnifiedHeadIteratorTest : public ForkedHistory {
protected:
    QTemporaryDir _temp;
    QString resumePath() const { return QDir(_temp.path()).filePath("historyDownload"); }
};

// A chain of versions "0000000" <- "0000001" <- ...; the last is the head.
QList<ProjectVersionPtr> chain(MemoryVersionSource& source, int length)
{
    QList<ProjectVersionPtr> versions;
    for (int i = 0; i < length; ++i) {
        const QByteArray id = QByteArray::number(i).rightJustified(7, '0');
        versions.append(source.add(id, versions.isEmpty() ? QList<ProjectVersionPtr>() : QList{versions.last()}));
    }
    return versions;
}

} // namespace

TEST_F(UnifiedHeadIteratorTest, OneHeadWalksAMergedRegionBeforeGoingOnBelowIt)
{
    UnifiedHeadIterator iterator;
    QFuture<void> done = iterator.addHead(c, {});
    EXPECT_FALSE(iterator.isRunning());
    // A merge hands out its parents and the versions between them and their
    // common ancestor S2 first, then goes on from S2.
    EXPECT_EQ(walk(iterator), (QList<QByteArray>{"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}));
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), QString());
}

TEST_F(UnifiedHeadIteratorTest, BasesAndStopVersionsKeepPresentHistoryBack)
{
    struct Case {
        const char* name;
        QList<QByteArray> bases;
        QByteArray head;
        QList<QByteArray> handedOut;
    };
    const QList<Case> cases{
        {"no base: everything", {}, "C", {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"the base is the head", {"A2"}, "A2", {}},
        {"every path from the base passes the head", {"C"}, "S2", {}},
        {"below the base's branch", {"S1"}, "B1", {"B1", "S2"}},
        // Stop at S2, the common ancestor of A2 and C; A1 lies between the
        // base and S2 and is present.
        {"one base on one side of a merge", {"A2"}, "C", {"C", "M", "B1"}},
        // The bases' common ancestor S2 is the base; both branches present.
        {"two bases", {"A2", "B1"}, "C", {"C", "M"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Set<ProjectVersionPtr> bases;
        for (const QByteArray& id : row.bases)
            bases.insert(v(id));
        UnifiedHeadIterator iterator(bases);
        QFuture<void> done = iterator.addHead(v(row.head), {});
        EXPECT_EQ(walk(iterator), row.handedOut);
        ASSERT_TRUE(done.isFinished());
        EXPECT_EQ(failureOf(done), QString());
        EXPECT_FALSE(iterator.isRunning());
    }
}

TEST_F(UnifiedHeadIteratorTest, HeadsTakeTurnsAndSharedHistoryGoesOutOnce)
{
    UnifiedHeadIterator iterator;
    QFuture<void> first = iterator.addHead(a2, peersOf("a"));
    QFuture<void> second = iterator.addHead(b1, peersOf("b"));

    // The head added second starts; then turns alternate. B's walk reaches
    // S2 first, so A, meeting S2 after it, waits for B.
    QList<QByteArray> handedOut;
    QList<Set<PeerKey>> askedPeers;
    ProjectVersionPtr version = iterator.next(Result::First);
    while (version) {
        handedOut.append(version->versionId());
        askedPeers.append(iterator.peers());
        if (version == r) {
            // A met S2 and waits for B, whose walk gives R.
            EXPECT_FALSE(first.isFinished());
        }
        version = iterator.next(Result::Success);
    }
    EXPECT_EQ(handedOut, (QList<QByteArray>{"B1", "A2", "S2", "A1", "S1", "R"}));
    EXPECT_EQ(askedPeers.value(0), peersOf("b"));
    EXPECT_EQ(askedPeers.value(1), peersOf("a"));
    EXPECT_EQ(askedPeers.value(2), peersOf("b"));
    // R comes from B's walk, on which A now waits: both peer sets.
    EXPECT_EQ(askedPeers.value(5), peersOf("ab"));
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_EQ(failureOf(first), QString());
    EXPECT_EQ(failureOf(second), QString());

    // Idle again.
    EXPECT_FALSE(iterator.isRunning());
    EXPECT_TRUE(iterator.peers().isEmpty());
    EXPECT_FALSE(iterator.next(Result::Success));
}

TEST(UnifiedHeadIterator, AFailureFailsItsHeadAndTheHeadsWaitingForItOnly)
{
    //   R <- S <- X        R2 <- Z1 <- Z2
    //        ^
    //        +--- Y
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr r = source->add("R", {});
    const ProjectVersionPtr s = source->add("S", {r});
    const ProjectVersionPtr x = source->add("X", {s});
    const ProjectVersionPtr y = source->add("Y", {s});
    const ProjectVersionPtr r2 = source->add("R2", {});
    const ProjectVersionPtr z1 = source->add("Z1", {r2});
    const ProjectVersionPtr z2 = source->add("Z2", {z1});

    UnifiedHeadIterator iterator;
    QFuture<void> xDone = iterator.addHead(x, {});
    QFuture<void> yDone = iterator.addHead(y, {});
    QFuture<void> zDone = iterator.addHead(z2, {});
    // X meets S, handed out by Y, and waits for Y; Y's R fails.
    const QList<QByteArray> handedOut = walk(iterator, [](const QByteArray& id) {
        return id == "R" ? Result::Failure : Result::Success;
    });
    EXPECT_EQ(handedOut, (QList<QByteArray>{"Y", "Z2", "X", "S", "Z1", "R", "R2"}));
    ASSERT_TRUE(xDone.isFinished() && yDone.isFinished() && zDone.isFinished());
    EXPECT_EQ(failureOf(yDone), headFailed);
    EXPECT_EQ(failureOf(xDone), headFailed);
    EXPECT_EQ(failureOf(zDone), QString());
}

// The descriptions of a failed future's frames, outermost first.
QStringList failureFrames(QFuture<void> future)
{
    try {
        future.waitForFinished();
    } catch (const Exception& e) {
        QStringList frames;
        for (const EventLog::Frame& frame : e.event().frames())
            frames << frame.description();
        return frames;
    }
    return {};
}

// What failed a version's download stays below "Head iteration failed.", for
// the failed head and for a head that waited for it, with either iterator.
TEST(UnifiedHeadIterator, AFailedHeadCarriesTheCauseOfTheFailedDownload)
{
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr r = source->add("R", {});
    const ProjectVersionPtr x = source->add("X", {r});
    const ProjectVersionPtr y = source->add("Y", {r});
    const EventLog::Event cause =
        RuntimeException(QStringLiteral("database or disk is full"), {}, HERE)
            .withFrame(QStringLiteral("Could not commit"), {}, HERE)
            .event();
    const QStringList expected{headFailed, QStringLiteral("Could not commit"),
                               QStringLiteral("database or disk is full")};

    UnifiedHeadIterator unified;
    QFuture<void> xDone = unified.addHead(x, {});
    QFuture<void> yDone = unified.addHead(y, {});
    // Y, X, then R for Y, which fails on it; X then meets R of the failed Y.
    ASSERT_EQ(unified.next(Result::First), y);
    ASSERT_EQ(unified.next(Result::Success), x);
    ASSERT_EQ(unified.next(Result::Success), r);
    EXPECT_FALSE(unified.next(Result::Failure, cause));
    EXPECT_EQ(failureFrames(xDone), expected);
    EXPECT_EQ(failureFrames(yDone), expected);

    HeadIterator heads;
    QFuture<void> done = heads.addHead(x, {});
    ASSERT_EQ(heads.next(Result::First), x);
    EXPECT_FALSE(heads.next(Result::Failure, cause));
    EXPECT_EQ(failureFrames(done), expected);
    // Without a cause, the message alone.
    QFuture<void> plain = heads.addHead(y, {});
    EXPECT_FALSE(heads.next(Result::Failure));
    EXPECT_EQ(failureFrames(plain), QStringList{headFailed});
}

TEST_F(UnifiedHeadIteratorTest, AHeadMeetingAFinishedHeadsHistoryFinishesAtOnce)
{
    UnifiedHeadIterator iterator;
    QFuture<void> shortHead = iterator.addHead(s1, {});
    QFuture<void> longHead = iterator.addHead(c, {});
    QList<QByteArray> handedOut;
    ProjectVersionPtr version = iterator.next(Result::First);
    while (version) {
        handedOut.append(version->versionId());
        if (version == a2) {
            // S1's head has not run out yet.
            EXPECT_FALSE(shortHead.isFinished());
        }
        version = iterator.next(Result::Success);
    }
    // S1's head runs out after R; C's head then meets S1, handed out by a
    // head that finished, with nothing of a merge pending: it finishes.
    EXPECT_EQ(handedOut, (QList<QByteArray>{"C", "S1", "M", "R", "A2", "B1", "A1", "S2"}));
    ASSERT_TRUE(shortHead.isFinished() && longHead.isFinished());
    EXPECT_EQ(failureOf(shortHead), QString());
    EXPECT_EQ(failureOf(longHead), QString());
}

TEST_F(UnifiedHeadIteratorTest, TheSameHeadAddedWhileRunningWaitsForTheFirst)
{
    UnifiedHeadIterator iterator;
    QFuture<void> first = iterator.addHead(c, {});
    ASSERT_EQ(iterator.next(Result::First), c);
    QFuture<void> again = iterator.addHead(c, peersOf("x"));
    // The running head is offered the new peers; the new head waits.
    EXPECT_EQ(iterator.peers(), peersOf("x"));
    EXPECT_FALSE(again.isFinished());
    QList<QByteArray> rest;
    for (ProjectVersionPtr version = iterator.next(Result::Success); version; version = iterator.next(Result::Success))
        rest.append(version->versionId());
    EXPECT_EQ(rest, (QList<QByteArray>{"M", "A2", "B1", "A1", "S2", "S1", "R"}));
    ASSERT_TRUE(first.isFinished() && again.isFinished());
    EXPECT_EQ(failureOf(first), QString());
    EXPECT_EQ(failureOf(again), QString());
}

TEST_F(UnifiedHeadIteratorTest, PeersSpreadBetweenHeadsOnOneLine)
{
    UnifiedHeadIterator iterator;
    iterator.addHead(s2, peersOf("s"));
    // C lies above S2: S2's head gets C's peers, C does not get S2's.
    iterator.addHead(c, peersOf("c"));
    // S1 lies below both: it gets the peers of both.
    iterator.addHead(s1, peersOf("1"));

    QList<Set<PeerKey>> asked;
    ProjectVersionPtr version = iterator.next(Result::First);
    for (int i = 0; i < 3 && version; ++i) {
        asked.append(iterator.peers());
        version = iterator.next(Result::Success);
    }
    // Turns: C, S1, S2.
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[0], peersOf("c"));
    EXPECT_EQ(asked[1], peersOf("1sc"));
    // S1 lies below S2: it took S2's peers, but gave none.
    EXPECT_EQ(asked[2], peersOf("sc"));
}

TEST_F(UnifiedHeadIteratorTest, RefusesWhatTheProtocolDoesNotAllow)
{
    UnifiedHeadIterator iterator;
    // Without heads nothing starts, whatever the result.
    for (const Result result : {Result::First, Result::Success, Result::Failure})
        EXPECT_FALSE(iterator.next(result));
    EXPECT_FALSE(iterator.isRunning());

    EXPECT_EQ(thrownMessage([&] { iterator.addHead(ProjectVersionPtr(), {}); }), "Can't accept null");
    iterator.addHead(c, {});
    EXPECT_EQ(thrownMessage([&] { iterator.next(Result::Success); }),
              "The UnifiedHeadIterator should start off with 'Result::First'.");
    EXPECT_EQ(thrownMessage([&] { iterator.next(Result::Failure); }),
              "The UnifiedHeadIterator should start off with 'Result::First'.");
    EXPECT_FALSE(iterator.isRunning());
    EXPECT_EQ(iterator.next(Result::First), c);
    EXPECT_TRUE(iterator.isRunning());
    EXPECT_EQ(thrownMessage([&] { iterator.next(Result::First); }), "Unexpected 'Result::First'.");

    // Two heads on separate first versions give the base search nothing.
    auto other = MemoryVersionSource::create();
    UnifiedHeadIterator based(Set<ProjectVersionPtr>{a2});
    EXPECT_EQ(thrownMessage([&] { based.addHead(other->add("O", {}), {}); }),
              "Lowest single common ancestor not found.");
    EXPECT_FALSE(based.next(Result::First));
}

TEST_F(UnifiedHeadIteratorTest, DroppedHeadsFailTheirFuturesAndLeaveTheFile)
{
    QFuture<void> done;
    {
        UnifiedHeadIterator iterator(resumePath());
        done = iterator.addHead(c, {});
        ASSERT_EQ(iterator.next(Result::First), c);
        ASSERT_EQ(iterator.next(Result::Success), m);
    }
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), abandoned);
    EXPECT_EQ(readAll(resumePath()), lineOf(c));
}

TEST_F(UnifiedHeadIteratorTest, TheResumeFileListsFinishedVersionsAndGoesAtTheEnd)
{
    UnifiedHeadIterator iterator(resumePath());
    // Made at construction.
    EXPECT_TRUE(QFile::exists(resumePath()));
    iterator.addHead(c, {});
    ASSERT_EQ(iterator.next(Result::First), c);
    ASSERT_EQ(iterator.next(Result::Success), m);
    // A failed version is not listed.
    ASSERT_EQ(iterator.next(Result::Failure), ProjectVersionPtr());
    EXPECT_FALSE(QFile::exists(resumePath()));

    {
        UnifiedHeadIterator again(resumePath());
        again.addHead(b1, {});
        ASSERT_EQ(again.next(Result::First), b1);
        ASSERT_EQ(again.next(Result::Success), s2);
        ASSERT_EQ(again.next(Result::Success), s1);
        // Gathered into a batch, not yet written.
        EXPECT_EQ(readAll(resumePath()), QByteArray());
    }
    // Written when the iterator goes.
    const QByteArray written = readAll(resumePath());
    EXPECT_EQ(written, lineOf(b1) + lineOf(s2));
    EXPECT_EQ(lineOf(b1).size(), 44);
}

TEST_F(UnifiedHeadIteratorTest, TheResumeFileIsWrittenInWholeBatches)
{
    const int batch = UnifiedHeadIterator::resumeBatchLines;
    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, 2 * batch + 10);
    QByteArray expected;
    {
        UnifiedHeadIterator iterator(resumePath());
        iterator.addHead(versions.last(), {});
        ProjectVersionPtr version = iterator.next(Result::First);
        // Since the last batch's end: a batch that takes longer than
        // resumeBatchMs to gather (a slow, loaded machine) is written early.
        QElapsedTimer sinceBatch;
        sinceBatch.start();
        for (int done = 0; done < 2 * batch + 5; ++done) {
            ASSERT_EQ(version, versions[versions.size() - 1 - done]);
            expected += lineOf(version);
            version = iterator.next(Result::Success);
            // Nothing between batches, and each batch whole: looked at on
            // either side of each batch's end.
            const int reported = done + 1;
            if (reported % batch != 0 && reported % batch != batch - 1 && reported != 1)
                continue;
            const QByteArray written = readAll(resumePath());
            const bool slow = sinceBatch.elapsed() >= UnifiedHeadIterator::resumeBatchMs;
            if (reported % batch == 0)
                sinceBatch.restart();
            if (slow) {
                // Whole lines in order, every full batch among them.
                ASSERT_EQ(written.size() % 44, 0) << done;
                ASSERT_EQ(written, expected.left(written.size())) << done;
                ASSERT_GE(written.size(), (reported / batch) * batch * 44) << done;
                continue;
            }
            if (done + 1 < batch)
                ASSERT_EQ(written, QByteArray()) << done;
            else if (done + 1 < 2 * batch)
                ASSERT_EQ(written, expected.left(batch * 44)) << done;
            else
                ASSERT_EQ(written, expected.left(2 * batch * 44)) << done;
        }
    }
    // The rest goes when the iterator does, and a new walk resumes after it.
    EXPECT_EQ(readAll(resumePath()), expected);
    UnifiedHeadIterator resumed(resumePath());
    resumed.addHead(versions.last(), {});
    EXPECT_EQ(resumed.next(Result::First), versions[versions.size() - 1 - (2 * batch + 5)]);
}

TEST_F(UnifiedHeadIteratorTest, ARestartSkipsListedVersionsButWalksPastThem)
{
    {
        UnifiedHeadIterator iterator(resumePath());
        iterator.addHead(c, {});
        // C, M, A2 and B1 finished, A1 failed, then the process stopped.
        ASSERT_EQ(iterator.next(Result::First), c);
        ASSERT_EQ(iterator.next(Result::Success), m);
        ASSERT_EQ(iterator.next(Result::Success), a2);
        ASSERT_EQ(iterator.next(Result::Success), b1);
        ASSERT_EQ(iterator.next(Result::Success), a1);
    }
    UnifiedHeadIterator resumed(resumePath());
    QFuture<void> done = resumed.addHead(c, {});
    EXPECT_EQ(walk(resumed), (QList<QByteArray>{"A1", "S2", "S1", "R"}));
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_FALSE(QFile::exists(resumePath()));
}

TEST_F(UnifiedHeadIteratorTest, OnlyWholeHashLinesOfTheResumeFileCount)
{
    const QByteArray good = lineOf(m);
    const QByteArray hash = good.left(43);
    // The last character carries 4 bits of the digest and 2 zero bits; with
    // a low bit set it decodes to the same 32 bytes but is not the text this
    // iterator writes.
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    QByteArray offCanonical = lineOf(s1).left(43);
    offCanonical[42] = alphabet.at(alphabet.indexOf(offCanonical.at(42)) + 1);
    ASSERT_EQ(fromBase64Url(QString::fromLatin1(offCanonical)), fromBase64Url(QString::fromLatin1(lineOf(s1).left(43))));
    struct Case {
        const char* name;
        QByteArray file;
        QList<QByteArray> handedOut;
    };
    const QList<Case> cases{
        {"a listed version", good, {"C", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"one character short", hash.left(42) + '\n', {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"one character long", hash + "A\n", {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"padded", hash + "=\n", {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"carriage return", hash + "\r\n", {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"outside the alphabet", hash.left(42) + "+\n", {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"not canonical", offCanonical + '\n', {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"a hash inside a long line", QByteArray(5000, 'x') + hash + '\n',
         {"C", "M", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"empty lines around it", "\n\n" + good + "\n", {"C", "A2", "B1", "A1", "S2", "S1", "R"}},
        {"binary bytes", QByteArray("\0\xff\n", 3) + good, {"C", "A2", "B1", "A1", "S2", "S1", "R"}},
        // Listed without ever being handed out: the base region's kind.
        {"a version below the merge", lineOf(s2), {"C", "M", "A2", "B1", "A1", "S1", "R"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        writeAll(resumePath(), row.file);
        UnifiedHeadIterator iterator(resumePath());
        iterator.addHead(c, {});
        EXPECT_EQ(walk(iterator), row.handedOut);
    }
}

TEST_F(UnifiedHeadIteratorTest, ATornLastLineIsCutAwayNotMisread)
{
    // Every cut of the line that was being written when the process died.
    const QByteArray whole = lineOf(c) + lineOf(m);
    const QByteArray torn = lineOf(a2);
    for (int length = 1; length < torn.size(); ++length) {
        SCOPED_TRACE(length);
        writeAll(resumePath(), whole + torn.left(length));
        {
            UnifiedHeadIterator iterator(resumePath());
            iterator.addHead(c, {});
            // A2, whose line was cut off, comes again.
            ASSERT_EQ(iterator.next(Result::First), a2);
            ASSERT_EQ(iterator.next(Result::Success), b1);
        }
        // The line appended after the cut stands on its own.
        EXPECT_EQ(readAll(resumePath()), whole + lineOf(a2));
        UnifiedHeadIterator third(resumePath());
        third.addHead(c, {});
        EXPECT_EQ(third.next(Result::First), b1);
    }
}

// Walks a long chain with the resume file named in args[0] until killed.
TEST_CHILD(resumeFileWalker)
{
    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, args.value(1).toInt());
    UnifiedHeadIterator iterator(args.value(0));
    iterator.addHead(versions.last(), {});
    ProjectVersionPtr version = iterator.next(HeadIteratorInterface::First);
    fprintf(stderr, "walking\n");
    while (version)
        version = iterator.next(HeadIteratorInterface::Success);
    fprintf(stderr, "walked to the end\n");
    return 0;
}

TEST_F(UnifiedHeadIteratorTest, AWalkerKilledMidWayResumesAfterItsLastWholeLine)
{
    const int length = 50000;
    TestSupport::ChildProcess child("resumeFileWalker", {resumePath(), QString::number(length)});
    child.start();
    ASSERT_TRUE(child.waitForErr("walking")) << child.currentErr().toStdString();
    // Let it write a few hundred lines, then kill it wherever it is.
    for (int i = 0; i < 3000 && QFileInfo(resumePath()).size() < 300 * 44; ++i)
        QThread::msleep(10);
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.signaled) << result.err.toStdString();

    const QByteArray written = readAll(resumePath());
    const int wholeLines = written.count('\n');
    ASSERT_GT(wholeLines, 0);
    ASSERT_LT(wholeLines, length);

    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, length);
    // The walk goes down from the head: the listed versions are the top ones.
    for (int i = 0; i < wholeLines; ++i)
        ASSERT_EQ(written.mid(i * 44, 44), lineOf(versions[length - 1 - i])) << i;
    UnifiedHeadIterator resumed(resumePath());
    QFuture<void> done = resumed.addHead(versions.last(), {});
    EXPECT_EQ(resumed.next(Result::First), versions[length - 1 - wholeLines]);
    // The last whole line is the one the walk resumes after; nothing torn
    // stays behind it.
    EXPECT_EQ(readAll(resumePath()).size(), wholeLines * 44);
}

TEST_F(UnifiedHeadIteratorTest, FileFailuresAreReported)
{
    const QString missingDirectory = QDir(_temp.path()).filePath("gone/historyDownload");
    EXPECT_EQ(thrownMessage([&] { UnifiedHeadIterator iterator(missingDirectory); }),
              "Failed to open or create UnifiedHeadIterator file at " + missingDirectory);

    const QString inSubdirectory = QDir(_temp.path()).filePath("sub/historyDownload");
    ASSERT_TRUE(QDir().mkpath(QDir(_temp.path()).filePath("sub")));
    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, UnifiedHeadIterator::resumeBatchLines + 2);
    UnifiedHeadIterator iterator(inSubdirectory);
    iterator.addHead(versions.last(), {});
    ASSERT_EQ(iterator.next(Result::First), versions.last());
    ASSERT_TRUE(QDir(QDir(_temp.path()).filePath("sub")).removeRecursively());
    // The batch is written once full, or earlier once it took resumeBatchMs
    // to gather (a slow, loaded machine): the Success that writes it fails,
    // at the latest the one that fills it.
    const QString nothing = thrownMessage([] {});
    QString failure = nothing;
    int successes = 0;
    while (failure == nothing && successes < UnifiedHeadIterator::resumeBatchLines && !HasFailure()) {
        ++successes;
        failure = thrownMessage([&] { EXPECT_TRUE(iterator.next(Result::Success)) << successes; });
    }
    EXPECT_EQ(failure, "Failed to write to UnifiedHeadIterator file.") << successes;
}

// A version source whose records can be rewritten after their versions were
// made, the way a store that forgets its versions and reads a changed record
// would; versions are made anew once forgotten.
class RewritableSource : public ProjectVersionSource, public std::enable_shared_from_this<RewritableSource> {
public:
    static std::shared_ptr<RewritableSource> create()
    {
        Cryptography::init();
        return std::shared_ptr<RewritableSource>(new RewritableSource);
    }

    ProjectVersionPtr set(const QByteArray& id, const QList<QByteArray>& parentIds)
    {
        ProjectVersionObject record;
        record.uuid(QByteArray(16, 'u'));
        record.id(id);
        record.parentIds(Set<QByteArray>(parentIds.begin(), parentIds.end()));
        _records.insert(id, record);
        _versions.remove(id);
        return getVersionById(id);
    }

    ProjectVersionPtr getVersionById(const QByteArray& id) override
    {
        if (const auto made = _versions.constFind(id); made != _versions.constEnd())
            return *made;
        const auto record = _records.constFind(id);
        if (record == _records.constEnd())
            throw NotFoundException("ProjectVersion is not found.", {}, HERE);
        ProjectVersionPtr version(new ProjectVersion(weak_from_this(), *record, _accessControl));
        _versions.insert(id, version);
        return version;
    }

    QByteArray uuid() const override { return QByteArray(16, 'u'); }
    const std::optional<SymmetricKey>& contentKey() const override { return _noKey; }
    QByteArray metadataValue(const QByteArray&) override { return {}; }
    std::shared_ptr<const Dir> loadDirEntry(const QByteArray&) override { throw RuntimeException("No tree.", {}, HERE); }
    QList<std::shared_ptr<const File>> markedOfflineFiles(const ProjectVersion&) const override { return {}; }
    bool hasFileInLocalStorage(const File&) const override { return false; }

private:
    RewritableSource() = default;
    QHash<QByteArray, ProjectVersionObject> _records;
    QHash<QByteArray, ProjectVersionPtr> _versions;
    std::shared_ptr<const AccessControl> _accessControl = std::make_shared<const AccessControl>(PrivateKey::random());
    std::optional<SymmetricKey> _noKey;
};

TEST(UnifiedHeadIterator, AWalkThatRunsOutBeforeItsStopVersionEnds)
{
    // R <- B <- X <- H with the base B: H's walk is to stop at B. Then X's
    // record changes to sit right on R, so the walk never meets B.
    auto source = RewritableSource::create();
    const ProjectVersionPtr r = source->set("R", {});
    const ProjectVersionPtr base = source->set("B", {"R"});
    source->set("X", {"B"});
    const ProjectVersionPtr head = source->set("H", {"X"});

    auto iterator = std::make_shared<UnifiedHeadIterator>(Set<ProjectVersionPtr>{base});
    QFuture<void> done = iterator->addHead(head, {});
    source->set("X", {"R"});

    // Bounded, so that a walk that never ends fails the test instead of
    // hanging it.
    std::packaged_task<QList<QByteArray>()> task([iterator] { return walk(*iterator); });
    std::future<QList<QByteArray>> walked = task.get_future();
    std::thread walker(std::move(task));
    walker.detach();
    ASSERT_EQ(walked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the walk does not end";
    EXPECT_EQ(walked.get(), (QList<QByteArray>{"H", "X", "R"}));
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), QString());
}

TEST_F(UnifiedHeadIteratorTest, AMergeOfAVersionWithItsOwnAncestorHandsOutEachVersionOnce)
{
    // N merges C with S1, which lies below C: S1 is the merged region's
    // common ancestor and a parent at once.
    const ProjectVersionPtr n = source->add("N", {c, s1});
    UnifiedHeadIterator iterator;
    QFuture<void> done = iterator.addHead(n, {});
    EXPECT_EQ(walk(iterator), (QList<QByteArray>{"N", "C", "A1", "A2", "B1", "M", "S2", "S1", "R"}));
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), QString());
}

TEST(UnifiedHeadIterator, AMissingParentIsReportedAndTheHeadEndsWithTheIterator)
{
    auto source = MemoryVersionSource::create();
    const ProjectVersionPtr orphan = source->addIds("O", {"never stored"});
    const ProjectVersionPtr head = source->add("H", {orphan});
    QFuture<void> done;
    {
        UnifiedHeadIterator iterator;
        done = iterator.addHead(head, {});
        ASSERT_EQ(iterator.next(Result::First), head);
        // The orphan's parents are looked up as it comes out.
        EXPECT_EQ(thrownMessage([&] { iterator.next(Result::Success); }), "ProjectVersion is not found.");
        // The walk stays where it was: asking again fails again.
        EXPECT_EQ(thrownMessage([&] { iterator.next(Result::Success); }), "ProjectVersion is not found.");
    }
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(failureOf(done), abandoned);
}

TEST(UnifiedHeadIterator, ALongHistoryIsWalkedWithoutDeepCalls)
{
    // Deep enough that a walk recursing once per version would overflow the
    // stack under the sanitizers.
    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, 100000);
    UnifiedHeadIterator iterator;
    QFuture<void> done = iterator.addHead(versions.last(), {});
    int count = 0;
    for (ProjectVersionPtr version = iterator.next(Result::First); version; version = iterator.next(Result::Success))
        ++count;
    EXPECT_EQ(count, versions.size());
    EXPECT_EQ(failureOf(done), QString());
}

TEST(UnifiedHeadIterator, HeadsAndPeersMayComeFromAnotherThreadWhileTheWalkRuns)
{
    auto source = MemoryVersionSource::create();
    const QList<ProjectVersionPtr> versions = chain(*source, 1000);
    UnifiedHeadIterator iterator;
    QList<QFuture<void>> futures;
    futures.append(iterator.addHead(versions.last(), peersOf("a")));
    ProjectVersionPtr version = iterator.next(Result::First);
    ASSERT_TRUE(version);

    std::atomic<bool> stop{false};
    QList<QFuture<void>> added;
    std::thread other([&] {
        // Heads lower in the same history, while the walk goes on.
        for (int i = 950; i >= 0 && !stop; i -= 50) {
            added.append(iterator.addHead(versions[i], peersOf("b")));
            const Set<PeerKey> peers = iterator.peers();
            EXPECT_TRUE(peers.isEmpty() || peers.contains(peer('a')) || peers.contains(peer('b')));
            (void)iterator.isRunning();
        }
    });
    QSet<QByteArray> seen;
    int handedOut = 0;
    while (version) {
        ++handedOut;
        EXPECT_FALSE(seen.contains(version->versionId())) << version->versionId().constData();
        seen.insert(version->versionId());
        version = iterator.next(Result::Success);
        if (!version && other.joinable()) {
            // The walk may end before the other thread is through; the heads
            // it added after that start a new iteration.
            stop = true;
            other.join();
            version = iterator.next(Result::First);
            seen.clear();
        }
    }
    if (other.joinable())
        other.join();
    for (const QFuture<void>& future : futures + added) {
        ASSERT_TRUE(future.isFinished());
        EXPECT_EQ(failureOf(future), QString());
    }
    EXPECT_GE(handedOut, versions.size());
}

} // namespace UnifiedHeadIteratorTestLocal
