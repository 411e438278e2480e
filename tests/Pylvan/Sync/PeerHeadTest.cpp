// The head exchange with one peer: when head states are pushed and pulled,
// the back-off of both, metadata pulls and their repetition, and the head
// states and terminated members that are refused.
#include "SyncerFixture.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Sync/EstimateDifferenceResult.h"
#include "Pylvan/Sync/NetworkUuidHash.h"

#include <gtest/gtest.h>

namespace PeerHeadTestLocal {

namespace {

using SyncerTesting::syncerEstimateId;
using SyncerTesting::syncerGetHeadStateId;
using SyncerTesting::syncerHeadUpdatedId;
using TestSupport::thrownMessage;

// The peer's recorded head as its rating against this device's heads.
enum class PeerHeadRating { None, Unknown, Behind, InStep };

// Adds to the syncer fixture a way to put the peer's recorded head into a chosen relation to this
// device's own head. The tests then compare the hub's call counts before and after a step.
class PeerHeadTest : public SyncerTesting::SyncerTest {
public:
    // Records a head of the peer, signed at the time, that this device rates
    // so (nothing for None); the salt makes each unknown id a new one.
    void recordRated(PeerHeadRating rating, const QString& time, int salt)
    {
        const QSharedPointer<Project> project = descriptor->project();
        const QByteArray ours = project->headVersion()->versionId();
        // Runs for every rating, None included, so the project's head version must have at least
        // one parent; dereferencing begin() of an empty parent set would be undefined.
        const QByteArray below = (*project->headVersion()->parents().begin())->versionId();
        if (rating == PeerHeadRating::Unknown)
            recordPeerHead({QByteArray(32, char('a' + salt))}, time);
        else if (rating == PeerHeadRating::Behind)
            recordPeerHead({below}, time);
        else if (rating == PeerHeadRating::InStep)
            recordPeerHead({ours}, time);
    }
};

// One row: the peer's rating, the argument for syncHeadState(), and whether that call is to send
// one HeadUpdated and one GetHeadState.
struct PeerHeadDecision {
    PeerHeadRating rating;
    bool push;
    bool pushes;
    bool pulls;
};

TEST_F(PeerHeadTest, DecidesPushAndPullByThePeersRating)
{
    // The rows share one descriptor and recorded heads remain, so the None rows must come first:
    // recordRated() records nothing for them and could not take back an earlier head. The rule in
    // the table: push when asked or when the peer is behind, pull when its head is missing or
    // unknown.
    const std::vector<PeerHeadDecision> table = {
        {PeerHeadRating::None, false, false, true},    {PeerHeadRating::None, true, true, true},
        {PeerHeadRating::Unknown, false, false, true}, {PeerHeadRating::Unknown, true, true, true},
        {PeerHeadRating::Behind, false, true, false},  {PeerHeadRating::Behind, true, true, false},
        {PeerHeadRating::InStep, false, false, false}, {PeerHeadRating::InStep, true, true, false},
    };
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    int minute = 0;
    for (const PeerHeadDecision& row : table) {
        SCOPED_TRACE(::testing::Message() << "rating " << int(row.rating) << " push " << row.push);
        // Raised before the head is recorded, so each row signs a minute later than the one
        // before: the first Unknown row, third in the table, signs at 10:03 with an id of 32 times
        // 'd' ('a' + 3).
        ++minute;
        recordRated(row.rating, QStringLiteral("10:%1:00.000").arg(minute, 2, 10, QChar('0')), minute);
        PeerHead& head = makePeerHead(peer());
        // Counted after makePeerHead(), because meeting the peer already sends calls of its own;
        // the differences below are then due to syncHeadState() alone.
        const int pushesBefore = hub.countOf(syncerHeadUpdatedId());
        const int pullsBefore = hub.countOf(syncerGetHeadStateId());
        head.syncHeadState(row.push);
        EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()) - pushesBefore, row.pushes ? 1 : 0);
        EXPECT_EQ(hub.countOf(syncerGetHeadStateId()) - pullsBefore, row.pulls ? 1 : 0);
    }
}

