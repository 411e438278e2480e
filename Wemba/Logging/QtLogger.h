#pragma once

#include "Wemba/Logging/LogInterface.h"

// Forwards log events at or above its threshold to Qt's own message log, one
// message per line of the event's text. It must not be used together with the
// relay of Qt's messages into the log.
class QtLogger : public LogInterface {
public:
    explicit QtLogger(Severity threshold);
    ~QtLogger() override = default;

    void write(const LogEvent& event) override;

private:
    Severity _threshold;
};
