#pragma once

#include "Wemba/Networking/Stream/Timer.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QUrl>

namespace Stream {

class Delivery;

// One reliable, ordered byte stream of a transport (TCP, uTP). A subclass
// moves the bytes and reports through the protected calls; the socket passes
// the events on to its current delivery and runs the keepalive and dead
// timers once a timeout is set. Lives on one thread and is used only there.
class Socket : public QObject {
    Q_OBJECT
public:
    Socket(Delivery& delivery, QObject* parent, Timer::Factory timers = Timer::systemFactory());
    // Without a delivery: events go nowhere until the socket is reattached.
    explicit Socket(QObject* parent, Timer::Factory timers = Timer::systemFactory());
    ~Socket() override;

    virtual void send(const QByteArray& bytes) = 0;
    // Closes the stream; the subclass then reports disconnected().
    virtual void disconnect() = 0;
    virtual QUrl peerAddress() const = 0;
    virtual quint16 localPort() const = 0;
    // Which of two sockets to the same device to keep: 1 this one, -1 the
    // other one, 0 the same socket.
    virtual int compare(const Socket& other) const = 0;

    // Keepalive after t ms without sending, disconnection after 3t ms without
    // receiving; 0 turns both off.
    void setTimeout(unsigned t);
    unsigned timeout() const { return _timeout; }
    // Hands the events to another delivery, with a new parent. Timers, timeout
    // and the disconnected mark stay as they are.
    void reattach(Delivery& delivery, QObject* parent);
    // Drops the delivery and the parent, for an owner that goes away: later
    // events go nowhere.
    void detach();
    bool isDisconnected() const { return _disconnected; }
    // A timer of the kind this socket's own timers are.
    Timer* makeTimer(QObject* parent) const;
    // The delivery takes bytes again after its receive limit was 0: the
    // transport's bytes are read from the event loop, and silence is counted
    // from now.
    void resumeReading();
    // The delivery's receive limit was 0 and it has not resumed reading.
    bool isReadingPaused() const { return _readingPaused; }
    // The bytes the transport may read ahead of the delivery at most, beside
    // what the delivery takes: a connection that holds a free share of the
    // receive budget lets it read further. Nothing by default.
    virtual void setReadAhead(qint64 bytes);

signals:
    void sentBytes(quint64 bytes);
    void receivedBytes(quint64 bytes);

protected:
    // After every write.
    void sent();
    // With every chunk read, empty ones included.
    void receivedData(const QByteArray& bytes);
    // Room in the delivery's buffer for up to n bytes to read in place, or
    // nullptr: then the bytes go to receivedData(). A read into the room is
    // reported with receivedInPlace() and the count, 0 included.
    char* receiveSpace(int n);
    void receivedInPlace(int n);
    // How many bytes the delivery takes now; 0 pauses the reading until
    // resumeReading(), and the dead timer with it: the peer is not silent,
    // it is held back.
    int receiveLimit();
    // Reads what the transport holds, after a pause; nothing by default.
    virtual void readAgain();
    // When the stream is lost; only the first call counts.
    void disconnected();
    void stateChanged(QAbstractSocket::SocketState state) const;

private:
    void sendKeepalive();

    Timer::Factory _timers;
    Timer* _keepaliveTimer;
    Timer* _deadTimer;
    Delivery* _delivery;
    unsigned _timeout = 0;
    bool _disconnected = false;
    bool _readingPaused = false;
    bool _readAgainPosted = false;
};

} // namespace Stream
