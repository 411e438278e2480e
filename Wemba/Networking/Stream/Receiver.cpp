/*
 * Runs the accepting side of a stream: incoming bytes go to the handshake decoder, while a
 * deadline timer fails an attempt that is still pending when it fires.
 */
#include "Wemba/Networking/Stream/Receiver.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"

namespace Stream {

Receiver::Receiver(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, const PrivateKey& own,
                   QObject* parent)
    : Connecting(std::move(socket), true, parent), _handshake(own)
{
    // A stranger that connects and then stalls must not hold the socket.
    Timer* deadline = this->socket()->makeTimer(this);
    connect(deadline, &Timer::timeout, this, [this] {
        // A handshake that has already ended keeps its result, even if the timeout still arrives.
        if (status() != Pending)
            return;
        const std::chrono::milliseconds deadline(handshakeDeadline);
        LOG_VERBOSE("Handshake not completed within {deadline}", deadline);
        fail();
    });
    // Success and failure both stop the deadline, so it never runs on into the established
    // connection.
    connect(this, &Packet::Connecting::succeeded, deadline, &Timer::stop);
    connect(this, &Packet::Connecting::failed, deadline, &Timer::stop);
    deadline->start(handshakeDeadline);
}

void Receiver::receivedData(const QByteArray& bytes)
{
    receiveHandshake(bytes, minimumRequestBytes,
                     [this](QByteArray& buffer) { return _handshake.decodeRequest(buffer); }, false);
}

} // namespace Stream
