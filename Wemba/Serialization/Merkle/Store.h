#pragma once

#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Writer.h"

namespace EncryptedContentAddressed {
class StoreInterface;
}

namespace Merkle {

// Merkle objects in an encrypted store, which must outlive this handle. Every
// call makes its own store reader or writer.
class Store {
public:
    explicit Store(EncryptedContentAddressed::StoreInterface& store);

    Merkle::Reader reader() const;
    operator Merkle::Reader() const { return reader(); }
    Merkle::Writer writer();
    QByteArray get(const QByteArray& rootKey) const;
    QByteArray put(const QByteArray& value, const StreamChunker& chunker);

private:
    EncryptedContentAddressed::StoreInterface& _store;
};

} // namespace Merkle
