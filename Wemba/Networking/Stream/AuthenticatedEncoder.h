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

    // Packets above this many bytes are sealed on the global thread pool by
    // encodeLater(): below it the trip through the pool costs more than the
    // encryption.
    static constexpr int pooledAbove = 65 * 1024;

    QByteArray encode(const QByteArray& packet) override;
    QFuture<QByteArray> encodeLater(const QByteArray& packet) override;

    const QByteArray& nonce() const { return _nonce; }

    // Adds one to a nonce read as a little-endian number; all ones wrap to zero.
    static void increment(QByteArray& nonce);

private:
    AuthenticatedEncryption _encryption;
    QByteArray _nonce;
};

} // namespace Stream