// Each side's record of the other's head may be ahead of what that side
// holds after a crash; both would then rate the other in step. Meeting the
// peer therefore pushes this device's heads once, whatever the rating, and
// pulls as the rating asks.
TEST_F(PeerHeadTest, MeetingThePeerPushesOnceAndPullsByItsRating)
{
    struct Row {
        PeerHeadRating rating;
        bool pulls;
    };
    // None again comes first, as a head recorded for a later row cannot be removed.
    const std::vector<Row> table = {{PeerHeadRating::None, true},
                                    {PeerHeadRating::Unknown, true},
                                    {PeerHeadRating::Behind, false},
                                    {PeerHeadRating::InStep, false}};
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    int minute = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << "rating " << int(row.rating));
        ++minute;
        recordRated(row.rating, QStringLiteral("11:%1:00.000").arg(minute, 2, 10, QChar('0')), minute);
        // Counted before makePeerHead(), the other way round from the decision table, since the
        // calls sent on meeting the peer are what is measured here.
        const int pushesBefore = hub.countOf(syncerHeadUpdatedId());
        const int pullsBefore = hub.countOf(syncerGetHeadStateId());
        makePeerHead(peer());
        EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()) - pushesBefore, 1);
        EXPECT_EQ(hub.countOf(syncerGetHeadStateId()) - pullsBefore, row.pulls ? 1 : 0);
    }
}

// A peer that holds this device at an older head than this device's own is
// told the current one, even when it is itself rated in step.
TEST_F(PeerHeadTest, APushedOutdatedPictureOfThisDeviceIsAnsweredWithAPush)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const QSharedPointer<Project> project = descriptor->project();
    const QByteArray ours = project->headVersion()->versionId();
    const QByteArray below = (*project->headVersion()->parents().begin())->versionId();
    // Puts the peer in step before it is met. Every state pushed below names the same version for
    // the peer, so its rating gives no reason to pull, and a push can only come from the picture
    // of this device.
    recordPeerHead({ours}, "08:00:00.000");
    PeerHead& head = makePeerHead(peer());
    enum class Picture { None, Current, Older };
    struct Row {
        Picture picture;
        bool pushes;
    };
    const std::vector<Row> table = {{Picture::None, false}, {Picture::Current, false}, {Picture::Older, true}};
    // The Current row inserts this head, so it must be a recorded one; an empty DeviceHead would
    // not stand for an up-to-date picture.
    const DeviceHead current = descriptor->deviceHead(self());
    ASSERT_NE(current, DeviceHead());
    int minute = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << "picture " << int(row.picture));
        const QDateTime time = TestSupport::utcAt(QStringLiteral("09:%1:00.000").arg(++minute, 2, 10, QChar('0')));
        // The peer's own head is in every state, signed from 09:01 on and so after the 08:00
        // record. The Current and Older rows add a second head, of this device; older means that
        // it names the parent version.
        Set<DeviceHead> heads{TestSupport::headAt(peerDevice, {ours}, time)};
        if (row.picture == Picture::Current)
            heads.insert(current);
        else if (row.picture == Picture::Older)
            heads.insert(TestSupport::headAt(_hub.privateKey(), {below}, time));
        // Taken anew in each row, as the one PeerHead serves all rows and the push made on meeting
        // the peer must not count.
        const int pushesBefore = hub.countOf(syncerHeadUpdatedId());
        const int pullsBefore = hub.countOf(syncerGetHeadStateId());
        head.receivedHeadState(HeadState(QByteArray(), heads, AccessControlListMember(), {}));
        EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()) - pushesBefore, row.pushes ? 1 : 0);
        EXPECT_EQ(hub.countOf(syncerGetHeadStateId()) - pullsBefore, 0);
    }
}

// While joining, what syncHeadState() sends follows its argument alone: one pull per call, and one
// push more for true.
TEST_F(PeerHeadTest, JoiningPushesWhenAskedAndAlwaysPulls)
{
    ASSERT_NO_FATAL_FAILURE(makeJoining());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    // Meeting the peer only pulls: a joining device has no heads to tell.
    EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()), 0);
    EXPECT_EQ(hub.countOf(syncerGetHeadStateId()), 1);
    for (const bool push : {false, true}) {
        const int pushesBefore = hub.countOf(syncerHeadUpdatedId());
        const int pullsBefore = hub.countOf(syncerGetHeadStateId());
        head.syncHeadState(push);
        // An explicit request pushes even here, although meeting the peer sent no push.
        EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()) - pushesBefore, push ? 1 : 0);
        EXPECT_EQ(hub.countOf(syncerGetHeadStateId()) - pullsBefore, 1);
    }
}

