#include "Support/HubDevice.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/HolePunchedServer.h"
#include "Wemba/Networking/HolePunchingServer.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent>

namespace UDPPunchingHubsTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include
using TestProcedures::None;

namespace {

// A device whose hub carries the udp transport on one loopback address, with
// hole punching on.
struct PunchDevice : Device {
    PunchDevice(QThreadPool& pool, const QString& address) : Device(pool), host(address)
    {
        auto* created = new UDP::Listener(QHostAddress(address), 0, false, true, hub->nameClient(), *hub, nullptr);
        listener = created;
        hub->listeners().emplace_back(created);
        auto owned = std::make_unique<UDP::Connector>(*created, *hub, hub->nameClient(), true);
        connector = owned.get();
        hub->connectMultiplexer().addConnector(QStringLiteral("udp"), std::move(owned));
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://%1:%2").arg(host).arg(listener->port())); }
    // The address naming itself as its public one, dialled directly.
    QString publicUrl() const { return url().toString() + QStringLiteral("/%1/%2").arg(host).arg(listener->port()); }

    QString host;
    UDP::Listener* listener;
    UDP::Connector* connector;
};

// Runs the event loop until the condition holds; false after the bound (a
// minute by default), which only keeps a broken run from hanging.
bool reached(const std::function<bool()>& condition, qint64 boundMs = 60000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(boundMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

RPC::ProcedureIds plus(RPC::ProcedureIds ids, const RPC::ProcedureIds& more)
{
    ids.insert(more.begin(), more.end());
    return ids;
}

// What a handler was asked and answered, from the pool.
template <typename Request, typename Response>
struct Recorder {
    void add(const PeerKey& caller, const Request& request, const Response& response)
    {
        QMutexLocker lock(&mutex);
        calls.push_back({caller, request, response});
    }
    struct Call {
        PeerKey caller;
        Request request;
        Response response;
    };
    std::vector<Call> all()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }

    QMutex mutex;
    std::vector<Call> calls;
};

// R and T are punching clients, S the rendezvous. S and T see T without a
// udp address; R knows T only at a udp address on a private host without a
// path, so that it must punch. Every handler records what it served.
struct Triangle {
    explicit Triangle(QThreadPool& pool)
        : handlers(pool), r(pool, QStringLiteral("127.0.0.1")), s(pool, QStringLiteral("127.0.0.2")),
          t(pool, QStringLiteral("127.0.0.3"))
    {
        const RPC::ProcedureIds test = TestProcedures::TestService::identifiers();
        const PeerCertificate rendezvous =
            s.certificate({s.publicUrl()}, plus(PunchingService::identifiers(), test));
        r.hub->certificates().addCertificate(rendezvous, false);
        t.hub->certificates().addCertificate(rendezvous, false);
        const RPC::ProcedureIds client = plus(PunchedService::identifiers(), test);
        r.hub->certificates().addCertificate(t.certificate({t.url().toString()}, client), false);
        s.hub->certificates().addCertificate(t.certificate({}, client), false);
        s.hub->certificates().addCertificate(r.certificate({}, client), false);

        // The clients rely on the rendezvous, as on one their realm names:
        // a certificate offering punching is not enough to be kept.
        r.hub->trustedPeers().insert(s.peer());
        t.hub->trustedPeers().insert(s.peer());

        rendezvousServer = std::make_unique<HolePunchingServer>(*s.hub, s.hub->certificates());
        s.map.addAsync<PunchingService::Punch>([this](const PeerKey& caller, const PunchingRequest& request) {
            const PunchingResponse response = rendezvousServer->punch(caller, request);
            punches.add(caller, request, response);
            return response;
        });
        requesterServer = std::make_unique<HolePunchedServer>(*r.hub, *r.connector);
        requesterServer->expose(r.map);
        targetServer = std::make_unique<HolePunchedServer>(*t.hub, *t.connector);
        t.map.addAsync<PunchedService::ConnectTo>([this](const PeerKey& caller, const PunchedRequest& request) {
            const PunchedResponse response = targetServer->handleConnectTo(caller, request);
            connectTos.add(caller, request, response);
            return response;
        });
        // The clients keep the rendezvous connected, and both ends know it.
        ready = reached([&] {
            return s.hub->isConnectedTo(r.peer()) && s.hub->isConnectedTo(t.peer())
                   && r.hub->isConnectedTo(s.peer()) && t.hub->isConnectedTo(s.peer());
        });
    }
    ~Triangle()
    {
        // No handler may be running when the servers go; new ones are
        // dispatched only from the event loop.
        handlers.waitForDone();
        requesterServer.reset();
        targetServer.reset();
        rendezvousServer.reset();
    }

    QThreadPool& handlers;
    PunchDevice r;
    PunchDevice s;
    PunchDevice t;
    std::unique_ptr<HolePunchingServer> rendezvousServer;
    std::unique_ptr<HolePunchedServer> requesterServer;
    std::unique_ptr<HolePunchedServer> targetServer;
    Recorder<PunchingRequest, PunchingResponse> punches;
    Recorder<PunchedRequest, PunchedResponse> connectTos;
    bool ready = false;
};

} // namespace

TEST(UDPPunchingHubs, TwoClientsMeetThroughTheRendezvousAndServeACall)
{
    QThreadPool pool;
    {
        TestSupport::LogCapture log;
        Triangle net(pool);
        ASSERT_TRUE(net.ready);
        const QUrl aR = net.s.hub->connectedAddress(net.r.peer());
        const QUrl aT = net.s.hub->connectedAddress(net.t.peer());
        EXPECT_EQ(aR, net.r.url());
        EXPECT_EQ(aT, net.t.url());

        const Packet::Lease lease = net.r.hub->lease(net.t.peer());
        // Both ends dial each other at once. Now and then the keepers' rules
        // for double connections and their limiter of incoming sessions drop
        // both sessions, and the requester's keeper then waits out its 60 s
        // back-off before it asks again: the bound leaves room for that.
        ASSERT_TRUE(reached(
            [&] {
                return net.r.hub->isConnectedTo(net.t.peer()) && net.t.hub->isConnectedTo(net.r.peer())
                       && !net.connectTos.all().empty();
            },
            120000))
            << "R to T " << int(net.r.hub->connectionStateFor(net.t.peer())) << " T to R "
            << int(net.t.hub->connectionStateFor(net.r.peer())) << " punches " << net.punches.all().size()
            << " connectTos " << net.connectTos.all().size() << " R to S "
            << int(net.r.hub->connectionStateFor(net.s.peer())) << "\n"
            << log.fullMessages().join(QLatin1Char('\n')).toStdString();

        // The keeper may have asked more than once while the two sessions
        // both ends dialled were sorted out; every exchange is the same.
        const auto punches = net.punches.all();
        ASSERT_GE(punches.size(), 1u);
        for (const auto& punch : punches) {
            EXPECT_EQ(punch.caller, net.r.peer());
            EXPECT_EQ(punch.request.peer(), net.t.peer());
            EXPECT_EQ(punch.response.success(), PunchingSuccess::Yes);
            EXPECT_EQ(punch.response.remoteAddresses(), Set<QUrl>{aT});
            EXPECT_EQ(punch.response.encodedLocalAddress(), QString());
        }
        const auto connectTos = net.connectTos.all();
        ASSERT_GE(connectTos.size(), 1u);
        EXPECT_LE(connectTos.size(), punches.size());
        for (const auto& connectTo : connectTos) {
            EXPECT_EQ(connectTo.caller, net.s.peer());
            EXPECT_EQ(connectTo.request.peer(), net.r.peer());
            EXPECT_EQ(connectTo.request.remoteAddresses(), Set<QUrl>{aR});
            EXPECT_EQ(connectTo.response.success(), PunchingSuccess::Yes);
        }

        // The session between the two runs over uTP and carries calls. Both
        // ends may have dialled: a call may meet the session that the hubs
        // are dropping in favour of the other, and is then made again.
        EXPECT_EQ(net.r.hub->connectedAddress(net.t.peer()).scheme(), QStringLiteral("udp"));
        QString callFailure;
        QString backFailure;
        for (int round = 0; round < 5; ++round) {
            QFuture<PylvanNone> call = net.r.hub->send<None>(net.t.peer(), PylvanNone());
            QFuture<PylvanNone> back = net.t.hub->send<None>(net.r.peer(), PylvanNone());
            ASSERT_TRUE(reached([&] { return call.isFinished() && back.isFinished(); }));
            callFailure = TestSupport::failureOf(call);
            backFailure = TestSupport::failureOf(back);
            if (callFailure.isEmpty() && backFailure.isEmpty())
                break;
            reached([&] { return net.r.hub->isConnectedTo(net.t.peer()) && net.t.hub->isConnectedTo(net.r.peer()); });
        }
        EXPECT_EQ(callFailure, QString());
        EXPECT_EQ(backFailure, QString());

        // A target key of the wrong size is an error of the call, and the
        // target hears nothing of it.
        const size_t heard = net.connectTos.all().size();
        PunchingRequest bad;
        bad.encodedPeer(QByteArray(31, '\x05'));
        QFuture<PunchingResponse> refused = net.r.hub->send<PunchingService::Punch>(net.s.peer(), bad);
        ASSERT_TRUE(reached([&] { return refused.isFinished(); }));
        EXPECT_EQ(TestSupport::failureOf(refused), QStringLiteral("Invalid size byte array for public key"));
        drainEvents();
        EXPECT_EQ(net.connectTos.all().size(), heard);
    }
    drainEvents();
    pool.waitForDone();
}

// The Punch handler runs on the pool while the rendezvous's sessions come
// and go on the main thread.
TEST(UDPPunchingHubs, PunchCallsRaceWithSessionsChangingOnTheRendezvous)
{
    QThreadPool pool;
    QThreadPool callers;
    {
        Triangle net(pool);
        ASSERT_TRUE(net.ready);
        QList<QFuture<PunchingResponse>> answers;
        QMutex answersMutex;
        QFuture<void> calling = QtConcurrent::run(&callers, [&] {
            for (int i = 0; i < 40; ++i) {
                PunchingRequest request;
                request.peer(net.t.peer());
                QFuture<PunchingResponse> answer = net.r.hub->send<PunchingService::Punch>(net.s.peer(), request);
                QMutexLocker lock(&answersMutex);
                answers.append(answer);
            }
        });
        // Two rounds: the target's keeper redials at once only a few times a
        // minute.
        for (int round = 0; round < 2; ++round) {
            net.s.hub->disconnect(net.t.peer());
            drainEvents();
            ASSERT_TRUE(reached([&] { return net.s.hub->isConnectedTo(net.t.peer()); }));
        }
        ASSERT_TRUE(reached([&] { return calling.isFinished(); }));
        for (const QFuture<PunchingResponse>& answer : answers) {
            ASSERT_TRUE(reached([&] { return answer.isFinished(); }));
            if (TestSupport::failureOf(answer).isEmpty()) {
                EXPECT_TRUE(answer.result().success() == PunchingSuccess::Yes
                            || answer.result().success() == PunchingSuccess::No);
            }
        }
        EXPECT_EQ(answers.size(), 40);
    }
    drainEvents();
    pool.waitForDone();
}

// With the rendezvous gone there is nobody to ask: the client makes no
// attempt, keeps trying in the background, and nothing waits on it.
TEST(UDPPunchingHubs, WithoutTheRendezvousNoSessionFormsAndNothingWaits)
{
    QThreadPool pool;
    {
        Triangle net(pool);
        ASSERT_TRUE(net.ready);
        net.rendezvousServer.reset();
        net.s.hub.reset();
        // The hub's listeners are deleted later: before anything else runs.
        drainEvents();
        ASSERT_TRUE(reached([&] { return !net.r.hub->isConnectedTo(net.s.peer()); }));

        const Packet::Lease lease = net.r.hub->lease(net.t.peer());
        QElapsedTimer waited;
        waited.start();
        // Past the keeper's connect time-out.
        spinUntil([&] { return waited.elapsed() > 4500; });
        EXPECT_FALSE(net.r.hub->isConnectedTo(net.t.peer()));
        EXPECT_EQ(net.r.hub->connectionStateFor(net.t.peer()), Packet::State::Connecting);
        EXPECT_TRUE(net.connectTos.all().empty());
    }
    drainEvents();
    pool.waitForDone();
}

} // namespace UDPPunchingHubsTestLocal
