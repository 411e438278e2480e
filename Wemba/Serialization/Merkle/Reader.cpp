/*
 * Gives read access to values stored as trees by pairing the shared store reader with a root key.
 * Reading goes through a KeyStream, which holds the shared pointer, while the iterator gets only a
 * plain reference.
 */
#include "Wemba/Serialization/Merkle/Reader.h"

#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/KeyStream.h"

namespace Merkle {

Reader::Reader(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader) : _reader(std::move(reader))
{
}

bool Reader::has(const QByteArray& rootKey) const
{
    return _reader->has(rootKey);
}

bool Reader::contains(const QByteArray& rootKey) const
{
    return _reader->contains(rootKey);
}

// Loads the whole value into memory; for large objects open() allows reading in parts.
QByteArray Reader::get(const QByteArray& rootKey) const
{
    return KeyStream(_reader, rootKey).readAll();
}

std::unique_ptr<KeyStream> Reader::open() const
{
    return std::make_unique<KeyStream>(_reader);
}

std::unique_ptr<KeyStream> Reader::open(const QByteArray& rootKey) const
{
    return std::make_unique<KeyStream>(_reader, rootKey);
}

MerkleTreeIterator Reader::iterator(const QByteArray& rootKey) const
{
    return MerkleTreeIterator(*_reader, rootKey);
}

} // namespace Merkle