TEST_F(PeerHeadTest, DeviceOutsideThePeersGetsNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    // A fresh random key is not among the project's peers, so even a push that is asked for must
    // not go out.
    const PeerKey stranger(PrivateKey::random().publicKey());
    PeerHead& head = makePeerHead(stranger);
    head.syncHeadState(true);
    // Compares the total with zero instead of a difference, so that calls sent by makePeerHead()
    // would fail the test as well.
    EXPECT_EQ(hub.sent(), 0);
}

TEST_F(PeerHeadTest, FailedPushesBackOffAndAnAnswerResetsTheTimer)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    recordPeerHead({descriptor->project()->headVersion()->versionId()}, "09:00:00.000");
    PeerHead& head = makePeerHead(peer());
    // The push made on meeting the peer is still unanswered here: a call under way neither raises
    // the interval nor starts the timer.
    EXPECT_EQ(head.pushTimer().interval(), 1000);
    EXPECT_FALSE(head.pushTimer().isActive());

    // Each failure doubles the interval and starts the timer: 1000 ms becomes 2000, 4000, then
    // 8000. The test pushes by itself instead of waiting for the timer.
    for (const int wait : {2000, 4000, 8000}) {
        head.pushHeadState();
        failCall(hub.lastOf(syncerHeadUpdatedId()));
        EXPECT_EQ(head.pushTimer().interval(), wait);
        EXPECT_TRUE(head.pushTimer().isActive());
    }
    // One success goes straight back from 8000 to 1000 and stops the timer, rather than undoing a
    // single doubling.
    head.pushHeadState();
    answerCall(hub.lastOf(syncerHeadUpdatedId()), RPC::Payload<PylvanNone>::encode(PylvanNone()));
    EXPECT_EQ(head.pushTimer().interval(), 1000);
    EXPECT_FALSE(head.pushTimer().isActive());

    // A failure after the reset gives 2000 and not 16000, so the earlier failures are forgotten.
    head.pushHeadState();
    failCall(hub.lastOf(syncerHeadUpdatedId()));
    EXPECT_EQ(head.pushTimer().interval(), 2000);

    // A peer that cannot be reached: nothing pending, the timer stopped.
    hub.setConnected(peer(), false);
    const int sent = hub.sent();
    // The failure above left the timer running at 2000. Without a connection this push sends no
    // call, and it clears that back-off too.
    head.pushHeadState();
    EXPECT_EQ(hub.sent(), sent);
    EXPECT_EQ(head.pushTimer().interval(), 1000);
    EXPECT_FALSE(head.pushTimer().isActive());
}

TEST_F(PeerHeadTest, FailedPullsReachOneHourAndStay)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    int expected = 1000;
    // Doubling from 1000 gives 2048000 after the eleventh failure; the twelfth would give 4096000
    // and is cut to 3600000 ms, one hour. Failures 13 and 14 show that the interval stays there.
    for (int failure = 1; failure <= 14; ++failure) {
        SCOPED_TRACE(failure);
        head.pullHeadState();
        const int call = hub.lastOf(syncerGetHeadStateId());
        // Stops the test before failCall() gets a negative index, which would mean that no such
        // call was found.
        ASSERT_GE(call, 0);
        failCall(call);
        expected = std::min(expected * 2, 3600000);
        EXPECT_EQ(head.pullTimer().interval(), expected);
        EXPECT_TRUE(head.pullTimer().isActive());
    }
    EXPECT_EQ(head.pullTimer().interval(), 3600000);
}

TEST_F(PeerHeadTest, FailedMetadataPullIsRepeatedByTheNextPull)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    // This device holds no version with an id of 32 times 'n', so receiving the head starts a
    // metadata pull, seen at the hub as an estimate call.
    const DeviceHead ahead = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    head.receivedDeviceHead(ahead);
    pump();
    ASSERT_TRUE(head.pendingMeta());
    ASSERT_EQ(hub.countOf(syncerEstimateId()), 1);
    failCall(hub.lastOf(syncerEstimateId()));
    // The pull reports through a future that may finish some time after the call failed.
    // retryHead() is read only once the future is finished and pump() has let the outcome be
    // handled.
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return head.pendingMeta()->future.isFinished(); }));
    pump();
    ASSERT_TRUE(head.retryHead());
    EXPECT_EQ(*head.retryHead(), ahead);
    // A failed metadata pull raises the interval of the same pull timer that the head-state pull
    // uses. The head-state pull sent on meeting the peer is still unanswered and adds nothing, so
    // one doubling is expected.
    EXPECT_EQ(head.pullTimer().interval(), 2000);

    // The timer's pull: the metadata pull again, no GetHeadState.
    const int pulls = hub.countOf(syncerGetHeadStateId());
    // Stands in for the timer firing after 2 s. The head-state pull has not failed, so only the
    // metadata pull is due again.
    head.pullHeadState();
    pump();
    EXPECT_EQ(hub.countOf(syncerGetHeadStateId()), pulls);
    EXPECT_EQ(hub.countOf(syncerEstimateId()), 2);
}

