#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/Stream/Connecting.h"

namespace Stream {

// The dialling side: sends the handshake request at once (kept until the
// socket is connected) and waits for the response.
class Initiator : public Connecting {
    Q_OBJECT
public:
    // The smallest response: nothing is tried with fewer bytes.
    static constexpr int minimumResponseBytes = 50;

    Initiator(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, const PrivateKey& own, const PeerKey& peer,
              bool connected, QObject* parent);

    void receivedData(const QByteArray& bytes) override;

private:
    PrivateKey _own;
    Handshake::Initiator _handshake;
};

} // namespace Stream
