// The synchronization client: one syncer per project, none after stop, the
// routing of pushed head states to the client's thread, and its teardown
// with syncers still waiting for deletion.
#include "SyncServerFixture.h"

#include "Pylvan/Sync/ProjectSyncer.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Support/LogCapture.h"
#include "Wemba/Util/ThreadOwner.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QtConcurrent>

namespace SynchronizationClientTestLocal {

namespace {

class SynchronizationClientTest : public SyncServerTesting::SyncServerTest {};

TEST_F(SynchronizationClientTest, EveryProjectGetsOneSyncerUntilStop)
{
    ProjectDescriptor& first = newProject();
    pumpUntil([&] { return client->syncer(first.projectUuid()) != nullptr; });
    ASSERT_TRUE(client->syncer(first.projectUuid()));
    ProjectSyncer* made = client->syncer(first.projectUuid());

    // A later load report and a repeated addition keep it.
    client->projectDbLoaded();
    client->projectStateChange(&first, true);
    EXPECT_EQ(client->syncer(first.projectUuid()), made);
    EXPECT_EQ(client->syncerCount(), 1u);
    // A state change never makes one.
    ProjectDescriptor& second = newProject();
    drainEvents();
    const std::size_t count = client->syncerCount();
    client->projectStateChange(&second, false);
    EXPECT_EQ(client->syncerCount(), count);

    client->stop();
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(client->syncerCount(), 0u);
    ProjectDescriptor& third = newProject();
    drainEvents();
    client->projectStateChange(&third, true);
    client->projectDbLoaded();
    EXPECT_EQ(client->syncerCount(), 0u);
}

// Syncers that stop() handed over for deletion go before the content
// downloader they use, even when the client is destroyed before its event
// loop deleted them.
TEST_F(SynchronizationClientTest, DestroyedRightAfterStopDeletesItsSyncersFirst)
{
    newProject();
    newProject();
    drainEvents();
    client->projectDbLoaded();
    ASSERT_EQ(client->syncerCount(), 2u);
    client->stop();
    // The server goes first, then the client, with no event in between.
    server.reset();
    drainEvents();
}

TEST_F(SynchronizationClientTest, PushedHeadStateReachesTheSyncerOnTheClientsThread)
{
    ProjectDescriptor& descriptor = newProject();
    const PeerKey member = admit(descriptor);
    drainEvents();
    client->projectDbLoaded();
    ProjectSyncer* syncer = client->syncer(descriptor.projectUuid());
    ASSERT_TRUE(syncer);
    HeadState state;
    state.hashedUuid(NetworkUuidHash::hash(member, database().deviceKey().publicKey(), descriptor.projectUuid()));

    TestSupport::LogCapture capture;
    QtConcurrent::run([&] { client->receivedProjectHeadState(member, state); }).waitForFinished();
    EXPECT_EQ(syncer->peerHeadCount(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return syncer->peerHeadCount() == 1u; }));
    EXPECT_TRUE(syncer->peerHead(member));
    EXPECT_EQ(capture.count(Severity::Bug), 0);

    // A head state of a project this device does not know: nothing, and
    // nothing logged.
    capture.clear();
    HeadState unknown;
    unknown.hashedUuid(QByteArray(32, 'u'));
    const PeerKey other = stranger();
    client->receivedProjectHeadState(other, unknown);
    drainEvents();
    EXPECT_FALSE(syncer->peerHead(other));
    for (const Severity severity : {Severity::Warning, Severity::Error, Severity::Bug})
        EXPECT_EQ(capture.count(severity), 0);
}

} // namespace

namespace {

// stop() from the main thread while the client's own thread creates
// syncers: the running flag and the map change only under the mutex (a
// race ThreadSanitizer reports otherwise), and no syncer outlives stop().
TEST_F(SynchronizationClientTest, StopFromAnotherThreadWhileSyncersAreCreated)
{
    for (int i = 0; i < 3; ++i)
        newProject();
    server.reset();
    drainEvents();
    ThreadOwner<SynchronizationClient> threaded(
        qunique_ptr<SynchronizationClient>(new SynchronizationClient(database(), _hub, _settings, _eventLog)),
        QStringLiteral("Synchronization client"));
    for (int round = 0; round < 20; ++round)
        QMetaObject::invokeMethod(threaded.get(), "projectDbLoaded", Qt::QueuedConnection);
    threaded->stop();
    QMetaObject::invokeMethod(threaded.get(), "projectDbLoaded", Qt::BlockingQueuedConnection);
    EXPECT_FALSE(threaded->isRunning());
    EXPECT_EQ(threaded->syncerCount(), 0u);
}

} // namespace

} // namespace SynchronizationClientTestLocal
