#pragma once

#include <QByteArray>

#include <memory>

class KeyStream;
class StreamChunker;

namespace EncryptedContentAddressed {
class WriterInterface;
}

namespace Merkle {

// Stores merkle objects. Copies share one encrypted store writer, and with it
// the store's single key-value writer, for as long as they and their streams
// live.
class Writer {
public:
    explicit Writer(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer);

    // A new empty writable stream.
    std::unique_ptr<KeyStream> open(const StreamChunker& chunker) const;
    // A writable stream starting with the object's content.
    std::unique_ptr<KeyStream> open(const QByteArray& rootKey, const StreamChunker& chunker) const;
    // Stores the value; its root key, or an empty key when it was not written
    // whole.
    QByteArray put(const QByteArray& value, const StreamChunker& chunker) const;

private:
    std::shared_ptr<EncryptedContentAddressed::WriterInterface> _writer;
};

} // namespace Merkle
