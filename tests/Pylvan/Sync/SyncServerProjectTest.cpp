// The synchronization server's project and invitation procedures, called
// directly and through the protocol map its expose fills: proofs, head
// states, invitation replies and pushed invitations, and the registration
// of both services.
#include "SyncServerFixture.h"

#include "Pylvan/Sync/ProjectSyncer.h"
#include "Support/FakeConnection.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace SyncServerProjectTestLocal {

namespace {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

// Extends the shared server fixture with readers for two things these tests compare: the error
// events, counted by their first frame, and the names of a head state's extensions. The tests
// below call the server's methods directly; the fixture derived from this one goes through the
// protocol map.
class SyncServerProjectTest : public SyncServerTesting::SyncServerTest {
public:
    // The error events whose first frame reads the text.
    int eventsFramed(const QString& frame) const
    {
        int count = 0;
        for (const auto& entry : _eventLog.events()) {
            // An event may hold no frames, and first() must not be called on an empty list, so the
            // emptiness test has to come before it.
            const QList<EventLog::Frame> frames = entry.second.frames();
            if (!frames.isEmpty() && frames.first().description() == frame)
                ++count;
        }
        return count;
    }

    // The handler logs its error event after it has answered: waits up to
    // 10 s for the count to reach the number.
    int eventsFramedOnceThere(const QString& frame, int number) const
    {
        QElapsedTimer timer;
        timer.start();
        // The count is looked at before the clock, so an event already there costs no sleep. When
        // the 10 s run out nothing is thrown; the loop just ends and the caller's comparison fails
        // with the real count.
        while (eventsFramed(frame) < number && timer.elapsed() < 10000) {
            // The wait blocks the test's own thread, so work queued to that thread would not run
            // unless it were processed here.
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        // Counted afresh rather than returning the number asked for, so an event too many fails
        // the caller's equality as well.
        return eventsFramed(frame);
    }

    // The extension names of a head state's extensions.
    static QStringList extensionNames(const HeadState& state)
    {
        QStringList names;
        for (const QByteArray& bytes : state.extensions()) {
            const ModelObject record = ModelFromBix::read(Extension::objectInfo(), bytes, true);
            // The cast below is unchecked, so both a null record and a record of another type must
            // be turned away first.
            if (record.constData() && record.constData()->typeId() == Extension::Type)
                names.append(Extension(static_cast<const Extension::Data*>(record.constData().get())).name());
            else
                names.append(QStringLiteral("<undecodable>"));
        }
        // Sorted, so the result does not depend on the order in which the state holds its
        // extensions.
        names.sort();
        return names;
    }
};

TEST_F(SyncServerProjectTest, GetHeadStateAddsLazySyncAndRefusesUnknownProjects)
{
    ProjectDescriptor& descriptor = newProject();
    const PeerKey member = admit(descriptor);
    // The request names the project by the hash from the member, while the answer must carry the
    // hash to the member. Both depend on the peer as well as on the project.
    const HeadState state = server->getHeadState(member, HeadStateRequest(hashFrom(member, descriptor)));
    EXPECT_EQ(state.hashedUuid(), hashTo(member, descriptor));
    EXPECT_FALSE(state.deviceHeads().isEmpty());
    const QStringList names = extensionNames(state);
    EXPECT_TRUE(names.contains("LazySync"));
    EXPECT_TRUE(names.contains(HeadState::persistentStoragePeersExtension()));
    // Together with the two contains checks this pins the exact set: a third extension, or an
    // undecodable one, would make the size 3.
    EXPECT_EQ(names.size(), 2);

    // The same refusal twice: the statistic must read 1 and then 2, so a repeated request is
    // counted again.
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(thrownMessage([&] { server->getHeadState(member, HeadStateRequest(QByteArray(32, 'u'))); }),
                  "Unknown project.");
        EXPECT_EQ(statistic("syncserver.getHeadState.unknown.project"), call);
    }
}

TEST_F(SyncServerProjectTest, ProveUuidAnswersKnownProjectsAndRandomForOthers)
{
    ProjectDescriptor& descriptor = newProject();
    const PeerKey outsider = stranger();
    // The outsider is never admitted to the project, yet it gets the proof: here knowing the hash
    // is enough, membership is not asked for.
    EXPECT_EQ(server->proveUuid(outsider, ProveUuidRequest(hashFrom(outsider, descriptor))).uuidHash(),
              hashTo(outsider, descriptor));
    // Leaving the project does not change the answer, unlike an invitation reply, which a project
    // in this state refuses.
    descriptor.updateState(ProjectDescriptor::Left);
    EXPECT_EQ(server->proveUuid(outsider, ProveUuidRequest(hashFrom(outsider, descriptor))).uuidHash(),
              hashTo(outsider, descriptor));

    // The same unknown hash is asked twice. Two different answers show that the reply is neither a
    // constant nor computed from the request; its 32 bytes give it the shape of a hash.
    const QByteArray first = server->proveUuid(outsider, ProveUuidRequest(QByteArray(32, 'u'))).uuidHash();
    const QByteArray second = server->proveUuid(outsider, ProveUuidRequest(QByteArray(32, 'u'))).uuidHash();
    EXPECT_EQ(first.size(), 32);
    EXPECT_NE(first, second);
}

TEST_F(SyncServerProjectTest, InvitationReplyFromAnotherDeviceIsRefused)
{
    ProjectDescriptor& descriptor = newProject();
    const PrivateKey invitee = PrivateKey::random();
    AccessControl list = descriptor.project()->accessControl();
    // The invitation is issued with the server's device key and accepted with the invitee's
    // private key, so the member itself is in order and only the sender of the reply can be wrong
    // below.
    const AccessControlListMember accepted =
        list.deviceInvitation("user", "project", AccessControlListRole::Participant, invitee.publicKey(),
                              database().deviceKey())
            .accept(invitee);
    const PeerKey other = stranger();
    EXPECT_EQ(thrownMessage([&] {
                  // The hash is made for the other peer, so the project is found and the refusal
                  // comes from comparing the accepted device with the remote.
                  server->pushInvitationReply(other, InvitationReply(hashFrom(other, descriptor), accepted, {}));
              }),
              "Replied device is not coming from the given remote");
    EXPECT_EQ(statistic("syncserver.pushinvitationreply.remote.mismatch"), 1);
    EXPECT_EQ(eventsFramedOnceThere("Could not process invitation reply", 1), 1);

    // From the invitee itself it is merged, and the answer holds its kit.
    const PeerKey inviteeKey(invitee.publicKey());
    // The very same accepted member is sent again, now by its own device: the refused attempt has
    // not used it up.
    const InvitationReplyResponse answer =
        server->pushInvitationReply(inviteeKey, InvitationReply(hashFrom(inviteeKey, descriptor), accepted, {}));
    EXPECT_EQ(answer.hashedUuid(), hashTo(inviteeKey, descriptor));
    EXPECT_NE(answer.joinKit(), JoinKit());
    // Asks the project rather than the answer, since the reply must also have changed who may
    // synchronize.
    EXPECT_TRUE(descriptor.project()->accessControl().maySync(inviteeKey));
}

TEST_F(SyncServerProjectTest, InvitationReplyForAProjectNotActiveIsRefused)
{
    ProjectDescriptor& descriptor = newProject();
    const PrivateKey invitee = PrivateKey::random();
    AccessControl list = descriptor.project()->accessControl();
    const AccessControlListMember accepted =
        list.deviceInvitation("user", "project", AccessControlListRole::Participant, invitee.publicKey(),
                              database().deviceKey())
            .accept(invitee);
    // Left only after the invitation was accepted, so the reply is well formed and comes from the
    // right device; the project's state is the one thing that stands against it.
    descriptor.updateState(ProjectDescriptor::Left);
    const PeerKey inviteeKey(invitee.publicKey());
    EXPECT_EQ(thrownMessage([&] {
                  server->pushInvitationReply(inviteeKey,
                                              InvitationReply(hashFrom(inviteeKey, descriptor), accepted, {}));
              }),
              "Received invitation reply for an unknown project that is not in an Active state");
}

// Reaches the same server through encoded payloads and a map, so decoding, dispatch and the way
// failures travel back are covered too.
class SyncServerMapTest : public SyncServerProjectTest {
public:
    void SetUp() override
    {
        // The base set-up has to run first, because the server exposed on the next line comes from
        // it.
        SyncServerProjectTest::SetUp();
        server->expose(map);
    }
    QFuture<QByteArray> call(const QByteArray& procedureId, const PeerKey& remote, const QByteArray& payload)
    {
        // The connection lives only until this returns, while the future may still be pending, so
        // it can serve for the dispatch alone.
        FakeConnection connection(remote);
        return map.dispatch(procedureId, connection, payload);
    }

