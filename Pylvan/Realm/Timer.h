#pragma once

#include <QObject>

namespace Realm {

// A timer of the realm code, made by a Clock so that tests decide what time
// is. Unlike a QTimer it takes intervals of any length (a lock that ends in
// two months, a refresh in an hour), not only up to 24.8 days. Single-shot
// unless told otherwise. Started, stopped and destroyed on its own thread.
class Timer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Timer() override;

    // A repeating timer fires every interval until stopped; a single-shot
    // one once per start().
    void setSingleShot(bool singleShot) { _singleShot = singleShot; }
    bool isSingleShot() const { return _singleShot; }

    // (Re)starts the timer: timeout() fires ms milliseconds from now (a
    // negative interval counts as 0), and for a repeating timer every ms
    // after that.
    virtual void start(qint64 ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The interval of the last start(); 0 before the first.
    virtual qint64 interval() const = 0;

signals:
    void timeout();

private:
    bool _singleShot = true;
};

} // namespace Realm