// A metadata pull and a head-state pull that fail together, in either order:
// each keeps its retry, and the timer's pull asks for both again.
TEST_F(PeerHeadTest, FailedMetadataAndHeadStatePullsAreBothAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const DeviceHead ahead = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    // Records the head without going through a PeerHead, so that in each pass the meeting itself
    // finds it unknown and starts both pulls.
    descriptor->updateRemoteHead(ahead);
    for (const bool metaFirst : {true, false}) {
        SCOPED_TRACE(metaFirst ? "the metadata pull fails first" : "the head-state pull fails first");
        // Meeting the peer pulls the metadata of its recorded head and its
        // head state.
        PeerHead& head = makePeerHead(peer());
        pump();
        const int meta = hub.lastOf(syncerEstimateId());
        const int state = hub.lastOf(syncerGetHeadStateId());
        ASSERT_GE(meta, 0);
        ASSERT_GE(state, 0);
        ASSERT_TRUE(head.pendingMeta());
        // The two calls are failed one after the other, each outcome handled before the next, so
        // that a later failure which overwrote the earlier one's retry would show in one of the
        // orders.
        for (const int call : metaFirst ? std::vector<int>{meta, state} : std::vector<int>{state, meta}) {
            failCall(call);
            // On the second turn the timer is already active and this returns at once; a metadata
            // failure therefore needs the further wait for its own future.
            ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return head.pullTimer().isActive(); }));
            if (call == meta) {
                ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return head.pendingMeta()->future.isFinished(); }));
            }
            pump();
        }
        // Both failures count on the one shared timer: 1000 to 2000 to 4000, in either order.
        EXPECT_EQ(head.pullTimer().interval(), 4000);

        const int metas = hub.countOf(syncerEstimateId());
        const int states = hub.countOf(syncerGetHeadStateId());
        head.pullHeadState();
        pump();
        EXPECT_EQ(hub.countOf(syncerEstimateId()), metas + 1) << "the metadata pull is not asked again";
        EXPECT_EQ(hub.countOf(syncerGetHeadStateId()), states + 1) << "the head state is not asked again";
        // Both stay marked until they succeed.
        EXPECT_EQ(head.retryHead(), std::optional<DeviceHead>(ahead));
        EXPECT_TRUE(head.retryHeadState());
    }
}

// One pull succeeding while the other's retry waits leaves the pull timer
// running for that retry; once neither waits, the timer is stopped and back
// at 1 s.
TEST_F(PeerHeadTest, ASucceedingPullKeepsTheOthersRetry)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const DeviceHead ahead = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    descriptor->updateRemoteHead(ahead);
    PeerHead& head = makePeerHead(peer());
    pump();
    const int meta = hub.lastOf(syncerEstimateId());
    const int state = hub.lastOf(syncerGetHeadStateId());
    ASSERT_GE(meta, 0);
    ASSERT_GE(state, 0);
    // Only the head-state pull fails here, which starts the timer at 2000; the metadata call is
    // left open for the answer below.
    failCall(state);
    ASSERT_TRUE(head.pullTimer().isActive());

    // The metadata pull succeeds: the peer holds nothing this device lacks.
    const NetworkUuidHash hash(peer(), self(), descriptor->projectUuid());
    // The hash is built with the peer as the local side, so its hashForSend() is the value this
    // device accepts on receipt. With the keys swapped it would be this device's own send hash,
    // which validHashForReceive() refuses.
    answerCall(meta, RPC::Payload<EstimateDifferenceResult>::encode(
                         EstimateDifferenceResult(hash.hashForSend(), 0, QByteArray(), "metadata")));
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return head.pendingMeta()->future.isFinished(); }));
    pump();
    EXPECT_TRUE(head.pullTimer().isActive()) << "the head state's retry was dropped";
    // Still the 2000 of the head state's one failure: the success neither resets the interval nor
    // raises it.
    EXPECT_EQ(head.pullTimer().interval(), 2000);
    EXPECT_FALSE(head.pendingMeta()->failed);
    EXPECT_TRUE(head.retryHeadState());

    // The timer's pull asks for the head state alone, which then comes.
    const int metas = hub.countOf(syncerEstimateId());
    head.pullHeadState();
    pump();
    EXPECT_EQ(hub.countOf(syncerEstimateId()), metas);
    const int again = hub.lastOf(syncerGetHeadStateId());
    // Has to be greater than the failed call's index; otherwise lastOf() would have found the old
    // call and no new one was made.
    ASSERT_GT(again, state);
    // The state names the head whose metadata has just been pulled, so it starts no further pull
    // that could keep the timer running.
    answerCall(again, RPC::Payload<HeadState>::encode(HeadState(QByteArray(), Set<DeviceHead>{ahead},
                                                                 AccessControlListMember(), {})));
    EXPECT_FALSE(head.retryHeadState());
    EXPECT_FALSE(head.pullTimer().isActive());
    EXPECT_EQ(head.pullTimer().interval(), 1000);
}

