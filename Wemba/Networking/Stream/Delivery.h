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
    // Room for up to n bytes of the stream (n > 0) in the delivery's own
    // buffer, which the socket reads into in place and then reports with
    // receivedInPlace(); nullptr (the default) takes chunks through
    // receivedData() only.
    virtual char* receiveSpace(int n);
    // n bytes of that room hold the next bytes of the stream (0: none came);
    // once after every receiveSpace() that gave room. Nothing by default.
    virtual void receivedInPlace(int n);
    // How many more bytes of the stream the delivery takes now (unlimited by
    // default). 0 pauses the reading: the bytes wait with the transport,
    // which pushes back on the sender, until the delivery calls the socket's
    // resumeReading(). A transport that cannot hold bytes back hands them
    // over anyway.
    virtual int receiveLimit();
    // The stream is lost; reported once.
    virtual void disconnected() = 0;
    // Nothing has been sent for an interval; nothing by default.
    virtual void sendKeepalive();
};

} // namespace Stream
