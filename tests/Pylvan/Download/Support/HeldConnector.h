#pragma once

// Holds the "FutureConnector" thread busy, so that the completions of writes
// (and every other continuation it runs) wait until release(): a test can
// look at a merkle buffer while its writes are in flight.
#include "Wemba/Util/FutureConnector.h"

#include <QMetaObject>
#include <QSemaphore>

#include <functional>
#include <memory>

class HeldConnector {
public:
    HeldConnector()
    {
        // The held function owns the semaphores: it may still be leaving
        // acquire() when this object is gone.
        const std::shared_ptr<Gates> gates = _gates;
        const std::function<void()> hold = [gates] {
            gates->blocked.release();
            gates->gate.acquire();
        };
        QMetaObject::invokeMethod(FutureConnector::instance(), "execOnOwnThread", Qt::QueuedConnection,
                                  Q_ARG(std::function<void()>, hold));
        _gates->blocked.acquire();
    }
    HeldConnector(const HeldConnector&) = delete;
    HeldConnector& operator=(const HeldConnector&) = delete;
    ~HeldConnector() { release(); }

    void release()
    {
        if (!_released) {
            _released = true;
            _gates->gate.release();
        }
    }

private:
    struct Gates {
        QSemaphore blocked;
        QSemaphore gate;
    };
    std::shared_ptr<Gates> _gates = std::make_shared<Gates>();
    bool _released = false;
};
