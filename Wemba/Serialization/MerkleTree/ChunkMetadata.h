#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace MerkleTree {

// The 76-byte reference to one chunk of a merkle tree, as meta chunks store it:
//   contentSize  8 bytes, big-endian: stream bytes under the chunk
//   chunkSize    4 bytes, big-endian: the chunk's stored length without its
//                16-byte identifier
//   hash        64 bytes: the chunk's key in the encrypted store
class ChunkMetadata {
public:
    // Throws "Chunk hash is not the correct length (64 bytes)." for a hash of
    // another length.
    ChunkMetadata(uint64_t contentSize, uint32_t chunkSize, QByteArray hash);
    // Parses one record. Fewer than 12 bytes throw "QByteArray is too small
    // for this type of integer"; any length but 76 throws "Chunk hash is not
    // the correct length (64 bytes).".
    explicit ChunkMetadata(const QByteArray& record);

    // The 76-byte record; throws "Chunk hash may not be empty." for an empty
    // hash.
    QByteArray toByteArray() const;
    // The same record appended to bytes.
    void appendTo(QByteArray& bytes) const;

    bool operator==(const ChunkMetadata& other) const
    {
        return contentSize == other.contentSize && chunkSize == other.chunkSize && hash == other.hash;
    }
    bool operator!=(const ChunkMetadata& other) const { return !(*this == other); }

    uint64_t contentSize;
    uint32_t chunkSize;
    QByteArray hash;
};

} // namespace MerkleTree
