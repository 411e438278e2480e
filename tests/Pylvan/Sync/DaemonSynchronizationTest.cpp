// The real daemon with its synchronization services: both are registered at
// start unless "SynchronizationServer" is false, and the daemon stops
// cleanly with the synchronization client's thread joined.
#include "Pylvan/Daemon.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace DaemonSynchronizationTestLocal {

namespace {

using DaemonSupport::Node;

class DaemonSynchronizationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
    QTemporaryDir _dir;
};

TEST_F(DaemonSynchronizationTest, ServicesRegisteredAndStopIsClean)
{
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served);
        Node node(_dir.filePath(served ? "served" : "unserved"));
        if (!served)
            node.configure({{"SynchronizationServer", false}});
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        EXPECT_EQ(node.log().contains("Synchronization service server is started."), served)
            << node.log().toStdString();
        DaemonSupport::expectCleanEnd(node.stop());
    }
}

} // namespace

} // namespace DaemonSynchronizationTestLocal
