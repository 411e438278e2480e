// A content-sync job's remote cursor, its byte counts and how its future
// fails: once, whatever asks for it.
#include "Support/DownloadTesting.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

namespace ContentSyncTestLocal {

using DownloadTesting::RecordingJob;
using TestSupport::failureOf;

namespace {

// Each call makes a new key pair and keeps the public half, so peers from separate calls differ
// and can be told apart by comparison.
PeerKey randomPeer()
{
    return PeerKey(PrivateKey::random().publicKey());
}

// A finished future that failed holds exactly one exception.
QString onlyFailure(const QFuture<void>& future)
{
    // The check does not end the test, so an unfinished future is recorded as a failure here and
    // failureOf still runs.
    EXPECT_TRUE(future.isFinished());
    return failureOf(future);
}

} // namespace

// The cursor shows the first remote before handing it out, so the first nextPeer returns the peer
// currentPeer already gave. From then on the two agree until the end, where nextPeer gives nullopt
// and currentPeer keeps the last peer.
TEST(ContentSync, theRemoteCursorMovesOnlyForward)
{
    const PeerKey a = randomPeer(), b = randomPeer(), c = randomPeer();
    RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {a, b});
    EXPECT_EQ(job.currentPeer(), a) << "before any nextPeer";
    EXPECT_EQ(job.nextPeer(), a);
    EXPECT_EQ(job.currentPeer(), a);
    EXPECT_EQ(job.nextPeer(), b);
    EXPECT_EQ(job.nextPeer(), std::nullopt) << "it never wraps around";
    EXPECT_EQ(job.currentPeer(), b) << "it stays at the last one";

    // Running out is not final: nextPeer has already returned nullopt, yet a remote appended
    // afterwards must still be handed out.
    job.addRemote(c);
    EXPECT_EQ(job.nextPeer(), c) << "a remote added after the end is next";
    EXPECT_EQ(job.currentPeer(), c);
    EXPECT_EQ(job.nextPeer(), std::nullopt);

    // With no remotes the nextPeer that finds nothing must not count as a step, or the remote
    // added afterwards would be skipped.
    RecordingJob none(ProjectStoreType(), {QByteArray("k")}, {});
    EXPECT_EQ(none.currentPeer(), std::nullopt);
    EXPECT_EQ(none.nextPeer(), std::nullopt);
    none.addRemote(a);
    EXPECT_EQ(none.currentPeer(), a);
    EXPECT_EQ(none.nextPeer(), a);
}

// The remotes a job defers (peers given up just now) go behind the others in
// their order and are handed out last; all deferred, the first comes first.
TEST(ContentSync, deferredRemotesAreHandedOutLastNotDropped)
{
    const PeerKey a = randomPeer(), b = randomPeer(), c = randomPeer(), d = randomPeer();
    // The deferred list serves only as a membership test, so its own order has no effect: {c, a}
    // still gives a before c, as in the job's list.
    struct Case {
        const char* name;
        List<PeerKey> deferred;
        List<PeerKey> order;
    };
    const Case cases[] = {
        {"none deferred", {}, {a, b, c, d}},
        {"the first deferred", {a}, {b, c, d, a}},
        {"two deferred keep their order", {c, a}, {b, d, a, c}},
        {"all deferred", {a, b, c, d}, {a, b, c, d}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {a, b, c, d});
        List<PeerKey> handedOut;
        // This takes the place of the first nextPeer. The dereference needs a non-empty remote
        // list, which holds with four peers. With c and a deferred it returns b, and the loop
        // below collects d, a and c.
        handedOut.append(
            *job.nextPeerDeferring([&row](const PeerKey& peer) { return row.deferred.contains(peer); }));
        EXPECT_EQ(job.currentPeer(), handedOut.first());
        while (const std::optional<PeerKey> next = job.nextPeer())
            handedOut.append(*next);
        EXPECT_EQ(handedOut, row.order);
        EXPECT_EQ(job.remotes(false), row.order) << "each remote is listed once";
    }
    // A predicate that defers everyone must still give nullopt when there is nobody to fall back
    // on.
    RecordingJob none(ProjectStoreType(), {QByteArray("k")}, {});
    EXPECT_EQ(none.nextPeerDeferring([](const PeerKey&) { return true; }), std::nullopt);
}

