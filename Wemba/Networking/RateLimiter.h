#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QtGlobal>

#include <chrono>
#include <functional>

// Admits at most a maximum number of events within a sliding window. An
// event exactly one window old still counts. Usable from any thread.
class RateLimiter {
public:
    // Milliseconds since the limiter was made; tests inject their own.
    using Clock = std::function<qint64()>;

    RateLimiter(int maximum, std::chrono::milliseconds window, Clock clock = {});

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Whether one more event would be admitted now; records nothing.
    bool checkTick();
    // Admits and records one event if there is room.
    bool addTick();
    // No recorded event lies within the window.
    bool isIdle();

private:
    bool admit(bool record);
    // Drops the events older than the window and returns the time. Under the
    // mutex.
    qint64 forgetOld();

    const int _maximum;
    const qint64 _window;
    Clock _clock;
    QElapsedTimer _timer;
    QList<qint64> _accepted;
    QMutex _mutex;
};
