/*
 * Creates the process-wide connector and its thread under a mutex on first use, so racing callers
 * get the same object; each function that connect() queues then runs here on that thread.
 */
#include "FutureConnector.h"

#include "Wemba/Util/ThreadContainer.h"

#include <QMutex>
#include <QMutexLocker>

FutureConnector::FutureConnector() : _bag(this)
{
}

FutureConnector* FutureConnector::instance()
{
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    static FutureConnector* connector = nullptr;
    // Destroyed at process exit: quits and joins the thread.
    static std::unique_ptr<ThreadContainer> thread;
    if (!connector) {
        connector = new FutureConnector();
        // A queued call can carry the function only once its type is registered under this name.
        qRegisterMetaType<std::function<void()>>("std::function<void()>");
        auto newThread = std::make_unique<QThread>();
        newThread->setObjectName(QStringLiteral("FutureConnector"));
        newThread->start(QThread::InheritPriority);
        connector->moveToThread(newThread.get());
        thread = std::make_unique<ThreadContainer>(std::move(newThread));
    }
    return connector;
}

void FutureConnector::execOnOwnThread(const std::function<void()>& function)
{
    function();
}
