// Three daemons, the real binary in three jails: R routes, B listens on
// nothing and is reachable only through R, A calls B. A and B know R's
// certificate from their peer caches; A learns B's routed address from R
// over the peer exchange and carries a call to B through R.
#include "Daemon.h"
#include "Namespaces.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace DaemonRoutedTestLocal {

namespace {

using DaemonSupport::Namespaces;
using DaemonSupport::Node;

class DaemonRoutedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        router = std::make_unique<Node>(_dir.filePath("r"));
        callee = std::make_unique<Node>(_dir.filePath("b"));
        caller = std::make_unique<Node>(_dir.filePath("a"));
        router->configure({{"Routed/Role", "Router"}});
        callee->configure({{"Tcp/Listener", false}, {"Udp/Sockets", false}});
    }

    void TearDown() override
    {
        for (Node* node : {caller.get(), callee.get(), router.get()}) {
            if (node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    // With R running, starts B with R as its wanted router, then A, which
    // wants R and B. A must then get B's answer over a routed connection.
    void callThroughTheRouter()
    {
        const QString r = router->key();
        ASSERT_TRUE(callee->learn(*router));
        ASSERT_TRUE(caller->learn(*router));

        callee->daemon.setEnvironment("PYLVAN_TEST_ROUTERS", r);
        ASSERT_TRUE(callee->startUp()) << callee->log().toStdString();
        const QString b = callee->key();
        ASSERT_TRUE(callee->daemon.waitForErr(answered(r, "tcp://"), 60000)) << callee->log().toStdString();

        caller->daemon.setEnvironment("PYLVAN_TEST_PEERS", r + "," + b);
        ASSERT_TRUE(caller->startUp()) << caller->log().toStdString();
        EXPECT_TRUE(caller->daemon.waitForErr(answered(b, "routed:"), 90000))
            << "caller:\n"
            << caller->log().toStdString() << "\ncallee:\n"
            << callee->log().toStdString() << "\nrouter:\n"
            << router->log().toStdString();
        EXPECT_FALSE(callee->log().contains("TCP Listener enabled"));
        EXPECT_TRUE(router->log().contains("Peer configured as router for others."));
    }

    static QByteArray answered(const QString& key, const QString& scheme)
    {
        return QString("Test hook: \"%1\" answered over \"%2").arg(key, scheme).toUtf8();
    }

    QTemporaryDir _dir;
    std::unique_ptr<Node> router, callee, caller;
};

} // namespace

// On 127.0.0.1: in one namespace with only the loopback interface where the
// test may make one, otherwise on the host's loopback.
TEST_F(DaemonRoutedTest, aCallReachesADeviceWithoutListenersThroughTheRouterOnLoopback)
{
    // R runs in a namespace of its own where the test may make one; B and A
    // join it.
    ASSERT_TRUE(router->startUp()) << router->log().toStdString();
    if (DaemonSupport::namespacesAvailable()) {
        callee->daemon.joinNamespaceOf(router->daemon.pid());
        caller->daemon.joinNamespaceOf(router->daemon.pid());
    }
    callThroughTheRouter();
}

// A and B each sit in a namespace joined only to R's by a veth pair, with no
// forwarding: A cannot reach B but through R.
TEST_F(DaemonRoutedTest, aCallReachesADeviceItCannotSeeThroughTheRouterAcrossNamespaces)
{
    const QString reason = Namespaces::unavailableReason();
    if (!reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    Namespaces namespaces;
    if (!namespaces.add({"nA", "nB", "nR"}) || !namespaces.link("nA", "192.0.2.2/30", "nR", "192.0.2.1/30") ||
        !namespaces.link("nB", "198.51.100.2/30", "nR", "198.51.100.1/30"))
        GTEST_SKIP() << "could not make the namespaces: " << namespaces.failure().toStdString();
    router->daemon.setWrapper(namespaces.wrapper("nR"));
    callee->daemon.setWrapper(namespaces.wrapper("nB"));
    caller->daemon.setWrapper(namespaces.wrapper("nA"));
    ASSERT_TRUE(router->startUp()) << router->log().toStdString();
    callThroughTheRouter();
    // B's address is out of A's reach.
    EXPECT_FALSE(namespaces.in("nA", {"ip", "route", "get", "198.51.100.2"}));
}

} // namespace DaemonRoutedTestLocal
