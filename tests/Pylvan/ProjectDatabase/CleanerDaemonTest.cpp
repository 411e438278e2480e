// The real daemon ends its store cleaner at SIGTERM: the queued run sees the
// interruption, says so and leaves the stores for the next start.
#include "../Daemon.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <csignal>

namespace CleanerDaemonTestLocal {

namespace {

using DaemonSupport::Daemon;
using TestSupport::ChildResult;

TEST(CleanerDaemonTest, SigtermEndsTheStoreCleanerAndTheDaemonCleanly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString jail = dir.filePath("x");
    const QDir storeCleaner(jail + "/storeCleaner");
    ASSERT_TRUE(QDir().mkpath(storeCleaner.path()));
    {
        QThreadPool pool;
        StoreFactory factory(pool, QJsonObject(), PrivateKey::random().publicKey(), std::make_shared<StoragePolicy>(0));
        for (const char* name : {"first", "second"})
            factory.create(storeCleaner.filePath(name), QJsonObject{{"type", "Forest"}});
    }

    Daemon daemon(QStringList{"-jail", jail, "-debug"});
    daemon.start();
    ASSERT_TRUE(daemon.waitForErr("I am \"", 60000)) << daemon.currentErr().toStdString();
    daemon.kill(SIGTERM);
    const ChildResult result = daemon.wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("StoreCleaner interruption requested. Aborting clean operations."))
        << result.err.toStdString();
    // The stores wait for the next run.
    EXPECT_EQ(storeCleaner.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

} // namespace

} // namespace CleanerDaemonTestLocal
