#pragma once

#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// Random access to the content bytes of one stored merkle tree: reads fetch
// only the chunks their range touches. Meta chunks are decoded once and kept
// as long as the reader lives; content chunks are not kept beyond the last one
// fetched. Failures throw RuntimeException; after one the reader stays usable.
class MerkleTreeReader {
public:
    // Remembers the last chunk fetched, so that consecutive reads of one
    // content chunk fetch it once. An empty value is never remembered.
    class ReaderBuffer : public EncryptedContentAddressed::ReaderInterface {
    public:
        // The reader must outlive the buffer.
        explicit ReaderBuffer(const EncryptedContentAddressed::ReaderInterface& reader);

        bool has(const QByteArray& key) const override;
        QByteArray get(const QByteArray& key) const override;
        long long keyCount() const override;

    private:
        const EncryptedContentAddressed::ReaderInterface& _reader;
        mutable std::mutex _mutex;
        mutable QByteArray _lastKey;
        mutable QByteArray _lastValue;
    };

    // One chunk of the tree as far as reads have explored it: a meta chunk's
    // children are entered on its first read, keyed by the offset of their
    // first content byte within this chunk's subtree.
    class ChunkMap {
    public:
        // An expected payload size of 0 turns the length check off (the root).
        ChunkMap(QByteArray key, uint32_t expectedPayloadSize);

        // Copies up to length bytes of this subtree from the offset into out;
        // returns the count, which is smaller only at the end of the subtree or
        // when a chunk holds fewer bytes than its reference promises.
        uint64_t read(char* out, uint64_t offset, uint64_t length,
                      const EncryptedContentAddressed::ReaderInterface& reader) const;

        const QByteArray& key() const { return _key; }
        uint32_t expectedPayloadSize() const { return _expectedPayloadSize; }

    private:
        using Children = std::map<uint64_t, std::pair<uint64_t, std::unique_ptr<ChunkMap>>>;

        uint64_t readAt(char* out, uint64_t offset, uint64_t length,
                        const EncryptedContentAddressed::ReaderInterface& reader, int depth) const;
        // Enters the children of a meta chunk; a failure enters none.
        void expand(const QByteArray& chunk) const;

        QByteArray _key;
        uint32_t _expectedPayloadSize;
        mutable Children _children;
    };

    // The reader must outlive this object. Nothing is fetched yet.
    MerkleTreeReader(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& rootKey);

    // The stream's content bytes, computed from the root chunk on the first
    // call (0 when it is missing).
    uint64_t size() const;
    // Copies up to length bytes from the offset into out (room for length
    // bytes); returns the count. Throws "Chunk missing" for a missing root,
    // "Wrong chunk size" for a chunk whose length differs from its reference,
    // "Chunk doesn't start with MerkleTreeIdentifier." for a chunk of neither
    // kind, "Merkle tree reference covers no content." for a reference of size
    // 0, "Merkle tree content size overflows." and "Merkle tree is deeper than
    // the maximum depth".
    uint64_t retrieve(char* out, uint64_t offset, uint64_t length) const;
    // The same bytes as a new array, empty from the end of the stream on.
    // Throws "MerkleTreeReader could not perform zero-length read()" for
    // length 0, and "MerkleTreeReader can not read more than %1 bytes at once."
    // when the bytes would not fit one QByteArray. A short read is logged and
    // gives the shorter array.
    QByteArray retrieve(uint64_t offset, uint64_t length) const;

    const QByteArray& rootKey() const { return _rootKey; }

private:
    ReaderBuffer _buffer;
    QByteArray _rootKey;
    mutable std::mutex _sizeMutex;
    mutable uint64_t _size = 0;
    mutable bool _sizeKnown = false;
    mutable std::mutex _mutex;
    ChunkMap _root;
};
