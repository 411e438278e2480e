#pragma once

#include <QAbstractSocket>
#include <QByteArray>

namespace Stream {

// What a socket reports to its current owner: a candidate during the
// handshake, the connection afterwards.
class Delivery {
public:
    virtual ~Delivery();
    // Nothing by default.
    virtual void stateChanged(QAbstractSocket::SocketState state);
    // A chunk of the stream, never empty.
    virtual void receivedData(const QByteArray& bytes) = 0;
    // The stream is lost; reported once.
    virtual void disconnected() = 0;
    // Nothing has been sent for an interval; nothing by default.
    virtual void sendKeepalive();
};

} // namespace Stream
