#pragma once

#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"

#include <QByteArray>
#include <QList>

#include <map>

class ContentLevelChunker;

namespace EncryptedContentAddressed {
class ReaderInterface;
}

namespace MerkleTree {

// The content chunks of a stored stream keyed by the stream offset at which
// each one's bytes start. Used while a stream is rewritten, to take over old
// chunks; it only shrinks. Belongs to one thread at a time.
class Chunks {
public:
    explicit Chunks(std::map<long long, ChunkMetadata> chunks);

    // The references in content order, the first starting at startOffset. A
    // reference whose offset is already taken (it covers no bytes) is dropped.
    static Chunks makeChunks(const QList<ChunkMetadata>& references, long long startOffset);

    bool empty() const { return chunks.empty(); }
    // The lowest offset; throws "no chunks are present" when empty.
    long long startOffset() const;
    // Drops the leading entries that start below the offset, also one whose
    // bytes reach past it.
    void removeBefore(long long offset);
    // Whether the entries' content, in offset order, begins with the bytes
    // (always for no bytes). Reads chunks only until the bytes are covered;
    // a chunk that is missing or not a content chunk throws "Chunk does not
    // start with content identifier.".
    bool startsWith(const QByteArray& bytes, const EncryptedContentAddressed::ReaderInterface& reader) const;
    // Hands the old stream up to the offset to the chunker: drops its uncut
    // content, adopts every chunk that ends at or before the offset by key
    // (without reading it), and adds the content of the chunk in which the
    // offset falls up to the offset, leaving the map as it is; otherwise the
    // map ends empty. That chunk must be a stored content chunk holding the
    // bytes its reference promises ("Chunk does not start with content
    // identifier.", "Content chunk is shorter than its reference.").
    void moveTo(ContentLevelChunker& chunker, const EncryptedContentAddressed::ReaderInterface& reader,
                unsigned long long offset);

    std::map<long long, ChunkMetadata> chunks;
};

} // namespace MerkleTree
