#pragma once

#include <QByteArray>

namespace Stream {

// The sending half of a stream's framing: one encrypted frame per packet,
// each under the next nonce of the direction. Used on the connection's thread.
class Encoder {
public:
    // The longest packet either codec frames or accepts, in bytes.
    static constexpr quint32 maximumPacketSize = 16777216;

    virtual ~Encoder();
    // The frame of one packet; throws RuntimeException "Packet too big" for a
    // packet longer than maximumPacketSize, using up no nonce.
    virtual QByteArray encode(const QByteArray& packet) = 0;
};

} // namespace Stream
