#pragma once

#include <QObject>

#include <functional>

namespace Stream {

// A single-shot timer of a stream: the keepalive and dead timers of a socket
// and the handshake deadline of a candidate. Sockets make theirs through a
// Timer::Factory, so that the owner of a socket decides what time is.
class Timer : public QObject {
    Q_OBJECT
public:
    // Makes a timer with the given parent.
    using Factory = std::function<Timer*(QObject* parent)>;

    using QObject::QObject;
    ~Timer() override;

    // (Re)starts the timer: timeout() fires once, ms milliseconds from now.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

    // Timers of the event loop of the calling thread (QTimer).
    static Factory systemFactory();

signals:
    void timeout();
};

} // namespace Stream
