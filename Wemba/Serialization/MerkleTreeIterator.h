#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"

#include <QByteArray>
#include <QList>

namespace EncryptedContentAddressed {
class ReaderInterface;
}

// Lists the chunk keys of one stored merkle tree, fetching only meta chunks:
// depth first, a meta chunk's key before those below it, the distinct
// children of one meta chunk in ascending byte order. A chunk referenced from
// two meta chunks comes out under each. Resumable across calls, never
// rewound. Belongs to one thread at a time; failures throw RuntimeException,
// after which the iterator is abandoned.
class MerkleTreeIterator {
public:
    // Computes the tree's depth, which reads one chunk per level; the
    // refusals of MerkleTree::merkleTreeDepth propagate. The reader must
    // outlive the iterator.
    MerkleTreeIterator(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& rootKey);

    // At most maxCount further 64-byte keys; empty once the tree is
    // exhausted. Throws "Maximum key count should be > 0" for 0 (the iterator
    // is left as it was), "Merkle tree iterator: Chunk missing" for a missing
    // meta chunk and the refusals of MerkleTree::extractMetadata.
    List<QByteArray> nextEcasKeys(unsigned int maxCount);
    // The same keys cut to their first 32 bytes, the storage keys.
    List<QByteArray> nextKeys(unsigned int maxCount);
    // Every remaining storage key, in batches of 64.
    void addKeys(Set<QByteArray>& keys);
    Set<QByteArray> allKeys();
    Set<QByteArray> allEcasKeys();

    // The references of all content chunks in content order (a reference
    // repeated in a meta chunk comes out each time). For a fresh iterator:
    // it takes the root key, so no keys come out afterwards. Throws
    // "Merkle tree iterator: no key is pending" when none is left, "Could not
    // get chunk", "Chunk should start with merkle tree identifier", "ByteIndex
    // is invalid." and "Thread is interrupted" when the current thread was
    // asked to stop.
    QList<MerkleTree::ChunkMetadata> levelOneMetaDataChunks();

    int depth() const { return _depth; }

private:
    QList<MerkleTree::ChunkMetadata> visit(const QByteArray& key, int level) const;

    const EncryptedContentAddressed::ReaderInterface& _reader;
    QByteArray _rootKey;
    int _depth;
    // The keys still to visit per tree level, the root's first; the last
    // list is the level being worked on.
    QList<List<QByteArray>> _levels;
};
