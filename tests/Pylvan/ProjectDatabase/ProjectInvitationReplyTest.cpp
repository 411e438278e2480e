/*
 * Drives the delivery of an invitation's answer against a scripted hub and checks what is queued,
 * sent, backed off and leased. A test sets up an inviting project, hands its invitation to the
 * invited descriptor, accepts or rejects it, and runs the event loop until the reply is idle. An
 * attempt goes to one peer at a time: proof, push and, for an acceptance that brings a kit, the
 * head state. A failure is recorded in _failures and backs the entry off with its lease kept; a
 * success drops the invitation's remaining entries and leases. The hub must be scripted before the
 * loop runs the attempt.
 */
#include "ReplyFixture.h"

#include "Pylvan/Realm/PersistentPeer.h"
#include "Support/LogCapture.h"

#include <QSet>
#include <QTimer>

namespace ProjectInvitationReplyTestLocal {

using namespace ReplyTesting;
using TestSupport::LogCapture;

namespace {

using State = ProjectDescriptor::State;

// Drops the invitation keys and folds repeated peers together, so callers that care about
// duplicates also compare the size of the entry list.
QSet<PeerKey> peersIn(const QList<ProjectInvitationReply::Entry>& entries)
{
    QSet<PeerKey> peers;
    for (const auto& entry : entries)
        peers.insert(entry.second);
    return peers;
}

// The back-off timer, fired and stopped by hand.
QTimer& backoffTimer(ProjectInvitationReply& reply)
{
    // The empty name matches a timer of any name, and the search stays with direct children so
    // that timers of nested objects are not picked up.
    QTimer* timer = reply.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_TRUE(timer);
    return *timer;
}

bool logged(const LogCapture& log, Severity severity, const QString& message)
{
    for (const LogEvent& event : log.events()) {
        // Compares the template, not the text with its values filled in; values such as the peer's
        // tag have to be checked through the event's variables.
        if (event.severity == severity && event.messageTemplate == message)
            return true;
    }
    return false;
}

} // namespace

// A stored answer is delivered again after a restart: the inviter is its one
// peer in a project without a realm, leased at once, and the first attempt
// starts while the project is being opened.
TEST_F(ReplyTest, AStoredAnswerWithoutARealmGoesToTheInviterFromTheStartOn)
{
    createInviter();
    // The fresh key belongs to no realm in the database, which makes this a project without a
    // realm.
    receive(invite(newPeer()));
    EXPECT_TRUE(reply().peersOf(invitationKey()).isEmpty()) << "an open invitation is not learned before it changes";
    ASSERT_TRUE(_invitee->acceptAllInvitations());
    const PublicKey key = invitationKey();

    _hub.addSyncPeer(inviterKey());
    // A held proof keeps the first attempt in flight, so the state in the middle of it can be
    // inspected below.
    _hub.answerAlways<SynchronizationService::ProveUuid>(Answer::held());
    restart();
    // Nothing has run the event loop yet.
    EXPECT_TRUE(reply().isReplying());
    // The single entry has left the queue for the running attempt: replying and an empty backlog
    // go together here.
    EXPECT_TRUE(reply().backLog().isEmpty());
    EXPECT_EQ(reply().peersOf(key), Set<PeerKey>{inviterKey()});
    EXPECT_EQ(_hub.leaseCount(inviterKey()), 1);
    ASSERT_EQ(_hub.calls().size(), 1);
    EXPECT_EQ(_hub.calls().at(0).procedureId, proveId);
    EXPECT_EQ(_hub.calls().at(0).peer, inviterKey());
    EXPECT_EQ(_hub.heldCount(), 1);
}

// Every persistent peer of the project's realm may take the answer as well
// as the inviter; one that takes it is enough.
TEST_F(ReplyTest, TheRealmsPersistentPeersTakeTheAnswerTooAndOneSuccessEndsTheInvitation)
{
    Realm::Realm& realm = _realms.add(newPeer());
    const PeerKey first = newPeer();
    const PeerKey second = newPeer();
    createInviter(std::ref(realm));
    // The inviter's key stays the same for every project it makes.
    const struct {
        const char* name;
        QList<PeerKey> persistent;
        // The persistent peers and the inviter as a set. In the second row the inviter is in both,
        // so two peers are expected and not three; the entry and lease counts below show that it
        // is not taken twice.
        QSet<PeerKey> expected;
    } rows[] = {
        {"two persistent peers", {first, second}, {first, second, inviterKey()}},
        {"the inviter is one of them", {first, inviterKey()}, {first, inviterKey()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QList<Realm::PersistentPeer> peers;
        for (const PeerKey& peer : row.persistent)
            peers.append(Realm::PersistentPeer(peer, "storage", ""));
        // Set before the invitation is received and accepted, because the reply takes its peers
        // from the realm when the invitation changes.
        realm.setPersistentPeers(peers);
        createInviter(std::ref(realm));
        // The realm's own key goes with the invitation, and the invited descriptor finds its realm
        // by it, as the next line requires. Without the realm the inviter would be the one peer.
        receive(invite(realm.peerKey()));
        ASSERT_TRUE(_invitee->realm());
        ASSERT_TRUE(_invitee->acceptAllInvitations());
        // None is connected: each entry fails once and is backed off.
        ASSERT_TRUE(settleUntil([&] { return idle() && reply().backedOff().size() == row.expected.size(); }));
        EXPECT_EQ(peersIn(reply().backedOff()), row.expected);
        // Failing does not remove a peer: the invitation keeps all of them, each with its one
        // lease, until an attempt succeeds.
        EXPECT_EQ(QSet<PeerKey>(reply().peersOf(invitationKey())), row.expected);
        QSet<PeerKey> failed;
        for (const Failure& failure : _failures)
            failed.insert(failure.peer);
        EXPECT_EQ(failed, row.expected);
        for (const PeerKey& peer : row.expected)
            EXPECT_EQ(_hub.leaseCount(peer), 1);
        // The same after a restart.
        restart();
        // The backed-off entries of the old descriptor are gone with it; the peers are worked out
        // anew from the stored invitation and the realm, and each fails once more.
        ASSERT_TRUE(settleUntil([&] { return idle() && reply().backedOff().size() == row.expected.size(); }));
        EXPECT_EQ(peersIn(reply().backedOff()), row.expected);
        for (const PeerKey& peer : row.expected)
            EXPECT_EQ(_hub.leaseCount(peer), 1);
        // Two of the peers occur in both rows. The old descriptor has to release its leases before
        // the next row, which again expects a count of exactly 1.
        _invitee.reset();
        settle();
    }

    // A rejection that only the second persistent peer can take: its
    // success drops every other entry and releases every lease.
    realm.setPersistentPeers({Realm::PersistentPeer(first, "", ""), Realm::PersistentPeer(second, "", "")});
    createInviter(std::ref(realm));
    receive(invite(realm.peerKey()));
    ASSERT_TRUE(_invitee->rejectAllInvitations());
    // Of the three peers just this one can be reached; attempts at the others fail without a call
    // on the wire.
    _hub.addSyncPeer(second);
    // The hash is built for whichever peer is asked, so the proof holds for a persistent peer as
    // well as it would for the inviter.
    _hub.answer<SynchronizationService::ProveUuid>([this](const PeerKey& peer, const ProveUuidRequest&) {
        return Answer::of(ProveUuidResponse(NetworkUuidHash::hash(peer, self(), _inviter->projectUuid())));
    });
    // An empty response is enough for a rejection, since nothing is to be joined. For an
    // acceptance the same response counts as a failure.
    _hub.answerAlways<SynchronizationService::PushInvitationReply>(Answer::of(InvitationReplyResponse()));
    const PublicKey key = invitationKey();
    ASSERT_TRUE(settleUntil([&] { return _hub.procedures().count(pushId) == 1 && idle(); }));
    EXPECT_TRUE(reply().peersOf(key).isEmpty());
    EXPECT_TRUE(reply().backedOff().isEmpty());
    for (const PeerKey& peer : {first, second, inviterKey()})
        EXPECT_EQ(_hub.leaseCount(peer), 0);
    for (const auto& call : _hub.calls())
        EXPECT_EQ(call.peer, second);
    EXPECT_EQ(_hub.procedures(), (QList<QByteArray>{proveId, pushId})) << "a rejection ends with the push";
    // The other peers may or may not have failed before this one was tried, as their order is not
    // fixed. The check is therefore that the successful peer is not among the failures.
    for (const Failure& failure : _failures)
        EXPECT_NE(failure.peer, second);
}

// A peer that stays away: the entry waits twice as long after each failure,
// up to half an hour; its connection retries at once, and once nothing is
// left to deliver the waits start over.
TEST_F(ReplyTest, AnUnreachablePeerIsRetriedAfterDoublingWaitsAndAtOnceWhenItConnects)
{
    createInviter();
    receive(invite(newPeer()));
    // Starts before the rejection, so the notice of the very first failure is counted too.
    LogCapture log;
    ASSERT_TRUE(_invitee->rejectAllInvitations());
    const PublicKey key = invitationKey();
    const QString notConnected = "Not connected to " + inviterKey().toTag();
    ASSERT_EQ(inviterKey().toTag().size(), 8);

    // The expected wait after each failure, in milliseconds. Doubling 1024000 would give 2048000,
    // which is cut to 1800000, half an hour; the second 1800000 shows that the wait stays at the
    // limit.
    const QList<int> waits{1000,   2000,   4000,   8000,    16000,   32000,  64000,
                           128000, 256000, 512000, 1024000, 1800000, 1800000};
    for (int i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        // The first failure comes from the rejection itself. Each later one is caused by raising
        // the timer's signal by hand, so no real time has to pass.
        if (i > 0)
            QMetaObject::invokeMethod(&backoffTimer(reply()), "timeout");
        ASSERT_TRUE(settleUntil([&] { return _failures.size() == i + 1 && idle(); }));
        EXPECT_EQ(_failures.last().message, notConnected);
        EXPECT_EQ(_failures.last().peer, inviterKey());
        EXPECT_EQ(_failures.last().invitation, key);
        // One entry after any number of failures: a retry takes the entry out of the list before
        // it can be put back.
        EXPECT_EQ(reply().backedOff(), (QList<ProjectInvitationReply::Entry>{{key, inviterKey()}}));
        EXPECT_TRUE(backoffTimer(reply()).isActive());
        EXPECT_EQ(backoffTimer(reply()).interval(), waits.at(i));
        // Without the stop a short wait, such as the first 1000 ms, could run out by itself and
        // add a failure the loop does not expect.
        backoffTimer(reply()).stop();
    }
    EXPECT_TRUE(_hub.calls().isEmpty());
    int notices = 0;
    for (const LogEvent& event : log.events()) {
        if (event.severity == Severity::Notice && event.messageTemplate == "Invitation reply failed. We try again later.") {
            ++notices;
            EXPECT_EQ(event.variables.value("e.message()").toString(), notConnected);
        }
    }
    // One notice for each of the 13 failures.
    EXPECT_EQ(notices, waits.size());
    EXPECT_TRUE(logged(log, Severity::Verbose, "Retrying backed off invitation replies."));

    // Connections of this device itself and of a peer without backed-off
    // entries change nothing.
    log.clear();
    // Emitting the signal by hand is all it takes to imitate a connection; neither peer has a
    // backed-off entry.
    emit _hub.connected(self(), QUrl());
    emit _hub.connected(newPeer(), QUrl());
    settle();
    EXPECT_FALSE(logged(log, Severity::Verbose, "Retrying backed off invitation replies for peer."));
    EXPECT_EQ(_failures.size(), waits.size());

    // The inviter comes: retried at once, delivered, and the waits start
    // over.
    _hub.addSyncPeer(inviterKey());
    answerAsInviter();
    // The timer was stopped in the loop above, so this signal is the one thing that can start the
    // retry.
    emit _hub.connected(inviterKey(), QUrl());
    ASSERT_TRUE(settleUntil([&] { return idle() && reply().backedOff().isEmpty(); }));
    EXPECT_TRUE(logged(log, Severity::Verbose, "Retrying backed off invitation replies for peer."));
    for (const LogEvent& event : log.events()) {
        if (event.messageTemplate == "Retrying backed off invitation replies for peer.") {
            EXPECT_EQ(event.variables.value("peerKey.toTag()").toString(), inviterKey().toTag());
        }
    }
    // The whole record of the hub: the 13 failed attempts ended before any call was sent, and the
    // single successful one made these two.
    EXPECT_EQ(_hub.procedures(), (QList<QByteArray>{proveId, pushId}));
    EXPECT_EQ(_failures.size(), waits.size());
    // Success puts the interval back to its starting value as well as emptying the list; the next
    // failure then waits 1000 ms and not another 1800000.
    EXPECT_EQ(backoffTimer(reply()).interval(), ProjectInvitationReply::resetBackoffMs);
    EXPECT_EQ(_hub.leaseCount(inviterKey()), 0);

    // The inviter passes the invitation on again while away: one failure
    // waits 1000 ms again.
    _hub.setConnected(inviterKey(), false);
    // Delivery had left the invitation without peers or leases. Hearing of it from a sender queues
    // an entry for that sender again, although the stored answer has not changed.
    _invitee->receivedInvitation(storedInvitation(), inviterKey());
    ASSERT_TRUE(settleUntil([&] { return _failures.size() == waits.size() + 1 && idle(); }));
    EXPECT_EQ(backoffTimer(reply()).interval(), 1000);
}

// Each way an attempt goes wrong, with the calls on the wire up to there:
// proof, answer, head state, in that order and to the one peer.
TEST_F(ReplyTest, AnAttemptFailsWithTheReasonOfTheFirstStepThatWentWrong)
{
    // Built once, before the rows set up their own projects. The kick is made in a copy of the
    // access list and not published, since just the resulting record is needed.
    const AccessControlListMember kicked = [this] {
        // A member ended by someone else: what a head state names for a
        // device that was kicked.
        createInviter();
        const ProjectInvitation invitation = invite(newPeer());
        AccessControl list = _inviter->project()->accessControl();
        EXPECT_TRUE(list.kick(invitation.aclMember(), _inviterHub.privateKey()));
        return list.memberByInvitationPublicKey(invitation.invitationPublicKey());
    }();
    ASSERT_TRUE(kicked.isKicked());
    // An entry under a key of 32 'k' bytes, which is not this invitation's, with 10 more bytes
    // behind it.
    const QByteArray shortSealed = JoinKit::entryPrefix + QByteArray(32, 'k') + QByteArray(10, 's');

    using Step = std::function<void(ReplyTest&)>;
    // Wraps a function that builds the response when the push arrives. The project and the
    // invitation key it reads are set up anew for each row and do not exist yet while the table is
    // being written.
    const auto answerPush = [](const std::function<InvitationReplyResponse(ReplyTest&)>& make) -> Step {
        return [make](ReplyTest& test) {
            test._hub.answer<SynchronizationService::PushInvitationReply>(
                [&test, make](const PeerKey&, const InvitationReply&) { return Answer::of(make(test)); });
        };
    };
    // The hash a genuine answer carries, with the inviter first. Rows that use it are meant to
    // fail because of the kit or the entries and not because of the hash.
    const auto hashFromInviter = [](ReplyTest& test) {
        return NetworkUuidHash::hash(test.inviterKey(), test.self(), test._inviter->projectUuid());
    };
    // script replaces one of the inviter's normal answers, and wire lists the calls up to and
    // including the one that goes wrong. An empty message means that the failure must have some
    // text, without fixing which.
    const struct {
        const char* name;
        Step script;
        QString message;
        QList<QByteArray> wire;
    } rows[] = {
        {"the proof fails",
         [](ReplyTest& test) { test._hub.answerAlways<SynchronizationService::ProveUuid>(Answer::failing("no way")); },
         "no way",
         {proveId}},
        {"the proof is dropped",
         [](ReplyTest& test) { test._hub.answerAlways<SynchronizationService::ProveUuid>(Answer::dropped()); },
         "Canceled",
         {proveId}},
        {"the proof names another project",
         [](ReplyTest& test) {
             // Right peers in the right order, but another uuid of 16 'o' bytes.
             test._hub.answerAlways<SynchronizationService::ProveUuid>(
                 Answer::of(ProveUuidResponse(NetworkUuidHash::hash(test.inviterKey(), test.self(), QByteArray(16, 'o')))));
         },
         "Invalid network uuid hash. Remote is probably not in project.",
         {proveId}},
        {"the proof is this device's own hash",
         [](ReplyTest& test) {
             // The request's hash has this device first, while a proof must have the remote first.
             // Sending the hash back therefore proves nothing, although it names the right
             // project.
             test._hub.answer<SynchronizationService::ProveUuid>(
                 [](const PeerKey&, const ProveUuidRequest& request) { return Answer::of(ProveUuidResponse(request.uuidHash())); });
         },
         "Invalid network uuid hash. Remote is probably not in project.",
         {proveId}},
        {"the push is refused",
         [](ReplyTest& test) {
             // The remote's text comes back with "From peer:" in front, unlike the failed proof
             // above, whose text is passed on as it is.
             test._hub.answerAlways<SynchronizationService::PushInvitationReply>(Answer::failing("Member refused"));
         },
         "From peer:Member refused",
         {proveId, pushId}},
        {"the answer is empty", answerPush([](ReplyTest&) { return InvitationReplyResponse(); }),
         "Empty InvitationReplyResponse from remote.",
         {proveId, pushId}},
        {"neither kit nor entries",
         answerPush([hashFromInviter](ReplyTest& test) { return InvitationReplyResponse(JoinKit(), hashFromInviter(test), {}); }),
         "JoinKit is invalid",
         {proveId, pushId}},
        {"no entry for this invitation",
         answerPush([hashFromInviter](ReplyTest& test) {
             return InvitationReplyResponse(JoinKit(), hashFromInviter(test), {QByteArray("joinKit:somebody else")});
         }),
         "Could not find encrypted JoinKit in extensions.",
         {proveId, pushId}},
        {"a sealed entry shorter than its two keys",
         answerPush([shortSealed](ReplyTest& test) {
             // Carries the right invitation key, so the entry is taken up, but the 10 bytes after
             // it are too few for the second key. It fails while being read, before anything is
             // decrypted.
             const QByteArray entry = JoinKit::entryPrefix + test.invitationKey().encode() + QByteArray(10, 's');
             return InvitationReplyResponse(JoinKit(), QByteArray(), {entry, shortSealed});
         }),
         "Invalid size byte array for public key",
         {proveId, pushId}},
        {"a sealed entry that does not open",
         answerPush([](ReplyTest& test) {
             // With 80 bytes after the key the entry is long enough to be read, so the failure
             // comes from opening it.
             const QByteArray entry = JoinKit::entryPrefix + test.invitationKey().encode() + QByteArray(80, 's');
             return InvitationReplyResponse(JoinKit(), QByteArray(), {entry});
         }),
         QString(),
         {proveId, pushId}},
        {"a stripped list that does not read",
         answerPush([](ReplyTest&) {
             return InvitationReplyResponse(JoinKit(), QByteArray(), {InvitationReplyResponse::strippedAclPrefix + "junk"});
         }),
         QString(),
         {proveId, pushId}},
        {"the head state fails",
         [](ReplyTest& test) {
             test._hub.answerAlways<SynchronizationService::GetHeadState>(Answer::failing("Connection was terminated"));
         },
         "The promise was destroyed before it finished.",
         {proveId, pushId, headStateId}},
        {"the head state names this device kicked",
         [kicked](ReplyTest& test) {
             test._hub.answer<SynchronizationService::GetHeadState>([&test, kicked](const PeerKey&, const HeadStateRequest&) {
                 // Starts from the inviter's true head state, so the terminated member is the one
                 // difference from an answer that would be accepted.
                 HeadState state = test._inviter->headState(test.self());
                 state.terminatedMember(kicked);
                 return Answer::of(state);
             });
         },
         "Invitation is not valid anymore because it's removed from the project.",
         {proveId, pushId, headStateId}},
        {"the head state names this device as having left",
         [](ReplyTest& test) {
             test._hub.answer<SynchronizationService::GetHeadState>([&test](const PeerKey&, const HeadStateRequest&) {
                 // A copy of the stored invitation is made to leave; the stored one stays
                 // accepted, and the device learns of the leaving from the remote alone.
                 ProjectInvitation left = test.storedInvitation();
                 left.leaveIfNotTerminated();
                 HeadState state = test._inviter->headState(test.self());
                 state.terminatedMember(left.aclMember());
                 return Answer::of(state);
             });
         },
         "Invitation is terminated.",
         {proveId, pushId, headStateId}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        createInviter();
        receive(invite(newPeer()));
        ASSERT_TRUE(_invitee->acceptAllInvitations());
        _hub.addSyncPeer(inviterKey());
        answerAsInviter();
        // Has to follow answerAsInviter(), which scripts every step to succeed; the row then
        // replaces the step it is about. The other way round, the normal answers would win.
        row.script(*this);
        // The hub's record runs on through all rows, so each row looks just at the calls made
        // after this point.
        const int before = _hub.calls().size();
        ASSERT_TRUE(settleUntil([&] { return _failures.size() == 1 && idle(); }));
        if (!row.message.isEmpty())
            EXPECT_EQ(_failures.at(0).message, row.message);
        else
            EXPECT_FALSE(_failures.at(0).message.isEmpty());
        EXPECT_EQ(_failures.at(0).peer, inviterKey());
        QList<QByteArray> wire;
        for (const auto& call : _hub.calls().mid(before)) {
            wire.append(call.procedureId);
            EXPECT_EQ(call.peer, inviterKey());
        }
        EXPECT_EQ(wire, row.wire);
        // Whichever step fails, the project must not have begun to join, not even when the kit
        // itself had arrived.
        EXPECT_EQ(_invitee->state(), State::Idle);
        EXPECT_EQ(reply().backedOff().size(), 1);
        EXPECT_EQ(_hub.leaseCount(inviterKey()), 1) << "a failed invitation keeps its lease";
        _invitee.reset();
        settle();
    }
}

// The answers that let this device join: the kit in the clear or sealed to
// the invitation, whatever a list this device is still active in says; the
// requests carry the project's name for the pair and the member record.
TEST_F(ReplyTest, AJoinKitAndTheMembersHeadsStartJoiningTheProject)
{
    const auto hashFromInviter = [](ReplyTest& test) {
        return NetworkUuidHash::hash(test.inviterKey(), test.self(), test._inviter->projectUuid());
    };
    // Does what a member device does with a pushed answer: takes the record into its list and
    // publishes it. The rows call it before createJoinKit(), so that the kit and the later head
    // state come from a project that knows this device.
    const auto merged = [](ReplyTest& test, const InvitationReply& request) {
        AccessControl list = test._inviter->project()->accessControl();
        list.merge(request.accessControlListMember());
        test.publish(list);
        return list;
    };
    using Make = std::function<InvitationReplyResponse(ReplyTest&, const InvitationReply&)>;
    const struct {
        const char* name;
        Make make;
    } rows[] = {
        {"in the clear",
         [&](ReplyTest& test, const InvitationReply& request) {
             merged(test, request);
             return InvitationReplyResponse(test._inviter->project()->createJoinKit(test.self()), hashFromInviter(test), {});
         }},
        {"sealed to the invitation",
         [&](ReplyTest& test, const InvitationReply& request) {
             merged(test, request);
             const JoinKit kit = test._inviter->project()->createJoinKit(test.self());
             // The unrelated second entry shows that extensions of an unknown kind are passed
             // over.
             return InvitationReplyResponse(JoinKit(), hashFromInviter(test),
                                            {kit.asEncryptedExtension(test.invitationKey()), QByteArray("other:entry")});
         }},
        {"with a stripped list this device may sync in",
         [&](ReplyTest& test, const InvitationReply& request) {
             const AccessControl list = merged(test, request);
             // This device is still active in the list sent along, so the list changes nothing and
             // the kit beside it is used.
             return InvitationReplyResponse(test._inviter->project()->createJoinKit(test.self()), hashFromInviter(test),
                                            {InvitationReplyResponse::strippedAclPrefix + list.serialize()});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        createInviter();
        receive(invite(newPeer()));
        ASSERT_TRUE(_invitee->acceptAllInvitations());
        // Kept from before the delivery, to compare with the member record that is pushed.
        const ProjectInvitation accepted = storedInvitation();
        _hub.addSyncPeer(inviterKey());
        answerAsInviter();
        const Make make = row.make;
        // Replaces just the push; proof and head state remain as answerAsInviter() scripted them.
        _hub.answer<SynchronizationService::PushInvitationReply>(
            [this, make](const PeerKey&, const InvitationReply& request) { return Answer::of(make(*this, request)); });
        const int before = _hub.calls().size();
        QList<State> states;
        // The slot writes to a local list. The descriptor is reset at the end of the row, which
        // ends the connection before the list goes away.
        QObject::connect(_invitee.get(), &ProjectDescriptor::stateChanged,
                         [&states](ProjectDescriptor::State now, ProjectDescriptor::State) { states.append(now); });
        // A failure ends the wait as well, so its message is reported below instead of the wait
        // simply running out.
        ASSERT_TRUE(settleUntil([&] {
            return (_invitee->state() == State::Joining || !_failures.isEmpty()) && idle();
        }));
        EXPECT_TRUE(reply().peersOf(accepted.invitationPublicKey()).isEmpty());
        EXPECT_TRUE(_failures.isEmpty()) << (_failures.isEmpty() ? "" : _failures.at(0).message.toStdString());
        EXPECT_EQ(states, QList<State>{State::Joining});
        // The invited project knows the inviter's head from the head state answer, the last of the
        // three calls.
        EXPECT_EQ(_invitee->deviceHead(inviterKey()), _inviter->deviceHead(inviterKey()));
        EXPECT_EQ(_hub.leaseCount(inviterKey()), 0);

        const QList<ScriptedHub::Call> calls = _hub.calls().mid(before);
        ASSERT_EQ(calls.size(), 3);
        // All three requests name the project by the same hash, with this device first; the
        // inviter's answers use the opposite order.
        const QByteArray name = NetworkUuidHash::hash(self(), inviterKey(), _inviter->projectUuid());
        EXPECT_EQ(calls.at(0).procedureId, proveId);
        EXPECT_EQ(ScriptedHub::request<ProveUuidRequest>(calls.at(0)).uuidHash(), name);
        EXPECT_EQ(calls.at(1).procedureId, pushId);
        const InvitationReply pushed = ScriptedHub::request<InvitationReply>(calls.at(1));
        EXPECT_EQ(pushed.hashedUuid(), name);
        EXPECT_EQ(pushed.accessControlListMember(), accepted.aclMember());
        EXPECT_TRUE(pushed.extensions().isEmpty());
        EXPECT_EQ(calls.at(2).procedureId, headStateId);
        EXPECT_EQ(ScriptedHub::request<HeadStateRequest>(calls.at(2)).uuidHash(), name);
        _invitee.reset();
        settle();
    }
}

// A member device that shows, by the stripped list, that this device has
// been kicked: the invitation takes the kicked record and the answer counts
// as delivered.
TEST_F(ReplyTest, AStrippedListThatShowsThisDeviceOutRenewsTheInvitation)
{
    createInviter();
    receive(invite(newPeer()));
    ASSERT_TRUE(_invitee->acceptAllInvitations());
    _hub.addSyncPeer(inviterKey());
    answerAsInviter();
    _hub.answer<SynchronizationService::PushInvitationReply>([this](const PeerKey&, const InvitationReply& request) {
        // A copy that is not published: the kick exists in the answer alone, and the inviting
        // project's own list stays as it was.
        AccessControl list = _inviter->project()->accessControl();
        list.merge(request.accessControlListMember());
        const AccessControlListMember member = list.memberByInvitationPublicKey(
            request.accessControlListMember().invitationPublicKey().toPublicKey());
        list.kick(member, _inviterHub.privateKey());
        // Looked up a second time because the record fetched above dates from before the kick.
        const AccessControlListMember ended = list.memberByInvitationPublicKey(
            request.accessControlListMember().invitationPublicKey().toPublicKey());
        // Neither a kit nor a hash is sent. The stripped list alone has to settle the answer,
        // where an acceptance without a kit would otherwise fail.
        return Answer::of(InvitationReplyResponse(
            JoinKit(), QByteArray(), {InvitationReplyResponse::strippedAclPrefix + list.toStrippedAcl(ended)->serialize()}));
    });
    ASSERT_TRUE(settleUntil([&] { return idle() && storedInvitation().isKicked(); }));
    // The changed invitation could have queued another delivery; running the loop once more gives
    // it the chance to show up in the checks below.
    settle();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(_failures.isEmpty());
    EXPECT_EQ(_invitee->state(), State::Idle);
    // No head state is asked for, as there is nothing to join, and the kicked record is not pushed
    // in turn.
    EXPECT_EQ(_hub.procedures(), (QList<QByteArray>{proveId, pushId}));
    EXPECT_TRUE(reply().backedOff().isEmpty());
}

// A device that passes an invitation on may take its answer; naming it
// again while its entry is queued changes nothing, and naming a peer while
// its entry is backed off retries that peer's entries at once.
TEST_F(ReplyTest, ADeviceThatPassedTheInvitationOnTakesTheAnswerToo)
{
    Realm::Realm& realm = _realms.add(newPeer());
    const PeerKey persistent = newPeer();
    realm.setPersistentPeers({Realm::PersistentPeer(persistent, "", "")});
    createInviter(std::ref(realm));
    receive(invite(realm.peerKey()));
    ASSERT_TRUE(_invitee->acceptAllInvitations());
    const PublicKey key = invitationKey();
    // The persistent peer keeps its attempt in flight; the inviter is away,
    // and its entry waits queued or backed off, as the peers' order has it.
    _hub.addSyncPeer(persistent);
    // While this proof is held, entries named afterwards stay in the queue, where the checks can
    // look at them.
    _hub.answerAlways<SynchronizationService::ProveUuid>(Answer::held());
    ASSERT_TRUE(settleUntil([&] { return _hub.heldCount() == 1; }));
    ASSERT_TRUE(reply().isReplying());
    // Whether the inviter's entry was queued or already backed off, naming it brings it to the
    // same place: once in the queue, with nothing backed off.
    _invitee->receivedInvitation(storedInvitation(), inviterKey());
    EXPECT_EQ(reply().backLog(), (QList<ProjectInvitationReply::Entry>{{key, inviterKey()}}));
    EXPECT_TRUE(reply().backedOff().isEmpty());

    const PeerKey passer = newPeer();
    _invitee->receivedInvitation(storedInvitation(), passer);
    _invitee->receivedInvitation(storedInvitation(), passer);
    // The sender was named twice but has one entry, behind the inviter's.
    EXPECT_EQ(reply().backLog(), (QList<ProjectInvitationReply::Entry>{{key, inviterKey()}, {key, passer}}));
    EXPECT_EQ(QSet<PeerKey>(reply().peersOf(key)), (QSet<PeerKey>{persistent, inviterKey(), passer}));
    EXPECT_EQ(_hub.leaseCount(passer), 2);

    // Every entry fails; the sender named again is retried at once.
    _hub.dropHeld();
    ASSERT_TRUE(settleUntil([&] { return idle() && reply().backedOff().size() == 3; }));
    LogCapture log;
    const int failures = _failures.size();
    _invitee->receivedInvitation(storedInvitation(), passer);
    // Exactly one more failure, by the named sender: the entries of the other two peers go on
    // waiting.
    ASSERT_TRUE(settleUntil([&] { return idle() && _failures.size() == failures + 1; }));
    EXPECT_EQ(_failures.last().peer, passer);
    EXPECT_TRUE(logged(log, Severity::Verbose, "Retrying backed off invitation replies for peer."));
    EXPECT_EQ(reply().backedOff().size(), 3);
}

// When the first word of an invitation comes with its sender, the sender is
// its only peer: the invitation's change that follows adds neither the
// realm's peers nor the inviter, and queues the sender's entry again.
TEST_F(ReplyTest, AnInvitationFirstHeardOfFromASenderKeepsThatSenderAsItsOnlyPeer)
{
    Realm::Realm& realm = _realms.add(newPeer());
    const PeerKey persistent = newPeer();
    realm.setPersistentPeers({Realm::PersistentPeer(persistent, "", "")});
    createInviter(std::ref(realm));
    const ProjectInvitation invitation = invite(realm.peerKey());
    receive(invitation);
    const PublicKey key = invitation.invitationPublicKey();
    const PeerKey passer = newPeer();
    // The acceptance is made in a copy and arrives together with its sender. The invited
    // descriptor's own acceptAllInvitations() would have brought in the realm's peers and the
    // inviter instead.
    ProjectInvitation accepted = invitation;
    accepted.accept();
    _invitee->receivedInvitation(accepted, passer);
    EXPECT_EQ(reply().peersOf(key), Set<PeerKey>{passer});
    // Two entries for one pair: the sender's, and the one queued by the invitation's change. Both
    // fail, as the sender is not connected, and they share a single lease.
    ASSERT_TRUE(settleUntil([&] { return idle() && reply().backedOff().size() == 2; }));
    EXPECT_EQ(reply().backedOff(), (QList<ProjectInvitationReply::Entry>{{key, passer}, {key, passer}}));
    EXPECT_EQ(reply().peersOf(key), Set<PeerKey>{passer});
    EXPECT_EQ(_hub.leaseCount(passer), 1);
    // No lease was taken for the realm's peer or the inviter, so neither was ever a peer of this
    // invitation.
    EXPECT_EQ(_hub.leaseCount(persistent), 0);
    EXPECT_EQ(_hub.leaseCount(inviterKey()), 0);
}

// The reply on the main thread, its answers finishing on pool threads, and
// another thread storing new invitations into the project meanwhile.
TEST_F(ReplyTest, AnswersFinishingOnThePoolWhileAnotherThreadStoresInvitations)
{
    createInviter();
    receive(invite(newPeer()));
    const PrivateKey owner = _inviterHub.privateKey();
    // Invitations addressed to nobody in particular, with their keys, all
    // from the inviter.
    std::vector<ProjectInvitation> more;
    {
        // The 12 invitations are made in a copy of the list that is not published; the invited
        // project hears of them from the writer thread alone.
        AccessControl list = _inviter->project()->accessControl();
        for (int i = 0; i < 12; ++i) {
            const UnencryptedInvitation made = list.emailInvitation(
                "owner", "shared", AccessControlListRole::Observer, QStringLiteral("guest%1@example.org").arg(i), owner);
            // The invitation's private key is rebuilt from the unencrypted key, which the email
            // invitation hands out along with its member record.
            more.emplace_back(made.accessControlListMember(), newPeer(), _key,
                              PrivateKey(ByteArray(made.unencryptedInvitationKey())));
        }
    }
    _hub.addSyncPeer(inviterKey());
    _hub.answerOnPool(true);
    _hub.answer<SynchronizationService::ProveUuid>([this](const PeerKey& peer, const ProveUuidRequest&) {
        return Answer::of(ProveUuidResponse(NetworkUuidHash::hash(peer, self(), _inviter->projectUuid())));
    });
    // All the invitations here are rejected, so an empty response completes each delivery and no
    // head state is needed.
    _hub.answerAlways<SynchronizationService::PushInvitationReply>(Answer::of(InvitationReplyResponse()));

    ASSERT_TRUE(_invitee->rejectAllInvitations());
    ProjectDescriptor* invitee = _invitee.get();
    std::thread writer([invitee, &more] {
        // The writer changes the elements in place. The main thread meanwhile reads no more than
        // the vector's size, which stays 12.
        for (ProjectInvitation& invitation : more) {
            invitation.reject();
            invitee->receivedInvitation(invitation);
        }
    });
    const auto delivered = [&] {
        // 12 invitations from the writer and the one rejected on the main thread make 13 pushes.
        // The comparison is "at least", so that a surplus push does not keep this wait from
        // ending.
        return _hub.procedures().count(pushId) >= int(more.size()) + 1 && idle() && reply().backedOff().isEmpty();
    };
    ASSERT_TRUE(settleUntil(delivered));
    writer.join();
    // With the writer finished nothing new can arrive, so now the count must be exactly 13: no
    // answer lost and none delivered twice.
    ASSERT_TRUE(settleUntil([&] { return delivered() && _hub.procedures().count(pushId) == int(more.size()) + 1; }));
    EXPECT_TRUE(_failures.isEmpty());
    // The 12 stored by the writer and the one received at the start.
    EXPECT_EQ(_invitee->invitations().size(), more.size() + 1);
    EXPECT_EQ(_hub.leaseCount(inviterKey()), 0);
}

} // namespace ProjectInvitationReplyTestLocal