TEST(ContentSync, remotesListsDuplicatesAndCreditsTheFirstEntryOnly)
{
    const PeerKey a = randomPeer(), b = randomPeer(), c = randomPeer();
    RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {a, b, a});
    EXPECT_EQ(job.remotes(false), (List<PeerKey>{a, b, a}));
    // With true, only entries credited with bytes are listed, so the list stays empty until
    // addBytes names a listed peer.
    EXPECT_TRUE(job.remotes(true).isEmpty());

    job.addBytes(a, 10);
    job.addBytes(c, 5) /* not listed: nothing */;
    EXPECT_EQ(job.remotes(true), (List<PeerKey>{a})) << "only the first a was credited";
    // The list is now a, b, a, b. The byte goes to the b at index 1; crediting both would make the
    // filtered list a, b, b.
    job.addRemote(b);
    job.addBytes(b, 1);
    EXPECT_EQ(job.remotes(true), (List<PeerKey>{a, b}));
    EXPECT_EQ(job.remotes(false), (List<PeerKey>{a, b, a, b}));
}

TEST(ContentSync, aJobFailsOnceWhateverFailsIt)
{
    // Declared before the jobs so that it captures what they log: no Bug after two aborts, then
    // the one caused by the late failure.
    TestSupport::LogCapture log;
    {
        RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {randomPeer()});
        const QFuture<void> future = job.future();
        EXPECT_FALSE(future.isStarted()) << "a new job is throttled, not started";
        EXPECT_EQ(future.progressMaximum(), 100);
        job.abort();
        // A repeated abort is allowed and logs no Bug, unlike a failure reported after the end.
        job.abort();
        EXPECT_EQ(onlyFailure(future), "Aborted");
        EXPECT_EQ(log.count(Severity::Bug), 0);

        // A failure reported after the end changes nothing and is a bug.
        job.processFailure(QByteArray("k"), "too late");
        EXPECT_EQ(onlyFailure(future), "Aborted");
        EXPECT_TRUE(log.contains(Severity::Bug, "Invariant \"_futureInterface.isFinished()\" failed"))
            << log.messages().join(" | ").toStdString();
    }

    // The future is kept outside the block and read once the job is gone, so neither the later
    // abort nor the job's destruction may replace the first failure.
    QFuture<void> failed;
    {
        RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {randomPeer()});
        failed = job.future();
        job.processFailure(QByteArray(), "The peer is not connected.");
        job.abort();
    }
    EXPECT_EQ(onlyFailure(failed), "The peer is not connected.");

    // A job dropped unfinished fails with "Aborted".
    QFuture<void> dropped;
    {
        RecordingJob job(ProjectStoreType(), {QByteArray("k")}, {randomPeer()});
        dropped = job.future();
    }
    EXPECT_EQ(onlyFailure(dropped), "Aborted");
}

// A job failed by its store says why, below the store's own message.
TEST(ContentSync, theFailureTextNamesEveryCauseOnce)
{
    // The path detail appears in none of the expected texts: failureText joins messages only,
    // outermost frame first.
    const RuntimeException cause(QStringLiteral("database or disk is full"), {{"path", "forest"}}, HERE);
    const struct {
        RuntimeException failure;
        QString text;
    } cases[] = {
        {cause, QStringLiteral("database or disk is full")},
        {cause.withFrame(QStringLiteral("Could not commit"), {}, HERE),
         QStringLiteral("Could not commit: database or disk is full")},
        // A frame that repeats the one below it adds nothing.
        {cause.withFrame(QStringLiteral("Could not commit"), {}, HERE)
             .withFrame(QStringLiteral("Could not commit"), {}, HERE),
         QStringLiteral("Could not commit: database or disk is full")},
        {RuntimeException(EventLog::Event()), QString()},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(ContentSync::failureText(entry.failure), entry.text);
}

} // namespace ContentSyncTestLocal
