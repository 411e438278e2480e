// The application object's synchronization parts: the client on its own
// thread, and the server registered on the protocol map, and so in the own
// certificate's filter, unless "SynchronizationServer" is false.
#include "Pylvan/Pylvan.h"

#include "Pylvan/Sync/SynchronizationServer.h"
#include "Support/FakeConnection.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace PylvanSynchronizationTestLocal {

namespace {

// Each test assembles a complete Pylvan in a temporary directory under a random device key, then
// checks what that produced from three sides: the servers in the network stack, the services the
// local hub reports for the device's own key, and the thread of the synchronization client. The
// settings passed to makePylvan are the only thing that differs between the tests. Both end by
// destroying the application object and then draining events, while the fixture's directory still
// exists.
class PylvanSynchronizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }

    std::unique_ptr<Pylvan> makePylvan(const QMap<QString, QVariant>& values)
    {
        auto settings = Settings::fromQSettings(_dir.filePath("Pylvan.ini"));
        settings->setValues(values);
        // Set after the test's own values, so it wins even if a test passes the same key.
        settings->setValue("Peer/BroadCaster", false);
        return std::make_unique<Pylvan>(_deviceKey, QDir(_dir.path()), std::move(settings), false, "test", nullptr);
    }

    static int synchronizationServers(NetworkStack& stack)
    {
        int count = 0;
        // The stack holds servers of several kinds behind one pointer type, so the cast picks out
        // the kind wanted; each match adds 1 and every other server 0.
        for (const NetworkStack::ServerPointer& server : stack.servers())
            count += dynamic_cast<SynchronizationServer*>(server.get()) != nullptr;
        return count;
    }

    QTemporaryDir _dir;
    const PrivateKey _deviceKey = PrivateKey::random();
};

TEST_F(PylvanSynchronizationTest, ServesBothServicesAndRunsTheClientOnItsThread)
{
    auto pylvan = makePylvan({});
    EXPECT_EQ(synchronizationServers(pylvan->networkStack()), 1);
    const PeerKey own = pylvan->devicePublicKey();
    EXPECT_TRUE(pylvan->localHub().peerImplements(own, SynchronizationService::name(),
                                                  SynchronizationService::identifiers()));
    EXPECT_TRUE(pylvan->localHub().peerImplements(own, SynchronizationService2::name(),
                                                  SynchronizationService2::identifiers()));
    QThread* thread = pylvan->synchronizationClient().thread();
    ASSERT_TRUE(thread);
    EXPECT_NE(thread, QThread::currentThread());
    EXPECT_EQ(thread->objectName(), "Synchronization client");
    EXPECT_TRUE(thread->isRunning());
    // Destroyed here rather than at the end of the scope, so that drainEvents can still run
    // whatever the teardown left queued on this thread.
    pylvan.reset();
    drainEvents();
}

TEST_F(PylvanSynchronizationTest, SwitchedOffServesNeitherServiceButStillSyncs)
{
    auto pylvan = makePylvan({{"SynchronizationServer", false}});
    EXPECT_EQ(synchronizationServers(pylvan->networkStack()), 0);
    const PeerKey own = pylvan->devicePublicKey();
    EXPECT_FALSE(pylvan->localHub().peerImplements(own, SynchronizationService::name(),
                                                   SynchronizationService::identifiers()));
    EXPECT_FALSE(pylvan->localHub().peerImplements(own, SynchronizationService2::name(),
                                                   SynchronizationService2::identifiers()));
    FakeConnection caller(PeerKey(PrivateKey::random().publicKey()));
    // The lookup by identifier fails before the empty payload could matter. The text expected
    // holds the identifier in hex, so this also pins the identifier itself.
    EXPECT_EQ(TestSupport::thrownMessage([&] {
                  pylvan->networkStack().protocols().dispatch(
                      SynchronizationService::GetHeadState::identifierBytes(), caller, QByteArray());
              }),
              "Couldn't find protocol a29e87b6bfa88c6da560f16728698b09");
    // The setting governs the server alone: the client still gets its named thread.
    EXPECT_EQ(pylvan->synchronizationClient().thread()->objectName(), "Synchronization client");
    pylvan.reset();
    drainEvents();
}

} // namespace

} // namespace PylvanSynchronizationTestLocal
