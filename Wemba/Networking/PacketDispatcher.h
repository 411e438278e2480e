#pragma once

#include <QByteArray>

namespace Packet {

// The receiving side of a packet connection (an RPC session).
class Dispatcher {
public:
    // One received packet. May throw an Exception for a packet that makes no
    // sense; the transport that delivered it decides what follows.
    virtual void dispatch(const QByteArray& packet) = 0;
    // The transport lost the channel. Packets still being decrypted may be
    // delivered after this call until the connection is destroyed; nothing
    // else arrives.
    virtual void disconnected() = 0;
    virtual ~Dispatcher();
};

} // namespace Packet
