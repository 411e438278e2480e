// Two daemons, the real binary in two jails, that know nothing of each other
// (empty peer caches, no reachable built-in peer) find each other through
// their LAN announcements alone and hold a session: first both on one
// subnet inside one namespace, then in two namespaces joined by a veth pair.
#include "Daemon.h"
#include "Namespaces.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace DaemonBroadcastTestLocal {

namespace {

using DaemonSupport::Namespaces;
using DaemonSupport::Node;

class DaemonBroadcastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = Namespaces::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        ASSERT_TRUE(_dir.isValid());
        seeker = std::make_unique<Node>(_dir.filePath("a"));
        sought = std::make_unique<Node>(_dir.filePath("b"));
    }

    void TearDown() override
    {
        for (Node* node : {seeker.get(), sought.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    // Starts B, then A, which wants B; A must learn B's certificate from
    // B's announcements and get B's answer over a session.
    void findEachOther(const QStringList& seekerWrapper, const QStringList& soughtWrapper)
    {
        sought->daemon.setWrapper(soughtWrapper);
        seeker->daemon.setWrapper(seekerWrapper);
        ASSERT_TRUE(sought->startUp()) << sought->log().toStdString();
        const QString b = sought->key();
        seeker->daemon.setEnvironment("PYLVAN_TEST_PEERS", b);
        ASSERT_TRUE(seeker->startUp()) << seeker->log().toStdString();
        EXPECT_TRUE(seeker->daemon.waitForErr(QString("Test hook: \"%1\" answered over \"").arg(b).toUtf8(), 60000))
            << "seeker:\n"
            << seeker->log().toStdString() << "\nsought:\n"
            << sought->log().toStdString();
        for (const Node* node : {seeker.get(), sought.get()})
            EXPECT_TRUE(node->log().contains("UDP Broadcaster enabled"));
        // What A heard went into its peer cache.
        EXPECT_TRUE(QFileInfo::exists(seeker->jail + "/peers/" + b + ".PeerCertificate"));
    }

    QTemporaryDir _dir;
    std::unique_ptr<Node> seeker, sought;
    Namespaces namespaces;
};

} // namespace

TEST_F(DaemonBroadcastTest, twoDaemonsOnOneSubnetFindEachOtherByTheirAnnouncements)
{
    // The subnet's interface is one end of a veth pair whose other end,
    // also in the namespace, has no address.
    if (!namespaces.add({"bc"}) ||
        !namespaces.in("bc", {"ip", "link", "add", "s0", "type", "veth", "peer", "name", "s1"}) ||
        !namespaces.in("bc", {"ip", "addr", "add", "192.0.2.1/24", "broadcast", "+", "dev", "s0"}) ||
        !namespaces.in("bc", {"ip", "link", "set", "s0", "up"}) || !namespaces.in("bc", {"ip", "link", "set", "s1", "up"}) ||
        !namespaces.running("bc", "s0"))
        GTEST_SKIP() << "could not make the namespace: " << namespaces.failure().toStdString();
    findEachOther(namespaces.wrapper("bc"), namespaces.wrapper("bc"));
}

TEST_F(DaemonBroadcastTest, twoDaemonsOnAVethPairFindEachOtherByTheirAnnouncements)
{
    if (!namespaces.add({"b1", "b2"}) || !namespaces.link("b1", "192.0.2.1/24", "b2", "192.0.2.2/24"))
        GTEST_SKIP() << "could not make the namespaces: " << namespaces.failure().toStdString();
    findEachOther(namespaces.wrapper("b1"), namespaces.wrapper("b2"));
    // The session runs over the link, to B's address on it.
    EXPECT_TRUE(seeker->log().contains(
        QString("Test hook: connected to \"%1\" at ").arg(sought->key()).toUtf8()));
    EXPECT_TRUE(seeker->log().contains("192.0.2.2:"));
}

} // namespace DaemonBroadcastTestLocal
