// The content size of a project whose content store is a Swift container,
// asked on the thread the store lives on (the main thread, where the command
// API asks it): the store's answer comes through network replies on that
// same thread, so the size must not be waited for without running its
// events. Runs against the local Swift server of the tests.
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Support/SwiftServer.h"
#include "Support/Watchdog.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Networking/NetworkStack.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace SwiftContentSizeTestLocal {

namespace {

bool swiftSizePump(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

TEST(SwiftContentSizeTest, TheSizeIsAnsweredOnTheStoresOwnThread)
{
    QString reason;
    const TestSupport::SwiftServer* swift = TestSupport::SwiftServer::instance(reason);
    if (!swift)
        GTEST_SKIP() << reason.toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QSettings ini(dir.filePath("Pylvan/Pylvan.ini"), QSettings::IniFormat);
        ini.setValue("Peer/BroadCaster", false);
    }
    const QDir dataDir(dir.path());
    auto settings = Settings::fromQSettings(dir.filePath("Pylvan/Pylvan.ini"));
    const PrivateKey key = Startup::getPrivateKey(dataDir, *settings);
    NetworkStack stack(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics(*settings, false);
    NoRealms realms;
    ProjectDatabase database(stack.hub, eventLog, dataDir, *settings, statistics, realms, nullptr);
    bool loaded = false;
    QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
    database.load();
    ASSERT_TRUE(swiftSizePump([&] { return loaded; }));
    database.setContentStoreTemplate(QJsonObject{{"type", "Swift"},
                                                 {"AuthURL", swift->authUrl},
                                                 {"username", swift->user},
                                                 {"password", swift->key},
                                                 {"tennant", ""}});
    auto made = database.createNewProject("sized", "", QString(), database.defaultChunker(), {}, {});
    ASSERT_TRUE(swiftSizePump([&] { return made.isFinished(); }));
    ProjectDescriptor& descriptor = made.result().get();
    ASSERT_TRUE(descriptor.store());

    // An empty container: nothing used yet.
    qint64 size = -1;
    {
        TestSupport::Watchdog watchdog(std::chrono::seconds(120), "contentStorageSize() did not return");
        size = descriptor.contentStorageSize();
    }
    EXPECT_EQ(size, 0);
}

} // namespace

} // namespace SwiftContentSizeTestLocal
