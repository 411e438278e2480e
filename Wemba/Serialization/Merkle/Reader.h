#pragma once

#include "Wemba/Serialization/MerkleTreeIterator.h"

#include <QByteArray>

#include <memory>

class KeyStream;

namespace EncryptedContentAddressed {
class ReaderInterface;
}

namespace Merkle {

// Reads merkle objects: values stored as merkle trees and named by their
// root keys. Copies share one encrypted store reader.
class Reader {
public:
    explicit Reader(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader);

    // Whether the root chunk is stored; the chunks below it are not looked at.
    bool has(const QByteArray& rootKey) const;
    // The same, but a lookup that failed throws its failure instead of
    // answering false.
    bool contains(const QByteArray& rootKey) const;
    // The whole value; the key stream's and tree reader's failures pass
    // through (an empty key: "Can not create KeyStream with empty root key").
    QByteArray get(const QByteArray& rootKey) const;
    // An empty read-only stream.
    std::unique_ptr<KeyStream> open() const;
    // A read-only stream over the object.
    std::unique_ptr<KeyStream> open(const QByteArray& rootKey) const;
    // The tree's keys; this reader (or another owner of its store reader)
    // must outlive the iterator.
    MerkleTreeIterator iterator(const QByteArray& rootKey) const;

private:
    std::shared_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
};

} // namespace Merkle
