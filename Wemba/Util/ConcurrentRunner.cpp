/*
 * Blocks destruction until the running count is zero, since the queued functions still use this
 * object's members.
 */
#include "ConcurrentRunner.h"

#include "Wemba/Logging/Log.h"

#include <thread>

ConcurrentRunner::ConcurrentRunner(std::chrono::milliseconds pollInterval, int pollsBeforeWarning)
    : _pool(QThreadPool::globalInstance()), _pollInterval(pollInterval), _pollsBeforeWarning(pollsBeforeWarning)
{
}

ConcurrentRunner::~ConcurrentRunner()
{
    int polls = 0;
    // The count rises before a function is queued, so one still waiting for a pool thread is
    // waited for as well.
    while (_running.loadAcquire() > 0) {
        std::this_thread::sleep_for(_pollInterval);
        if (++polls == _pollsBeforeWarning) {
            _log->log(Severity::Warning,
                      QStringLiteral("ConcurrentRunner is waiting on %1 tasks for a long time")
                          .arg(_running.loadAcquire()),
                      __PRETTY_FUNCTION__, __LINE__, {});
        }
    }
}
