#pragma once

#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Networking/Stream/Encoder.h"

namespace Stream {

// The frame of peers that agreed on no cipher: the 4-byte big-endian length
// and the packet, encrypted together with the SymmetricKey duplex under the
// 8-byte big-endian counter as nonce, followed by a 16-byte tag.
class LegacyEncoder : public Encoder {
public:
    // The key and the counter of the first frame.
    LegacyEncoder(SymmetricKey key, quint64 counter);

    QByteArray encode(const QByteArray& packet) override;

    quint64 counter() const { return _counter; }

private:
    SymmetricKey _key;
    quint64 _counter;
};

} // namespace Stream
