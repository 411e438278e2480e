/*
 * Builds an encrypted content-addressed store in memory and fills it with hand-made Merkle tree
 * chunks. The free functions make repeatable bytes and plain chunks. MerkleTreeStore passes such
 * chunks through its encrypted store and the content-addressed store below it down to a
 * GatedStore, and returns references that can be nested into further meta chunks, so a tree is
 * built from its leaves upwards. CountingReader and RecordingWriter wrap the encrypted store's
 * reader and writer interfaces to observe the traffic at that level.
 */
#pragma once

#include "Wemba/Serialization/Support/GatedStore.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace TestSupport {

// Deterministic pseudo-random bytes.
inline QByteArray patternBytes(int size, quint32 seed)
{
    // Leaving the bytes unset is fine because the loop writes each one; size 0 gives an empty
    // array.
    QByteArray bytes(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every platform.
    // Seed 0 starts at state 1; the first step gives 0x41C67EA6, whose top byte is 0x41, the
    // letter A.
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after very few
        // steps.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

inline QByteArray contentChunk(const QByteArray& content)
{
    return MerkleTree::contentIdentifier() + content;
}

inline QByteArray metaChunk(const QList<MerkleTree::ChunkMetadata>& references)
{
    // The references follow the identifier back to back in list order, with no count or separator.
    // An empty list gives the identifier alone.
    QByteArray chunk = MerkleTree::merkleTreeIdentifier();
    for (const MerkleTree::ChunkMetadata& reference : references)
        chunk += reference.toByteArray();
    return chunk;
}

// Counts the gets that reach the reader it wraps, per key.
class CountingReader : public EncryptedContentAddressed::ReaderInterface {
public:
    // The reader is held by reference and not owned, so it must outlive this wrapper.
    explicit CountingReader(const EncryptedContentAddressed::ReaderInterface& reader) : _reader(reader) {}

    bool has(const QByteArray& key) const override { return _reader.has(key); }
    QByteArray get(const QByteArray& key) const override
    {
        // The lock stays held during the wrapped get, so gets through one wrapper run one after
        // another. Counting comes first, so a get that throws is counted too.
        std::lock_guard<std::mutex> lock(_mutex);
        ++_gets[key];
        ++_total;
        return _reader.get(key);
    }
    long long keyCount() const override { return _reader.keyCount(); }

    int gets(const QByteArray& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A key that was never asked for gives 0 and is not inserted.
        return _gets.value(key);
    }
    int total() const { return _total; }

private:
    const EncryptedContentAddressed::ReaderInterface& _reader;
    mutable std::mutex _mutex;
    mutable QHash<QByteArray, int> _gets;
    mutable int _total = 0;
};

// Forwards to a real writer and records every synchronous put: the value
// and the key it got. Values that refuse() picks are not stored and get an
// empty key, as from a store that failed the put.
class RecordingWriter : public EncryptedContentAddressed::WriterInterface {
public:
    explicit RecordingWriter(std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer)
        : _writer(std::move(writer))
    {
    }

    QByteArray put(const QByteArray& value, bool overwrite) override
    {
        // An unset refuse lets every value through. A refused value does not reach the real
        // writer, yet both lists grow, so values[i] and keys[i] belong to the same put.
        const QByteArray key = refuse && refuse(value) ? QByteArray() : _writer->put(value, overwrite);
        values.append(value);
        keys.append(key);
        return key;
    }
    QFuture<QByteArray> asyncPut(const QByteArray& value, bool overwrite) override
    {
        // Neither refuse nor the two lists apply to asynchronous puts.
        return _writer->asyncPut(value, overwrite);
    }
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override { return _writer->reader(); }
    bool commit() override { return _writer->commit(); }
    bool has(const QByteArray& key) const override { return _writer->has(key); }
    QByteArray get(const QByteArray& key) const override { return _writer->get(key); }

    QList<QByteArray> values;
    QList<QByteArray> keys;
    std::function<bool(const QByteArray&)> refuse;

private:
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> _writer;
};

// An encrypted content-addressed store in memory, with helpers that store
// hand-made chunks.
class MerkleTreeStore {
public:
    // The comma expression runs Cryptography::init() before any member is built, so it precedes
    // the encryption object. The unique_ptr handed to _cas takes over the GatedStore, and _backing
    // stays a plain pointer to it.
    MerkleTreeStore()
        : _backing((Cryptography::init(), new GatedStore)),
          _cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(_backing)),
          _store(_cas, ConvergentEncryption(ByteArray(QByteArray(32, 'k'))))
    {
    }

    EncryptedContentAddressed::Store& store() { return _store; }
    GatedStore& backing() { return *_backing; }
    const EncryptedContentAddressed::ReaderInterface& reader()
    {
        // The reader is made at the first call and reused, so the returned reference stays valid
        // as long as this object.
        if (!_reader)
            _reader = _store.reader();
        return *_reader;
    }

    QByteArray put(const QByteArray& chunk) { return _store.put(chunk, false); }
    // A stored content chunk and its reference.
    MerkleTree::ChunkMetadata content(const QByteArray& bytes)
    {
        // Both sizes leave out the identifier: three bytes of content give 3 and 3, although the
        // stored chunk is longer.
        return MerkleTree::ChunkMetadata(uint64_t(bytes.size()), uint32_t(bytes.size()), put(contentChunk(bytes)));
    }
    // A stored meta chunk over the references and its reference.
    MerkleTree::ChunkMetadata meta(const QList<MerkleTree::ChunkMetadata>& references)
    {
        // The first size is the content below this node, the second the length of its own
        // reference list. References covering 3 and 5 bytes give 8 and twice chunkMetadataSize().
        uint64_t covered = 0;
        for (const MerkleTree::ChunkMetadata& reference : references)
            covered += reference.contentSize;
        return MerkleTree::ChunkMetadata(covered, uint32_t(references.size()) * MerkleTree::chunkMetadataSize(),
                                         put(metaChunk(references)));
    }

private:
    // Declared before _cas because members are initialised in declaration order and _cas is built
    // from this pointer.
    GatedStore* _backing;
    ContentAddressed::Store _cas;
    EncryptedContentAddressed::Store _store;
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
};

} // namespace TestSupport
