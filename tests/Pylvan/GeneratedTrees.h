#pragma once

// What the daemon tests that commit generated trees share: the directory of
// the data generators and polling a condition while the daemons work.
// Include after defining PYLVAN_SOURCE_DIR.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <functional>

namespace GeneratedTrees {

// Whether the condition held within the milliseconds, checked every 200 ms.
inline bool pollFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(200);
    }
    return true;
}

// The directory of gen.py and mutate.py: PYLVAN_BENCH_DATA, or the shared
// data directory beside the source tree.
inline QString dataDirectory()
{
    const QByteArray data = qgetenv("PYLVAN_BENCH_DATA");
    return data.isEmpty() ? QStringLiteral(PYLVAN_SOURCE_DIR "/../shared/bench-data") : QString::fromLocal8Bit(data);
}

} // namespace GeneratedTrees
