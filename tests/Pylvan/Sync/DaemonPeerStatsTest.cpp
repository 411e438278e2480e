// Two real daemons in one network namespace: A keeps B connected. When B
// goes, A writes B's "last seen" file; when A goes while B is connected, A
// writes it at its own shutdown.
#include "Pylvan/Daemon.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace DaemonPeerStatsTestLocal {

namespace {

using DaemonSupport::Node;

class DaemonPeerStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and ip(8) to put both daemons into one network namespace";
        ASSERT_TRUE(_dir.isValid());
    }

    void TearDown() override
    {
        for (Node* node : {a.get(), b.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    // Starts B in a namespace of its own, then A in B's, knowing B and
    // wanting it; returns once A holds a session with B.
    void connect(const QString& run)
    {
        b = std::make_unique<Node>(_dir.filePath(run + "-b"));
        a = std::make_unique<Node>(_dir.filePath(run + "-a"));
        ASSERT_TRUE(b->startUp()) << b->log().toStdString();
        a->daemon.joinNamespaceOf(b->daemon.pid());
        ASSERT_TRUE(a->learn(*b));
        a->daemon.setEnvironment("PYLVAN_TEST_PEERS", b->key());
        ASSERT_TRUE(a->startUp()) << a->log().toStdString();
        ASSERT_TRUE(a->daemon.waitForErr(QString("Test hook: connected to \"%1\"").arg(b->key()).toUtf8(), 60000))
            << "A:\n" << a->log().toStdString() << "\nB:\n" << b->log().toStdString();
    }

    QString statsFileOfBAtA() const { return a->jail + "/peerStats/" + b->key() + ".json"; }

    void expectStamped(const QDateTime& since) const
    {
        const QJsonObject object =
            QJsonDocument::fromJson(TestSupport::readFile(statsFileOfBAtA())).object();
        EXPECT_EQ(object.value("Version"), QJsonValue(1));
        const QDateTime seen = QDateTime::fromString(object.value("LastSeen").toString(), Qt::TextDate);
        EXPECT_TRUE(seen.isValid()) << object.value("LastSeen").toString().toStdString();
        EXPECT_GE(seen, since.addSecs(-1));
    }

    QTemporaryDir _dir;
    std::unique_ptr<Node> a, b;
};

} // namespace

TEST_F(DaemonPeerStatsTest, APeerThatGoesIsStampedWhenItDisconnects)
{
    connect("gone");
    EXPECT_TRUE(QFileInfo(a->jail + "/peerStats").isDir());
    EXPECT_FALSE(QFileInfo::exists(statsFileOfBAtA()));
    const QDateTime stopped = QDateTime::currentDateTimeUtc();
    DaemonSupport::expectCleanEnd(b->stop());
    EXPECT_TRUE(a->daemon.waitForErr(QString("Test hook: disconnected from \"%1\"").arg(b->key()).toUtf8(), 60000))
        << a->log().toStdString();
    for (int waited = 0; waited < 10000 && !QFileInfo::exists(statsFileOfBAtA()); waited += 50)
        QThread::msleep(50);
    expectStamped(stopped);
}

TEST_F(DaemonPeerStatsTest, ConnectedPeersAreStampedAtShutdown)
{
    connect("shutdown");
    const QDateTime stopped = QDateTime::currentDateTimeUtc();
    DaemonSupport::expectCleanEnd(a->stop());
    expectStamped(stopped);
}

} // namespace DaemonPeerStatsTestLocal
