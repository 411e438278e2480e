#pragma once

#include "Wemba/Serialization/MerkleTree/Chunks.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Serialization/WriteCache.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

class MerkleTreeWriter;

namespace EncryptedContentAddressed {
class WriterInterface;
}

// The engine of a writable stream: cuts appended bytes into content chunks,
// stores each through the encrypted store and builds the merkle tree over
// them. It reads back any range while open, lengthens with zeros written only
// when needed, shortens by adopting the old chunks below the new end, and
// collects overwrites in a write cache that a rebuild applies, re-storing only
// the content between an edit and the point where the new chunk boundaries
// meet the old ones again.
//
// The stream's content: the chunks handed to the tree writer, then the uncut
// part of the buffer, then zeros up to a lengthening truncation, with the
// write cache's bytes over all of it.
//
// Not thread-safe. Failures throw RuntimeException; nothing is rolled back.
class ContentLevelChunker {
public:
    // The prefix of a stream and, when it came from a finished tree, that
    // tree's content chunks keyed by their start offsets.
    struct SplitChunker {
        std::unique_ptr<ContentLevelChunker> chunker;
        MerkleTree::Chunks chunks;
    };

    // Overwrites held before the tree is rebuilt.
    static constexpr uint64_t writeCacheCapacity = 1024000;
    // Lengths and offsets beyond this are refused.
    static constexpr unsigned long long maximumLength = 1000000000000000ULL;
    // Content enters the buffer in pieces of at most this many bytes.
    static constexpr unsigned long long contentPiece = 262144;
    // Zeros and copied ranges move in pieces of at most this many bytes.
    static constexpr unsigned long long copyPiece = 1048576;

    // The store must outlive the chunker.
    ContentLevelChunker(EncryptedContentAddressed::WriterInterface& ecas, const StreamChunker& chunker);
    ~ContentLevelChunker();
    ContentLevelChunker(const ContentLevelChunker&) = delete;
    ContentLevelChunker& operator=(const ContentLevelChunker&) = delete;
    // Takes over everything but the store.
    ContentLevelChunker& operator=(ContentLevelChunker&& other);

    // Appends; returns the length, or 0 (logged) when the store refused a
    // chunk, after which the stream is incomplete. Throws "Could not add
    // content with zero length" and "Could not add content of this length: "
    // beyond 10^15.
    unsigned long long addContent(const char* data, unsigned long long length);
    // Adopts a stored content chunk by its key and content length; only while
    // the buffer is empty ("May not add chunks when content buffer is
    // non-empty").
    void appendChunk(const QByteArray& key, unsigned long long length);
    // Overwrites bytes strictly inside the stream; the tree is rebuilt when
    // the write cache is full, or at finalize. Returns the length.
    unsigned long long insertContent(unsigned long long offset, const char* data, unsigned long long length);
    // Sets the length: lengthening is virtual until content is added or the
    // stream finished; shortening adopts the old chunks below the new end.
    void truncate(unsigned long long length);
    // Applies pending overwrites, stores everything and sets the root key.
    void finalize();

    // Copies up to length bytes from the offset; returns the count (0 at or
    // past the end). Throws "Read length should not be zero.", "Read length
    // is too large: " and "Offset is too large: " beyond 10^15.
    unsigned long long read(char* buffer, unsigned long long length, unsigned long long offset) const;
    unsigned long long size() const;
    // The root key; empty while unfinished.
    QByteArray topLevelHash() const { return _topLevelHash; }
    // The stream offset at which the next chunk starts.
    unsigned long long streamOffset() const;
    unsigned long long chunkBoundary() const { return streamOffset(); }
    unsigned long long maximalChunkSize() const;
    // Whether a maximal chunk's worth of uncut bytes is buffered.
    bool hasChunk() const;
    // The uncut part of the buffer.
    QByteArray contentBuffer() const;
    void clearBuffer();

    // A new chunker holding the first length bytes (overwrites and zeros
    // included) as content.
    std::unique_ptr<ContentLevelChunker> copy(unsigned long long length) const;
    // The prefix of offset bytes: by adopting the old chunks when a tree is
    // being written, else by copying.
    SplitChunker copyUntil(unsigned long long offset) const;
    // The prefix of a finished stream, sharing its chunks. Throws "top level
    // hash is empty !!!" when unfinished.
    SplitChunker copyTree(unsigned long long offset) const;
    // Appends this stream's content (without overwrites) from fromOffset to
    // toOffset to the target, adopting the old chunks from the point where
    // the target's boundaries meet them.
    void copyRange(MerkleTree::Chunks& chunks, ContentLevelChunker& target, unsigned long long fromOffset,
                   unsigned long long toOffset) const;

private:
    QByteArray takeChunk();
    QByteArray takeEndingChunk();
    // Stores a cut chunk and hands it to the tree writer; false when the
    // store refused it.
    bool storeChunk(const QByteArray& chunk);
    unsigned long long internalAddContent(const char* data, unsigned long long length);
    unsigned long long internalSize() const;
    unsigned long long internalRead(char* buffer, unsigned long long length, unsigned long long offset) const;
    // Copies the write cache's bytes over a range just read.
    void overlay(char* buffer, unsigned long long count, unsigned long long offset) const;
    void materializeTruncation();
    void internalFinalize();
    void remerkle();
    unsigned long long uncutSize() const { return uint64_t(_contentBuffer.size()) - _contentBufferOffset; }

    WriteCache _writeCache;
    EncryptedContentAddressed::WriterInterface& _ecas;
    QByteArray _topLevelHash;
    QByteArray _contentBuffer;
    unsigned long long _contentBufferOffset = 0;
    unsigned long long _chunkedSize = 0;
    StreamChunker _streamChunker;
    std::unique_ptr<MerkleTreeWriter> _merkleTreeWriter;
    unsigned long long _truncatedSize = 0;
};
