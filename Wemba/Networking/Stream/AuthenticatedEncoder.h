#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Networking/Stream/Encoder.h"

namespace Stream {

// The frame of peers that agreed on a cipher: the packet length as 4 bytes
// big-endian in clear, then the packet encrypted with the cipher (no
// associated data) and its tag. The nonce counts up by one per frame as a
// little-endian number over all its bytes.
class AuthenticatedEncoder : public Encoder {
public:
    // The cipher with its key and the nonce of the first frame, of the
    // cipher's nonce size.
    AuthenticatedEncoder(AuthenticatedEncryption encryption, QByteArray nonce);

    QByteArray encode(const QByteArray& packet) override;

    const QByteArray& nonce() const { return _nonce; }

    // Adds one to a nonce read as a little-endian number; all ones wrap to zero.
    static void increment(QByteArray& nonce);

private:
    AuthenticatedEncryption _encryption;
    QByteArray _nonce;
};

} // namespace Stream
