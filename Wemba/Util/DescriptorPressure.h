#pragma once

#include <QObject>

// The process-wide word that the process ran short of descriptors: a
// listener that could not accept a connection (out of descriptors, or into
// the descriptors kept in reserve) raises it, and holders of connections that
// can give some up (the HTTP servers' idle strangers) react to raised(). The
// signal is emitted on the raising thread; receivers on other threads get it
// queued. The object lives as long as the process.
class DescriptorPressure : public QObject {
    Q_OBJECT
public:
    static DescriptorPressure& instance();
    // Emits raised(); callable from any thread.
    static void raise();

signals:
    void raised();

private:
    DescriptorPressure() = default;
};