// The head state, pulled or pushed, names the head whose metadata pull
// failed: that pull starts again at once, rather than being taken as under
// way; while it runs, the same head asks nothing more.
TEST_F(PeerHeadTest, AHeadStateNamingTheHeadOfAFailedMetadataPullPullsItAgain)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    const DeviceHead ahead = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    head.receivedDeviceHead(ahead);
    pump();
    ASSERT_EQ(hub.countOf(syncerEstimateId()), 1);
    failCall(hub.lastOf(syncerEstimateId()));
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return head.pendingMeta()->future.isFinished(); }));
    pump();
    // The failed pull stays in pendingMeta() with its future finished. Taking its mere presence
    // for a pull under way would leave the head without its metadata.
    EXPECT_TRUE(head.pendingMeta()->failed);

    const HeadState state(QByteArray(), Set<DeviceHead>{ahead}, AccessControlListMember(), {});
    head.processHeadState(state);
    pump();
    EXPECT_EQ(hub.countOf(syncerEstimateId()), 2);
    ASSERT_TRUE(head.pendingMeta());
    // The failed pull's future had finished, so an unfinished one belongs to the new pull that
    // took its place.
    EXPECT_FALSE(head.pendingMeta()->future.isFinished());
    // The same state once more, now with that pull running: the count must stay at 2.
    head.processHeadState(state);
    pump();
    EXPECT_EQ(hub.countOf(syncerEstimateId()), 2);
}

TEST_F(PeerHeadTest, EqualOrOlderHeadDuringAPullIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    // Both ids are unknown to this device, so only the signature times, 11:00 and 10:00, tell the
    // two heads apart. Receiving newer a second time is the equal case.
    const DeviceHead newer = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    const DeviceHead older = TestSupport::headAt(peerDevice, {QByteArray(32, 'o')}, TestSupport::utcAt("10:00:00.000"));
    head.receivedDeviceHead(newer);
    pump();
    ASSERT_EQ(hub.countOf(syncerEstimateId()), 1);
    for (const DeviceHead& late : {newer, older}) {
        head.receivedDeviceHead(late);
        EXPECT_EQ(hub.countOf(syncerEstimateId()), 1);
        // The late head must not replace the recorded one either, or the record would fall back to
        // 10:00.
        EXPECT_EQ(descriptor->deviceHead(peer()), newer);
    }
}

TEST_F(PeerHeadTest, RefusesEmptyAndHeadlessHeadStates)
{
    ASSERT_NO_FATAL_FAILURE(makeJoining());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    EXPECT_EQ(thrownMessage([&] { head.processHeadState(HeadState()); }),
              "Empty head state from remote. Remote is probably not (yet) in the project.");
    HeadState headless;
    // A hashed uuid alone makes the state count as not empty, so the check for missing heads is
    // reached instead of the one above.
    headless.hashedUuid(QByteArray(32, 'h'));
    EXPECT_EQ(thrownMessage([&] { head.processHeadState(headless); }),
              "Remote has no head versions set, it's probably unaware that you joined the project.");

    // A pushed one is an error event and a pull retried.
    const int events = int(_eventLog.events().size());
    // receivedHeadState() turns the exception that processHeadState() throws into one logged event
    // and a back-off step. The interval of 2000 also shows that the two direct calls above did not
    // touch the timer.
    head.receivedHeadState(headless);
    EXPECT_EQ(int(_eventLog.events().size()), events + 1);
    EXPECT_EQ(head.pullTimer().interval(), 2000);
}

