#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Pylvan/Realm/Timer.h"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <vector>

// Realm time that moves only when the test says so. now() starts at a fixed
// UTC instant; advance() moves it forward and fires every timer whose
// deadline it passes, earliest first, each at its own instant (a repeating
// timer as often as its interval fits). now() may be read on any thread;
// timers and advance() belong to the test's thread.
class ManualRealmClock : public Realm::Clock {
public:
    class ManualTimer : public Realm::Timer {
    public:
        ManualTimer(ManualRealmClock& clock, QObject* parent) : Realm::Timer(parent), _clock(clock) {}

        void start(qint64 ms) override
        {
            _interval = std::max<qint64>(ms, 0);
            _deadline = _clock.msecs() + _interval;
            _active = true;
        }
        void stop() override { _active = false; }
        bool isActive() const override { return _active; }
        qint64 interval() const override { return _interval; }
        qint64 deadline() const { return _deadline; }

        void fire()
        {
            if (isSingleShot())
                _active = false;
            else
                _deadline += std::max<qint64>(_interval, 1);
            emit timeout();
        }

    private:
        ManualRealmClock& _clock;
        bool _active = false;
        qint64 _interval = 0;
        qint64 _deadline = 0;
    };

    explicit ManualRealmClock(const QDateTime& start = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC))
        : _now(start.toMSecsSinceEpoch())
    {
    }

    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(_now.load(), Qt::UTC); }
    Realm::Timer* makeTimer(QObject* parent) override
    {
        auto* timer = new ManualTimer(*this, parent);
        _timers.emplace_back(timer);
        return timer;
    }

    qint64 msecs() const { return _now.load(); }

    // Moves time forward by ms, firing every timer whose deadline it passes.
    void advance(qint64 ms)
    {
        const qint64 target = _now.load() + ms;
        for (;;) {
            ManualTimer* next = nullptr;
            for (const QPointer<ManualTimer>& timer : _timers) {
                if (timer && timer->isActive() && timer->deadline() <= target
                    && (!next || timer->deadline() < next->deadline()))
                    next = timer;
            }
            if (!next)
                break;
            _now = std::max(_now.load(), next->deadline());
            next->fire();
        }
        _now = target;
    }

private:
    std::atomic<qint64> _now;
    std::vector<QPointer<ManualTimer>> _timers;
};
