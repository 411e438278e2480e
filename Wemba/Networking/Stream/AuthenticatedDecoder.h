#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Networking/Stream/Buffer.h"
#include "Wemba/Networking/Stream/Decoder.h"

namespace Stream {

// Reads the frames of AuthenticatedEncoder. The decryption jobs share the
// cipher object, which allows concurrent use.
class AuthenticatedDecoder : public Decoder {
public:
    // The bytes received so far, the cipher with its key and the nonce of the
    // first frame.
    AuthenticatedDecoder(Buffer buffer, AuthenticatedEncryption encryption, QByteArray nonce);

    std::optional<QFuture<QByteArray>> decode() override;
    void feed(const QByteArray& bytes) override;
    char* space(int n) override;
    void received(int n) override;
    int buffered() const override { return _buffer.size(); }
    void limitStorage(int bytes) override;

    const QByteArray& nonce() const { return _nonce; }

private:
    Buffer _buffer;
    AuthenticatedEncryption _encryption;
    QByteArray _nonce;
};

} // namespace Stream
