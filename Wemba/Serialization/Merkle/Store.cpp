/*
 * Combines a reader and a writer into one handle, with get() and put() each working through a
 * temporary one that is gone when the call returns.
 */
#include "Wemba/Serialization/Merkle/Store.h"

#include "Wemba/Serialization/EncryptedContentAddressed/StoreInterface.h"

namespace Merkle {

Store::Store(EncryptedContentAddressed::StoreInterface& store) : _store(store)
{
}

// The shared pointer takes ownership of the new store reader, which then lives as long as the last
// copy or stream using it.
Merkle::Reader Store::reader() const
{
    return Merkle::Reader(std::shared_ptr<EncryptedContentAddressed::ReaderInterface>(_store.reader()));
}

Merkle::Writer Store::writer()
{
    return Merkle::Writer(std::shared_ptr<EncryptedContentAddressed::WriterInterface>(_store.writer()));
}

QByteArray Store::get(const QByteArray& rootKey) const
{
    return reader().get(rootKey);
}

QByteArray Store::put(const QByteArray& value, const StreamChunker& chunker)
{
    return writer().put(value, chunker);
}

} // namespace Merkle
