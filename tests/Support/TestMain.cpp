#include "ChildProcess.h"

#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

namespace TestSupport {
ChildMain* childMainFromEnvironment(QString* name);
}

// The test binaries share this main. With WEMBA_TEST_CHILD set it runs the
// named child function instead of the tests (see ChildProcess.h). libsodium
// is started before the tests, as the daemon starts it.
int main(int argc, char** argv)
{
    QString childName;
    if (TestSupport::ChildMain* child = TestSupport::childMainFromEnvironment(&childName)) {
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return (*child)(args);
    }
    QCoreApplication app(argc, argv);
    Cryptography::init();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // What the tests handed to deleteLater without an event loop to run it
    // goes now, stopping the threads those objects own, and the pool's tasks
    // end: no thread may deliver an event while the application and the
    // statics are torn down.
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
