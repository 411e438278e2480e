// The real daemon loads the projects of its jail, made beforehand with the
// daemon's own classes under its device key, and brings its network up only
// once they are loaded; a corrupt link file is reported and passed over; a
// load cut short by SIGKILL is done whole at the next start.
#include "Daemon.h"

#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

namespace DaemonProjectsTestLocal {

namespace {

using DaemonSupport::Node;

class DaemonProjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }

    QString jail() const { return _dir.filePath("jail"); }

    // Makes the projects as the daemon would, with its device key, which is
    // made here first and then found by the daemon.
    void makeProjects(int count)
    {
        DaemonSupport::configureJail(jail(), {{"Peer/BroadCaster", false}});
        const QDir dataDir(jail());
        auto settings = Settings::fromQSettings(jail() + "/Pylvan/Pylvan.ini");
        const PrivateKey key = Startup::getPrivateKey(dataDir, *settings);
        NetworkStack stack(key);
        PylvanEventLog eventLog;
        StatisticsCollector statistics(*settings, false);
        NoRealms realms;
        ProjectDatabase database(stack.hub, eventLog, dataDir, *settings, statistics, realms, nullptr);
        bool loaded = false;
        QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database.load();
        ASSERT_TRUE(pumpUntil([&] { return loaded; }));
        for (int i = 0; i < count; ++i) {
            auto made = database.createNewProject(QStringLiteral("project %1").arg(i), "", QString(),
                                                  StreamChunker::smallChunks(), {}, {});
            ASSERT_TRUE(made.isFinished());
            made.waitForFinished();
        }
    }

    static int indexOf(const QByteArray& log, const QRegularExpression& pattern)
    {
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(log));
        return match.hasMatch() ? match.capturedStart() : -1;
    }

    QTemporaryDir _dir;
};

TEST_F(DaemonProjectsTest, ProjectsLoadBeforeTheNetworkComesUp)
{
    makeProjects(3);
    QFile link(jail() + "/projects/corrupt.ln");
    ASSERT_TRUE(link.open(QIODevice::WriteOnly));
    link.write("{ this is not json");
    link.close();

    Node node(jail());
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    const QByteArray log = node.log();
    const int loadedAt = indexOf(log, QRegularExpression("Loaded 3\\b[^\\n]* project descriptors in [^\\n]* ms\\."));
    const int listenerAt = indexOf(log, QRegularExpression("[Ll]istener"));
    ASSERT_GE(loadedAt, 0) << log.toStdString();
    ASSERT_GE(listenerAt, 0) << log.toStdString();
    EXPECT_LT(loadedAt, listenerAt) << log.toStdString();

    // The corrupt link is reported with its (empty) target and the message;
    // the daemon runs on.
    const int failedAt = indexOf(log, QRegularExpression("Failed to load project\\."));
    ASSERT_GE(failedAt, 0) << log.toStdString();
    EXPECT_TRUE(log.mid(failedAt, 400).contains("Project link file is corrupted.")) << log.toStdString();
    EXPECT_EQ(log.count("Failed to load project."), 1);
    EXPECT_TRUE(QFileInfo::exists(link.fileName()));
    DaemonSupport::expectCleanEnd(node.stop());
}

TEST_F(DaemonProjectsTest, LoadCutShortIsDoneWholeAtTheNextStart)
{
    constexpr int count = 200;
    makeProjects(count);

    {
        Node node(jail());
        node.daemon.start();
        ASSERT_TRUE(node.daemon.waitForErr("Started loading project descriptors.", 60000)) << node.log().toStdString();
        node.daemon.kill(SIGKILL);
        node.daemon.wait(30000);
    }

    Node node(jail());
    ASSERT_TRUE(node.startUp(120000)) << node.log().toStdString();
    const QByteArray log = node.log();
    EXPECT_GE(indexOf(log, QRegularExpression(QStringLiteral("Loaded %1\\b[^\\n]* project descriptors in").arg(count))), 0)
        << log.toStdString();
    // The network came up after every store had reported, none failed.
    EXPECT_FALSE(log.contains("Failed to load project.")) << log.toStdString();
    EXPECT_FALSE(log.contains("Project loaded with error.")) << log.toStdString();
    DaemonSupport::expectCleanEnd(node.stop());
}

} // namespace

} // namespace DaemonProjectsTestLocal
