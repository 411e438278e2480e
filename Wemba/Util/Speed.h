#pragma once

#include <QString>
#include <QtGlobal>

// A transfer rate in bytes per second.
class Speed {
public:
    explicit Speed(quint64 bytesPerSecond) : _bytesPerSecond(bytesPerSecond) {}

    quint64 toBytesPerSecond() const { return _bytesPerSecond; }
    // "1.50 MiB/s", "2.00 KiB/s" or "512 B/s", in the default locale.
    QString toString() const;

private:
    quint64 _bytesPerSecond;
};
