/*
 * Turns values into stored trees by writing them through a KeyStream that shares the store writer;
 * open() leaves the stream to the caller, while put() runs one from start to root key.
 */
#include "Wemba/Serialization/Merkle/Writer.h"

#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"
#include "Wemba/Serialization/KeyStream.h"

namespace Merkle {

Writer::Writer(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer) : _writer(std::move(writer))
{
}

std::unique_ptr<KeyStream> Writer::open(const StreamChunker& chunker) const
{
    return std::make_unique<KeyStream>(_writer, chunker);
}

std::unique_ptr<KeyStream> Writer::open(const QByteArray& rootKey, const StreamChunker& chunker) const
{
    return std::make_unique<KeyStream>(_writer, rootKey, chunker);
}

QByteArray Writer::put(const QByteArray& value, const StreamChunker& chunker) const
{
    KeyStream stream(_writer, chunker);
    // The root key is requested only after a full write, so the key of a truncated value is never
    // returned.
    if (stream.write(value, 0) != quint64(value.size()))
        return QByteArray();
    return stream.getRootKey();
}

} // namespace Merkle
