/*
 * Defaults that let a delivery implement only chunk intake and the loss of the stream.
 */
#include "Wemba/Networking/Stream/Delivery.h"

#include <limits>

namespace Stream {

Delivery::~Delivery() = default;

void Delivery::stateChanged(QAbstractSocket::SocketState) {}

void Delivery::sendKeepalive() {}

char* Delivery::receiveSpace(int)
{
    return nullptr;
}

// Has nothing to do while receiveSpace() gives no room.
void Delivery::receivedInPlace(int) {}

int Delivery::receiveLimit()
{
    return std::numeric_limits<int>::max();
}

} // namespace Stream
