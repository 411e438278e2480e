#pragma once

#include "Wemba/Networking/Stream/Timer.h"

#include <QTimer>

namespace Stream {

// A Timer on a QTimer of the owning thread's event loop.
class SystemTimer : public Timer {
    Q_OBJECT
public:
    explicit SystemTimer(QObject* parent = nullptr);

    void start(int ms) override;
    void stop() override;
    bool isActive() const override;

private:
    QTimer _timer;
};

} // namespace Stream