TEST_F(PeerHeadTest, HeadlessStateOfAnActiveProjectIsOnlyLogged)
{
    // The same headless state is refused while joining; in an active project it must pass without
    // an exception, as the peer may simply not have joined fully yet.
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    PeerHead& head = makePeerHead(peer());
    HeadState headless;
    headless.hashedUuid(QByteArray(32, 'h'));
    // Created just before the call, so that log lines from the setup cannot satisfy the check.
    TestSupport::LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { head.processHeadState(headless); }), "<nothing thrown>");
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Remote has no head versions set. It's probably still joining"));
}

TEST_F(PeerHeadTest, RefusesTerminatedMembersItMustNotTake)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const QSharedPointer<Project> project = descriptor->project();
    const PrivateKey third = PrivateKey::random();

    // The third device is admitted, and members are kicked or leave, in local lists only; the
    // project's own list is not what changes.
    AccessControl list = project->accessControl();
    const AccessControlListMember active = list.getMember(peerDevice.publicKey());
    const AccessControlListMember thirdMember = admit(list, third);
    AccessControlListMember tampered = active;
    // Altering the role of a member taken from the list makes it invalid, which the second row of
    // the table relies on.
    tampered.role(AccessControlListRole::Administrator);

    // Kicking and leaving start from separate copies of the list, so that selfLeft comes from a
    // list in which nobody was kicked.
    AccessControl kicking = list;
    ASSERT_TRUE(kicking.kick(peerDevice.publicKey(), deviceKey()));
    ASSERT_TRUE(kicking.kick(third.publicKey(), deviceKey()));
    const AccessControlListMember peerKicked = kicking.getMember(peerDevice.publicKey());
    const AccessControlListMember thirdKicked = kicking.getMember(third.publicKey());
    AccessControl leaving = list;
    ASSERT_TRUE(leaving.leave(deviceKey()));
    const AccessControlListMember selfLeft = leaving.getMember(self());
    // The rows below depend on these states: were selfLeft kicked, for example, the fifth row
    // would no longer test a device that left by itself.
    ASSERT_TRUE(peerKicked.isKicked());
    ASSERT_TRUE(selfLeft.isTerminated());
    ASSERT_FALSE(selfLeft.isKicked());
    Q_UNUSED(thirdMember)

    PeerHead& head = makePeerHead(peer());
    // Each row must fail with its own message, so its member has to get past the checks of the
    // rows before it. Together they state the rule: the peer may report that it left itself or
    // that this device was kicked, and nothing about a third device.
    const std::vector<std::pair<AccessControlListMember, QString>> table = {
        {AccessControlListMember(), "Member empty."},
        {tampered, "Member is invalid."},
        {active, "Received a member which should be terminated, but isn't."},
        {peerKicked, "Received a member which should have left but is kicked."},
        {selfLeft, "Received my AccessControlListMember but isn't kicked."},
        {thirdKicked, "Received a terminated member which is not the connected remote nor my local device."},
    };
    const QByteArray headBefore = project->headVersion()->versionId();
    for (const auto& [member, message] : table) {
        SCOPED_TRACE(message.toStdString());
        EXPECT_EQ(thrownMessage([&] { head.processTerminatedMember(member); }), message);
    }
    // A refused member must leave no new version in the project.
    EXPECT_EQ(project->headVersion()->versionId(), headBefore);
}

TEST_F(PeerHeadTest, KickedWhileJoiningWithAnAcceptedInvitationLeavesAndRemoves)
{
    ASSERT_NO_FATAL_FAILURE(makeJoining());
    startSyncer();
    // The kick is made in the inviter's list and signed with the inviter's key; the joining device
    // then receives only the resulting member.
    AccessControl list = _inviter->project()->accessControl();
    ASSERT_TRUE(list.kick(self(), _inviterHub.privateKey()));
    const AccessControlListMember kicked = list.getMember(self());
    ASSERT_TRUE(kicked.isKicked());
    PeerHead& head = makePeerHead(peer());
    head.processTerminatedMember(kicked);
    pump();
    // Leaves the final state open and checks only that the project is neither joining nor active
    // after pump().
    EXPECT_NE(descriptor->state(), ProjectDescriptor::Joining);
    EXPECT_NE(descriptor->state(), ProjectDescriptor::Active);
}

} // namespace

} // namespace PeerHeadTestLocal
