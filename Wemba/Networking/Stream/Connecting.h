#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/Stream/Delivery.h"
#include "Wemba/Networking/Stream/Socket.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <functional>
#include <memory>

namespace Stream {

// A stream during the transport handshake, as a candidate for the hub. The
// request and the response go over the socket exactly as the handshake makes
// them, with no framing of their own. Bytes that follow the handshake's
// message stay in received and become the connection's first bytes.
class Connecting : public Packet::Connecting, public Delivery {
    Q_OBJECT
public:
    // More bytes than this before the handshake has completed end the attempt.
    static constexpr int maximumHandshakeBytes = 64 * 1024;

    // Takes the socket and becomes its delivery and parent. connected: the
    // socket can be written to now (accepted or adopted), not still dialling.
    Connecting(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, bool connected, QObject* parent);
    ~Connecting() override;

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // 0 for this very candidate; 1 when other is no stream candidate or one of
    // the two has given its socket away; otherwise what the sockets say.
    int compare(const Packet::Connecting& other) const override;
    // The handshake's 8-byte identifier; meaningful after success.
    QByteArray session() const override;
    // The peer's proven static key; meaningful after success.
    PeerKey peerKey() const override;

    // Writes pending bytes once the socket reports ConnectedState.
    void stateChanged(QAbstractSocket::SocketState state) override;
    // Fails the attempt while the handshake is pending.
    void disconnected() override;
    // After success the bytes waiting for the connection stay within a
    // connection's base in the receive budget: beyond it the socket pauses
    // until the connection takes over.
    int receiveLimit() override;

    // Writes through the socket, or keeps the bytes until it is connected.
    void send(const QByteArray& bytes);
    Socket* socket() const { return _socket.get(); }
    bool alive() const { return _socket != nullptr; }
    quint16 localPort() const;

protected:
    // Appends the bytes and, once received holds at least threshold bytes,
    // tries decode on it; see the handshake steps in the .cpp.
    void receiveHandshake(const QByteArray& bytes, int threshold,
                          const std::function<Handshake::Result(QByteArray&)>& decode, bool logFailure);
    // Closes the socket and, if still pending, reports failed.
    void fail();

private:
    std::unique_ptr<Socket, DelayedDestructor<Socket>> _socket;
    QByteArray _received;
    QByteArray _pending;
    std::unique_ptr<Handshake::Result> _result;
    bool _connected;
};

} // namespace Stream
