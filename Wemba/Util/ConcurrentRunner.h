#pragma once

#include <QAtomicInt>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <type_traits>

// Runs functions on Qt's global thread pool and, when destroyed, waits until
// every function it started has ended. An Exception thrown by a function
// fails the returned future with it.
class ConcurrentRunner {
public:
    // The destructor polls every pollInterval and, after pollsBeforeWarning
    // polls (about 15 seconds by default), logs one Warning.
    explicit ConcurrentRunner(std::chrono::milliseconds pollInterval = std::chrono::milliseconds(10),
                              int pollsBeforeWarning = 1501);
    ~ConcurrentRunner();

    ConcurrentRunner(const ConcurrentRunner&) = delete;
    ConcurrentRunner& operator=(const ConcurrentRunner&) = delete;

    template <typename Function>
    QFuture<std::invoke_result_t<Function&>> run(Function function) const
    {
        _running.fetchAndAddOrdered(1);
        return QtConcurrent::run(_pool, [this, function]() mutable {
            const RunningGuard running(_running);
            return function();
        });
    }

    // The same for a function that holds its pool thread for a long time: the
    // pool may start another thread for other work meanwhile.
    template <typename Function>
    QFuture<std::invoke_result_t<Function&>> longRun(Function function) const
    {
        _running.fetchAndAddOrdered(1);
        return QtConcurrent::run(_pool, [this, function]() mutable {
            const RunningGuard running(_running);
            const LongRunGuard longRun(_pool);
            return function();
        });
    }

private:
    // Lowers the running count however the function ends.
    class RunningGuard {
    public:
        explicit RunningGuard(QAtomicInt& running) : _running(running) {}
        ~RunningGuard() { _running.fetchAndSubOrdered(1); }

    private:
        QAtomicInt& _running;
    };

    // Lets the pool count the calling thread as free while the function runs.
    class LongRunGuard {
    public:
        explicit LongRunGuard(QThreadPool* pool) : _pool(pool) { _pool->releaseThread(); }
        ~LongRunGuard() { _pool->reserveThread(); }

    private:
        QThreadPool* _pool;
    };

    QThreadPool* _pool;
    std::chrono::milliseconds _pollInterval;
    int _pollsBeforeWarning;
    mutable QAtomicInt _running{0};
};
