#include "Wemba/Networking/Stream/Delivery.h"

namespace Stream {

Delivery::~Delivery() = default;

void Delivery::stateChanged(QAbstractSocket::SocketState) {}

void Delivery::sendKeepalive() {}

char* Delivery::receiveSpace(int)
{
    return nullptr;
}

void Delivery::receivedInPlace(int) {}

} // namespace Stream
