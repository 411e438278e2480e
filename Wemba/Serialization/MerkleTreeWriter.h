#pragma once

#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <memory>

namespace EncryptedContentAddressed {
class WriterInterface;
}

// Builds the meta chunks of a merkle tree over chunk references appended in
// stream order and yields its root key. One object is one level of the tree;
// the caller holds level 0 (references to content chunks), and each level
// owns the one above it, made at its first flush. A level's pending
// references are cut into meta chunks where a rolling-hash chunker, run over
// their serialized bytes, finds a boundary, so equal runs of references give
// equal meta chunks. Meta chunks are stored as soon as they are cut.
//
// Failures throw RuntimeException. A failure while a meta chunk is stored or
// handed up loses the references cut off for it: the writer is then failed
// and every later call throws "Merkle tree writer failed: the tree is
// incomplete.", so that no root key names an incomplete tree.
//
// Used from one thread at a time; read() must not run while another thread
// appends.
class MerkleTreeWriter {
public:
    // The ECAS writer stores every level's meta chunks and must outlive this
    // object.
    explicit MerkleTreeWriter(EncryptedContentAddressed::WriterInterface& writer);
    ~MerkleTreeWriter();
    MerkleTreeWriter(const MerkleTreeWriter&) = delete;
    MerkleTreeWriter& operator=(const MerkleTreeWriter&) = delete;

    // Appends one reference; chunkSize keeps its low 32 bits. Throws "Can not
    // append chunk with empty key", "Can not append empty chunk" (content
    // size 0) or "Chunk hash is not the correct length (64 bytes).".
    bool appendChunk(const QByteArray& hash, unsigned long long contentSize, unsigned long long chunkSize);
    // The same as count calls of appendChunk, storing each distinct meta
    // chunk of the run once.
    bool appendCloneChunks(const QByteArray& hash, unsigned long long contentSize, unsigned long long chunkSize,
                           unsigned long long count);
    // Appends a built reference, flushing a meta chunk when the pending
    // references reach the chunker's maximum.
    bool appendChunkMetadata(const MerkleTree::ChunkMetadata& reference);
    // The number of pending references that form the next meta chunk.
    int numChunksToFlush() const;
    // Stores the first count pending references as one meta chunk, appends its
    // reference one level up and returns its key.
    QByteArray flushMetadataChunks(int count);
    // Flushes every level and sets the root key. Throws "Top-level
    // chunkmetadata size is not one: 0" when nothing was appended.
    void finalize();
    // The root key after finalize; throws "Top level hash is empty." before.
    QByteArray topLevelHash() const;
    // The content bytes under the first count pending references of this level.
    unsigned long long totalContentSize(int count) const;
    // The content bytes appended so far, over all levels.
    unsigned long long contentSize() const;
    // Copies up to length bytes of the appended stream from the offset into
    // data, before or after finalize; returns the count. A short read is
    // logged, not thrown.
    unsigned long long read(char* data, unsigned long long length, unsigned long long offset) const;

    // The chunker that cuts meta chunks: 54 to 431 references each.
    static const StreamChunker& metadataChunker();

private:
    void checkInvariant() const;
    void checkNotFailed() const;
    bool failed() const;
    void checkReference(const QByteArray& hash, unsigned long long contentSize) const;
    // Appends without the flush check.
    void appendPending(const MerkleTree::ChunkMetadata& reference);
    // Flushes every pending reference as one meta chunk and empties the level.
    void flushAll();

    EncryptedContentAddressed::WriterInterface& _writer;
    QByteArray _topLevelHash;
    std::unique_ptr<MerkleTreeWriter> _parent;
    QList<MerkleTree::ChunkMetadata> _chunkMetadataList;
    QByteArray _chunkMetadataByteArray;
    // The sum of contentSize over _chunkMetadataList.
    unsigned long long _pendingContentSize = 0;
    bool _failed = false;
};
