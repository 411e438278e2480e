#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Networking/Stream/Socket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>

struct UTPSocket;

namespace UDP {

class Listener;

// The byte stream of one uTP connection in a listener's context. Bytes the
// uTP socket does not take at once wait, in order, in one buffer until it
// reports that it is writable again. The stream ends once: when this side
// disconnects, when the peer ends it, on a uTP error (refused, reset, timed
// out) or when libutp frees the handle. After that the handle is never used
// again, and libutp is never asked to close it from inside its own callbacks.
// It also ends when the machine loses the local address its datagrams to the
// peer leave from (the one the system routes them from when the stream is
// set up): the peer would neither know them nor reach this side again.
class Socket : public Stream::Socket {
    Q_OBJECT
public:
    // The handle is given with adopt() (incoming) or made by the listener's
    // connect() (outgoing).
    explicit Socket(Listener& listener);
    // Closes the handle unless it is closed or gone; reports nothing.
    ~Socket() override;

    void send(const QByteArray& bytes) override;
    void disconnect() override;
    // "udp://host:port" of the peer, port 0 for a family other than IPv4 or
    // IPv6; empty once the handle is gone.
    QUrl peerAddress() const override;
    // The listener's port.
    quint16 localPort() const override;
    // -1 for a socket of another transport; otherwise -1 when this socket's
    // peer port is below the other listener's port, else 1. Never 0.
    int compare(const Stream::Socket& other) const override;

    // Takes the handle and becomes its user data.
    void adopt(UTPSocket* handle);
    UTPSocket* handle() const { return _handle; }
    bool isClosed() const { return _closed; }
    // Bytes handed over that libutp has not taken yet.
    int queuedBytes() const { return _buffer.size() - _offset; }

    // libutp's reports for this socket, from the listener's callbacks.
    void reportState(int utpState);
    // What the delivery does not take now is held, and shrinks the window
    // libutp offers the sender, until the delivery reads again.
    void reportRead(const unsigned char* bytes, size_t size);
    void reportError(int utpError);
    // Received bytes held for the delivery.
    int heldBytes() const { return _held.size(); }
    // Asks the system which local address it routes datagrams to the peer
    // from (nothing is sent); the listener calls it once the handle has its
    // peer. Only the first answer is kept.
    void noteLocalAddress();
    // That address, in AddressLosses::plain form; null until noted.
    const QHostAddress& localAddress() const { return _localAddress; }

    // More held bytes than this, from a sender that ignores the window,
    // end the stream.
    static constexpr int maximumHeldBytes = 4 * 1024 * 1024;

protected:
    void readAgain() override;

private:
    // Writes as much of the buffer as libutp takes, then drives the time-outs.
    void flush();
    // Ends the stream: closes the handle (later, when inside libutp) and
    // reports the loss once.
    void end();
    quint16 peerPort() const;
    void addressesLost(const Set<QHostAddress>& gone);

    QPointer<Listener> _listener;
    UTPSocket* _handle = nullptr;
    QByteArray _buffer;
    // Bytes at the front of the buffer that libutp has already taken.
    int _offset = 0;
    bool _closed = false;
    QByteArray _held;
    QHostAddress _localAddress;
};

} // namespace UDP
