#pragma once

#include "Wemba/Logging/RuntimeException.h"

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>

namespace KeyValue {
namespace Detail {

// Runs a local event loop until the future finishes, so that a store that
// finishes its futures through this thread's event loop can do so.
template <typename T>
void spinUntilFinished(const QFuture<T>& future)
{
    if (future.isFinished())
        return;
    QEventLoop* loop = new QEventLoop;
    auto* watcher = new QFutureWatcher<T>(loop);
    QObject::connect(watcher, &QFutureWatcherBase::finished, loop, &QEventLoop::quit);
    watcher->setFuture(future);
    loop->exec();
    delete loop;
}

} // namespace Detail
} // namespace KeyValue

// Waits for the future and returns its result, rethrowing its exception.
// spinEventLoop says whether the caller runs on the thread that finishes the
// future (the store's runningOn()); then the wait spins a local event loop
// instead of blocking that thread for ever.
template <typename T>
T synchronize(QFuture<T> future, bool spinEventLoop)
{
    if (spinEventLoop)
        KeyValue::Detail::spinUntilFinished(future);
    future.waitForFinished();
    // A future cancelled without a result or an exception has nothing to give.
    if (future.resultCount() == 0)
        throw RuntimeException("Canceled", {}, HERE);
    return future.result();
}

template <>
inline void synchronize<void>(QFuture<void> future, bool spinEventLoop)
{
    if (spinEventLoop)
        KeyValue::Detail::spinUntilFinished(future);
    future.waitForFinished();
}