    // Declared before the map because the map's initializer takes it. Members are destroyed in
    // reverse order, so the pool also outlives the map that refers to it.
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
};

TEST_F(SyncServerMapTest, ExposesSixteenProceduresOnceAndLogsEachTime)
{
    EXPECT_EQ(map.identifiers(), SynchronizationService2::identifiers());
    TestSupport::LogCapture capture;
    // Exposing the same server again must leave the list of identifiers as it was, without
    // duplicates, though the start is logged once more.
    server->expose(map);
    EXPECT_TRUE(capture.contains(Severity::Info, "Synchronization service server is started."));
    EXPECT_EQ(map.identifiers(), SynchronizationService2::identifiers());

    // The first handlers stay: they reach the first server.
    auto second = std::make_unique<SynchronizationServer>(database().deviceKey(), database(), _eventLog, _statistics,
                                                          *client);
    second->expose(map);
    // Destroyed before the call on purpose: had its handlers replaced the earlier ones, the
    // request below would run into a server that is gone.
    second.reset();
    const PeerKey remote = stranger();
    const QFuture<QByteArray> answer =
        call(SynchronizationService::ProveUuid::identifierBytes(), remote,
             RPC::Payload<ProveUuidRequest>::encode(ProveUuidRequest(QByteArray(32, 'u'))));
    EXPECT_EQ(failureOf(answer), QString());
}

TEST_F(SyncServerMapTest, PushProjectInvitationRefusals)
{
    const PeerKey remote = stranger();
    // Not an object: refused before the handler runs.
    EXPECT_EQ(thrownMessage([&] { call(SynchronizationService2::PushProjectInvitation::identifierBytes(), remote, "[1, 2]"); }),
              "Json document is not an object");
    EXPECT_EQ(eventsFramed("Failed to process incoming invitation"), 0);

    // Three bodies that are valid JSON objects but carry no usable member: none at all, text
    // outside the base64url alphabet, and text that decodes to just seven bytes.
    const QList<QJsonObject> bad = {
        QJsonObject{{"realm_key", remote.encodeBase64()}},
        QJsonObject{{"member", "!!!"}, {"realm_key", remote.encodeBase64()}},
        QJsonObject{{"member", toBase64Url(QByteArray(7, '\x01'))},
                    {"realm_key", remote.encodeBase64()}},
    };
    // The events add up over the loop, so the expected count climbs 1, 2, 3 instead of starting
    // anew for each body.
    int expected = 0;
    for (const QJsonObject& body : bad) {
        // The event log keeps one of equal events (same millisecond, same
        // frames): calls a millisecond apart each leave their own.
        QThread::msleep(2);
        const QFuture<QByteArray> answer =
            call(SynchronizationService2::PushProjectInvitation::identifierBytes(), remote, QJsonDocument(body).toJson(QJsonDocument::Compact));
        // The remote is told nothing of the failure: its request succeeds with an empty result,
        // and the event log alone records that the invitation was not processed.
        EXPECT_EQ(failureOf(answer), QString());
        EXPECT_TRUE(answer.result().isEmpty());
        ++expected;
        EXPECT_EQ(eventsFramedOnceThere("Failed to process incoming invitation", expected), expected);
    }
}

TEST_F(SyncServerMapTest, HeadUpdatedIsAnsweredForAnyProject)
{
    const PeerKey remote = stranger();
    const QFuture<QByteArray> answer = call(SynchronizationService::HeadUpdated::identifierBytes(), remote,
                                            RPC::Payload<HeadState>::encode(HeadState()));
    EXPECT_EQ(failureOf(answer), QString());
    EXPECT_EQ(answer.result(), RPC::Payload<PylvanNone>::encode(PylvanNone()));
}

TEST_F(SyncServerMapTest, ThrownOperationFailsOnlyItsRequest)
{
    const PeerKey remote = stranger();
    const QByteArray unknown = RPC::Payload<HeadStateRequest>::encode(HeadStateRequest(QByteArray(32, 'u')));
    // The handler's exception is read from the future here, so it stays bound to this request.
    EXPECT_EQ(failureOf(call(SynchronizationService::GetHeadState::identifierBytes(), remote, unknown)),
              "Unknown project.");
    ProjectDescriptor& descriptor = newProject();
    const PeerKey member = admit(descriptor);
    // The same server and map then serve a member, which shows that the earlier failure left
    // nothing behind.
    const QFuture<QByteArray> served =
        call(SynchronizationService::GetHeadState::identifierBytes(), member,
             RPC::Payload<HeadStateRequest>::encode(HeadStateRequest(hashFrom(member, descriptor))));
    EXPECT_EQ(failureOf(served), QString());
    EXPECT_EQ(RPC::Payload<HeadState>::decode(served.result()).hashedUuid(), hashTo(member, descriptor));
}

} // namespace

} // namespace SyncServerProjectTestLocal
