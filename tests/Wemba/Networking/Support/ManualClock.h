#pragma once

#include "Wemba/Networking/Stream/Timer.h"

#include <QPointer>

#include <vector>

// Time that moves only when the test says so: the timers it makes fire,
// earliest deadline first, while advance() passes their deadlines.
class ManualClock {
public:
    class ManualTimer : public Stream::Timer {
    public:
        ManualTimer(ManualClock& clock, QObject* parent) : Stream::Timer(parent), _clock(clock) {}

        void start(int ms) override
        {
            _active = true;
            _deadline = _clock.now() + ms;
        }
        void stop() override { _active = false; }
        bool isActive() const override { return _active; }
        qint64 deadline() const { return _deadline; }

        void fire()
        {
            _active = false;
            emit timeout();
        }

    private:
        ManualClock& _clock;
        bool _active = false;
        qint64 _deadline = 0;
    };

    Stream::Timer::Factory factory()
    {
        return [this](QObject* parent) -> Stream::Timer* {
            auto timer = new ManualTimer(*this, parent);
            _timers.emplace_back(timer);
            return timer;
        };
    }

    qint64 now() const { return _now; }

    // Moves time forward by ms, firing every timer whose deadline it passes.
    void advance(qint64 ms)
    {
        const qint64 target = _now + ms;
        for (;;) {
            ManualTimer* next = nullptr;
            for (const QPointer<ManualTimer>& timer : _timers) {
                if (timer && timer->isActive() && timer->deadline() <= target
                    && (!next || timer->deadline() < next->deadline()))
                    next = timer;
            }
            if (!next)
                break;
            _now = next->deadline();
            next->fire();
        }
        _now = target;
        // Timers that are gone stop costing time.
        std::vector<QPointer<ManualTimer>> alive;
        for (const QPointer<ManualTimer>& timer : _timers) {
            if (timer)
                alive.push_back(timer);
        }
        _timers.swap(alive);
    }

private:
    qint64 _now = 0;
    std::vector<QPointer<ManualTimer>> _timers;
};
