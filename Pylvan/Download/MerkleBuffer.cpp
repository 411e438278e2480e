#include "Pylvan/Download/MerkleBuffer.h"

MerkleBuffer::MerkleBuffer(EncryptedContentAddressed::Store store) : _store(std::move(store)) {}

MerkleBuffer::Store::Store(std::shared_ptr<MerkleBuffer> buffer) : _buffer(std::move(buffer)) {}

std::unique_ptr<EncryptedContentAddressed::ReaderInterface> MerkleBuffer::Store::reader() const
{
    return _buffer->store().reader();
}

std::unique_ptr<EncryptedContentAddressed::WriterInterface> MerkleBuffer::Store::writer()
{
    return _buffer->store().writer();
}

EncryptedContentAddressed::Encoder MerkleBuffer::Store::encoder() const
{
    return _buffer->store().encoder();
}

bool MerkleBuffer::Store::has(const QByteArray& key) const
{
    return _buffer->store().has(key);
}

QByteArray MerkleBuffer::Store::get(const QByteArray& key) const
{
    return _buffer->store().get(key);
}

long long MerkleBuffer::Store::keyCount() const
{
    return _buffer->store().keyCount();
}

QByteArray MerkleBuffer::Store::put(const QByteArray& value, bool overwrite)
{
    return _buffer->store().put(value, overwrite);
}
