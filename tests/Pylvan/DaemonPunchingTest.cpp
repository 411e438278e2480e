// Hole punching between daemons behind NATs: R and T, the real binary in
// jails of their own, each sit behind a router namespace that masquerades
// them and drops unsolicited datagrams from outside, as home routers do. S,
// the rendezvous, is on a "public" 198.51.100.0/24 bridge that exists only
// inside the test's namespaces, and so are the routers' outer addresses.
// Nothing is forwarded in the host's namespace.
//
//   hR 10.0.1.2 -- 10.0.1.1 nR 198.51.100.2 --+
//                                            pub (bridge): S 198.51.100.1
//   hT 10.0.2.2 -- 10.0.2.1 nT 198.51.100.3 --+
//
// R and T know S from their peer caches and rely on it, as on a rendezvous
// their realm names (the realm's peers are wanted routers too), and R knows
// T's (private) address: R's dial of T can only succeed through S.
#include "Daemon.h"
#include "Namespaces.h"

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace DaemonPunchingTestLocal {

namespace {

using DaemonSupport::Namespaces;
using DaemonSupport::Node;

class DaemonPunchingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString reason = Namespaces::unavailableReason();
        if (reason.isEmpty() && QStandardPaths::findExecutable("nft").isEmpty())
            reason = "needs nft(8) for the routers' NAT";
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        ASSERT_TRUE(_dir.isValid());
        if (!makeNetwork())
            GTEST_SKIP() << "could not make the network: " << namespaces.failure().toStdString();
    }

    void TearDown() override
    {
        // Stopping is idempotent: a node stopped already keeps its result.
        for (Node* node : {caller.get(), target.get(), rendezvous.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    bool makeNetwork()
    {
        if (!namespaces.add({"pub", "nR", "nT", "hR", "hT"}) ||
            !namespaces.in("pub", {"ip", "link", "add", "br0", "type", "bridge"}) ||
            !namespaces.in("pub", {"ip", "addr", "add", "198.51.100.1/24", "dev", "br0"}) ||
            !namespaces.in("pub", {"ip", "link", "set", "br0", "up"}))
            return false;
        return router("R", "198.51.100.2/24", "10.0.1") && router("T", "198.51.100.3/24", "10.0.2") &&
               namespaces.running("pub", "br0");
    }

    // The router nX between the bridge and the host hX on the subnet.
    bool router(const QString& which, const QString& outer, const QString& subnet)
    {
        const QString nat = "n" + which;
        const QString host = "h" + which;
        const QString wan = namespaces.linkEnd(nat, "pub");
        const QString script = QString("table ip nat {\n"
                                       "  chain post { type nat hook postrouting priority 100; oifname \"%1\" masquerade; }\n"
                                       "}\n"
                                       "table ip filter {\n"
                                       "  chain pre { type filter hook prerouting priority -150; iifname \"%1\" ct state new drop; }\n"
                                       "}\n")
                                   .arg(wan);
        return namespaces.link(nat, outer, "pub", QString()) &&
               namespaces.in("pub", {"ip", "link", "set", namespaces.linkEnd("pub", nat), "master", "br0"}) &&
               namespaces.link(nat, subnet + ".1/24", host, subnet + ".2/24") &&
               namespaces.in(host, {"ip", "route", "add", "default", "via", subnet + ".1"}) &&
               namespaces.in(nat, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}) &&
               namespaces.in(nat, {"nft", "-f", "-"}, script.toUtf8());
    }

    std::unique_ptr<Node> make(const QString& name, const QString& where)
    {
        auto node = std::make_unique<Node>(_dir.filePath(name));
        node->daemon.setWrapper(namespaces.wrapper(where));
        // Every session runs over uTP, the transport the punching opens.
        node->configure({{"Tcp/Sockets", false}, {"Http/Sockets", false}});
        return node;
    }

    static QByteArray answered(const QString& key, const QString& url)
    {
        return QString("Test hook: \"%1\" answered over \"%2").arg(key, url).toUtf8();
    }

    QTemporaryDir _dir;
    Namespaces namespaces;
    std::unique_ptr<Node> rendezvous, target, caller;
};

} // namespace

TEST_F(DaemonPunchingTest, devicesBehindTwoNatsConnectThroughTheRendezvousAndNotWithoutIt)
{
    rendezvous = make("s", "pub");
    rendezvous->configure({{"Udp/Punching", "Server"}});
    target = make("t", "hT");
    caller = make("r", "hR");

    // S runs once so that its certificate exists, then goes down.
    ASSERT_TRUE(rendezvous->startUp()) << rendezvous->log().toStdString();
    ASSERT_TRUE(target->learn(*rendezvous));
    ASSERT_TRUE(caller->learn(*rendezvous));
    const QString s = rendezvous->key();
    DaemonSupport::expectCleanEnd(rendezvous->stop());

    // Without S: R wants T, knows T's certificate, and gets nowhere; neither
    // daemon is stuck in an attempt when told to stop.
    ASSERT_TRUE(target->startUp()) << target->log().toStdString();
    const QString t = target->key();
    ASSERT_TRUE(caller->learn(*target));
    caller->daemon.setEnvironment("PYLVAN_TEST_PEERS", t);
    ASSERT_TRUE(caller->startUp()) << caller->log().toStdString();
    QThread::msleep(8000);
    EXPECT_FALSE(caller->log().contains("Test hook: connected to")) << caller->log().toStdString();
    for (Node* node : {caller.get(), target.get()})
        DaemonSupport::expectCleanEnd(node->stop());

    // With S: both reach it, and R's dial of T's private address becomes a
    // punched connection to T's router, carrying R's call.
    caller = make("r", "hR");
    target = make("t", "hT");
    caller->daemon.setEnvironment("PYLVAN_TEST_PEERS", t);
    for (Node* node : {caller.get(), target.get()})
        node->daemon.setEnvironment("PYLVAN_TEST_ROUTERS", s);
    rendezvous = make("s", "pub");
    ASSERT_TRUE(rendezvous->startUp()) << rendezvous->log().toStdString();
    ASSERT_EQ(rendezvous->key(), s);
    ASSERT_TRUE(target->startUp()) << target->log().toStdString();
    ASSERT_TRUE(caller->startUp()) << caller->log().toStdString();
    EXPECT_TRUE(caller->daemon.waitForErr(answered(t, "udp://198.51.100.3:"), 120000))
        << "R:\n"
        << caller->log().toStdString() << "\nT:\n"
        << target->log().toStdString() << "\nS:\n"
        << rendezvous->log().toStdString();
    EXPECT_TRUE(rendezvous->log().contains("Acting as a punching server"));
}

} // namespace DaemonPunchingTestLocal
