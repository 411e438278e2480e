#pragma once

// What the daemon tests that commit generated trees share: the directory of
// the data generators and polling a condition while the daemons work (which
// other daemon tests use too). The directory is there where PYLVAN_SOURCE_DIR
// is defined before the include.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <functional>

namespace GeneratedTrees {

// Whether the condition held within the milliseconds, checked every 200 ms
// or as often as asked.
inline bool pollFor(const std::function<bool()>& condition, int timeoutMs, int intervalMs = 200)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(intervalMs);
    }
    return true;
}

#ifdef PYLVAN_SOURCE_DIR
// The directory of gen.py and mutate.py: PYLVAN_BENCH_DATA, or the shared
// data directory beside the source tree.
inline QString dataDirectory()
{
    const QByteArray data = qgetenv("PYLVAN_BENCH_DATA");
    return data.isEmpty() ? QStringLiteral(PYLVAN_SOURCE_DIR "/../shared/bench-data") : QString::fromLocal8Bit(data);
}
#endif

} // namespace GeneratedTrees
