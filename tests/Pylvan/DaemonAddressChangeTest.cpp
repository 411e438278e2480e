// Two daemons, the real binary in two namespaces joined by a veth pair: B
// wants A and holds an idle session to it; then B's address on the link
// changes, as a laptop's does when it moves. B must end the session that ran
// on the address it lost at once, not after the dead timer, and dial A again
// from its new address, and A must hold B's certificate rebuilt with the new
// address in place of the old one. Once over TCP alone, once over uTP alone.
#include "Daemon.h"
#include "Namespaces.h"

#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Serialization/ModelFromBix.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

namespace DaemonAddressChangeTestLocal {

namespace {

using DaemonSupport::Namespaces;
using DaemonSupport::Node;

// Far below the 45 s after which a silent session is given up, far above
// the second the change takes.
constexpr int reconnectBoundMs = 30000;

struct Transport {
    const char* name;
    // The transport switched off.
    const char* off;
    const char* scheme;
};

class DaemonAddressChangeTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override
    {
        const QString reason = Namespaces::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        ASSERT_TRUE(_dir.isValid());
        a = std::make_unique<Node>(_dir.filePath("a"));
        b = std::make_unique<Node>(_dir.filePath("b"));
        for (Node* node : {a.get(), b.get()})
            node->configure({{GetParam().off, false}});
    }

    void TearDown() override
    {
        for (Node* node : {b.get(), a.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    // B's certificate as A's peer cache holds it: its addresses' hosts.
    QStringList hostsOfBOnA() const
    {
        const QString file = a->jail + "/peers/" + b->key() + ".PeerCertificate";
        if (!QFileInfo::exists(file))
            return {};
        QStringList hosts;
        try {
            for (const QUrl& address : ModelFromBix::readFile<PeerCertificate>(file, true).addresses())
                hosts << address.host();
        } catch (const std::exception&) {
            // Read while the cache replaced it: asked again.
        }
        return hosts;
    }

    QString logs() const
    {
        return QString("A:\n%1\nB:\n%2").arg(QString::fromUtf8(a->log()), QString::fromUtf8(b->log()));
    }

    QTemporaryDir _dir;
    std::unique_ptr<Node> a, b;
    Namespaces namespaces;
};

} // namespace

TEST_P(DaemonAddressChangeTest, aSessionOnALostAddressEndsAtOnceAndTheNewAddressIsAnnounced)
{
    if (!namespaces.add({"ac1", "ac2"}) || !namespaces.link("ac1", "192.0.2.1/24", "ac2", "192.0.2.2/24"))
        GTEST_SKIP() << "could not make the namespaces: " << namespaces.failure().toStdString();
    const QString scheme = QString::fromLatin1(GetParam().scheme);
    a->daemon.setWrapper(namespaces.wrapper("ac1"));
    b->daemon.setWrapper(namespaces.wrapper("ac2"));
    ASSERT_TRUE(a->startUp()) << a->log().toStdString();
    const QString keyA = a->key();
    b->daemon.setEnvironment("PYLVAN_TEST_PEERS", keyA);
    ASSERT_TRUE(b->startUp()) << b->log().toStdString();

    // B found A by its announcements and holds a session from 192.0.2.2.
    const QByteArray answered = QString("Test hook: \"%1\" answered over \"%2").arg(keyA, scheme).toUtf8();
    ASSERT_TRUE(b->daemon.waitForErr(answered, 60000)) << logs().toStdString();
    for (int waited = 0; !hostsOfBOnA().contains("192.0.2.2") && waited < 30000; waited += 100)
        QThread::msleep(100);
    ASSERT_TRUE(hostsOfBOnA().contains("192.0.2.2")) << logs().toStdString();
    const int connectionsBefore = b->log().count("Test hook: connected to");

    // The address changes while the session is idle.
    const QString end = namespaces.linkEnd("ac2", "ac1");
    QElapsedTimer changed;
    ASSERT_TRUE(namespaces.in("ac2", {"ip", "addr", "del", "192.0.2.2/24", "dev", end}) &&
                namespaces.address("ac2", end, "192.0.2.3/24"))
        << namespaces.failure().toStdString();
    changed.start();

    // B dials A again from its new address, well before the dead timer
    // would have ended the old session.
    bool reconnected = false;
    while (!reconnected && changed.elapsed() < reconnectBoundMs) {
        const QByteArray log = b->log();
        reconnected = log.count("Test hook: connected to") > connectionsBefore &&
                      log.count(answered) > 1;
        if (!reconnected)
            QThread::msleep(50);
    }
    EXPECT_TRUE(reconnected) << logs().toStdString();
    EXPECT_TRUE(b->log().contains("local address \"192.0.2.2\" is gone")) << logs().toStdString();

    // A holds B's new certificate: the new address in place of the old.
    QStringList hosts;
    while (changed.elapsed() < reconnectBoundMs) {
        hosts = hostsOfBOnA();
        if (hosts.contains("192.0.2.3") && !hosts.contains("192.0.2.2"))
            break;
        QThread::msleep(50);
    }
    EXPECT_TRUE(hosts.contains("192.0.2.3")) << hosts.join(' ').toStdString() << "\n" << logs().toStdString();
    EXPECT_FALSE(hosts.contains("192.0.2.2")) << hosts.join(' ').toStdString();
    std::cerr << "reconnected and announced " << changed.elapsed() << " ms after the change\n";
}

INSTANTIATE_TEST_SUITE_P(Transports, DaemonAddressChangeTest,
                         ::testing::Values(Transport{"Tcp", "Udp/Sockets", "tcp://"},
                                           Transport{"Utp", "Tcp/Sockets", "udp://"}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

} // namespace DaemonAddressChangeTestLocal
