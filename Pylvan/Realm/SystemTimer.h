#pragma once

#include "Pylvan/Realm/Timer.h"

#include <QTimer>

#include <chrono>
#include <limits>

namespace Realm {

// A Timer on the monotonic clock and a QTimer of the owning thread's event
// loop. An interval longer than one QTimer run (maxStep) is covered by
// several runs in a row; each run checks the deadline, so the timer never
// fires early, also when the event loop's coarse timers wake it a little
// before its time.
class SystemTimer : public Timer {
    Q_OBJECT
public:
    // The longest interval one QTimer run takes.
    static constexpr qint64 defaultMaxStep = std::numeric_limits<int>::max();

    explicit SystemTimer(QObject* parent = nullptr, qint64 maxStep = defaultMaxStep);

    void start(qint64 ms) override;
    void stop() override;
    bool isActive() const override { return _active; }
    qint64 interval() const override { return _interval; }

private:
    void armStep();
    void onStep();

    QTimer _step;
    qint64 _maxStep;
    qint64 _interval = 0;
    bool _active = false;
    std::chrono::steady_clock::time_point _deadline;
};

} // namespace Realm
