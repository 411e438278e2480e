#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/Stream/Connecting.h"

namespace Stream {

// The accepting side: waits for the request, answers it and succeeds. A
// handshake not done within the deadline fails.
class Receiver : public Connecting {
    Q_OBJECT
public:
    // The smallest request: nothing is tried with fewer bytes.
    static constexpr int minimumRequestBytes = 82;
    // Milliseconds from acceptance to a completed handshake.
    static constexpr int handshakeDeadline = 45000;

    // own must outlive the receiver. The socket is connected.
    Receiver(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, const PrivateKey& own, QObject* parent);

    void receivedData(const QByteArray& bytes) override;

private:
    Handshake::Receiver _handshake;
};

} // namespace Stream
