#pragma once

#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Networking/Stream/Buffer.h"
#include "Wemba/Networking/Stream/Decoder.h"

namespace Stream {

// Reads the frames of LegacyEncoder. The length is decrypted on its own
// (without a tag check) to find the end of the frame; the whole frame is then
// opened and checked on the global thread pool.
class LegacyDecoder : public Decoder {
public:
    // The bytes received so far, the key and the counter of the first frame.
    LegacyDecoder(Buffer buffer, SymmetricKey key, quint64 counter);

    std::optional<QFuture<QByteArray>> decode() override;
    void feed(const QByteArray& bytes) override;
    char* space(int n) override;
    void received(int n) override;
    int buffered() const override { return _buffer.size(); }
    void limitStorage(int bytes) override;

    quint64 counter() const { return _counter; }

private:
    Buffer _buffer;
    SymmetricKey _key;
    quint64 _counter;
};

} // namespace Stream
