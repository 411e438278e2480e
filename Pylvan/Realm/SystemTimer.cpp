/*
 * Covers an interval of any length with a chain of single-shot QTimer runs. start() fixes a
 * deadline, armStep() arms a run of at most _maxStep milliseconds towards it, and onStep() arms
 * another until the deadline has passed, then emits timeout().
 */
#include "Pylvan/Realm/SystemTimer.h"

#include <algorithm>

Realm::SystemTimer::SystemTimer(QObject* parent, qint64 maxStep)
    : Timer(parent), _maxStep(std::clamp<qint64>(maxStep, 1, defaultMaxStep))
{
    _step.setSingleShot(true);
    connect(&_step, &QTimer::timeout, this, &SystemTimer::onStep);
}

void Realm::SystemTimer::start(qint64 ms)
{
    _interval = std::max<qint64>(ms, 0);
    _active = true;
    _deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_interval);
    armStep();
}

void Realm::SystemTimer::stop()
{
    _active = false;
    _step.stop();
}

void Realm::SystemTimer::armStep()
{
    // Rounded up: with 0.4 ms left, rounding down would arm a run of 0 ms and wake too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now());
    const qint64 remaining = std::max<qint64>(left.count(), 0);
    _step.start(int(std::min(remaining, _maxStep)));
}

void Realm::SystemTimer::onStep()
{
    if (!_active)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < _deadline) {
        armStep();
        return;
    }
    if (isSingleShot()) {
        _active = false;
    } else {
        // The next deadline one interval after this one, or after now when
        // the event loop was held up for longer than an interval.
        _deadline += std::chrono::milliseconds(_interval);
        if (_deadline <= now)
            _deadline = now + std::chrono::milliseconds(_interval);
        armStep();
    }
    // Emitted last, so that a slot calling start() or stop() has the final word.
    emit timeout();
}
