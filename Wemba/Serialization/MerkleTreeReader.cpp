/*
 * Serves byte ranges of a stream by descending a tree of ChunkMap nodes that grows as reads reach
 * new meta chunks. Each node picks the child holding the offset, passes on the offset relative to
 * that child, and a content chunk at the bottom copies its bytes out. Fetches go through
 * ReaderBuffer, which keeps the last chunk. The array form of retrieve clips the range with size
 * and then calls the pointer form, so _sizeMutex and _mutex are taken one after the other, never
 * nested.
 */
#include "Wemba/Serialization/MerkleTreeReader.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

[[noreturn]] void fail(const QString& message)
{
    throw RuntimeException(message, {}, HERE);
}

} // namespace

MerkleTreeReader::ReaderBuffer::ReaderBuffer(const EncryptedContentAddressed::ReaderInterface& reader)
    : _reader(reader)
{
}

bool MerkleTreeReader::ReaderBuffer::has(const QByteArray& key) const
{
    return _reader.has(key);
}

QByteArray MerkleTreeReader::ReaderBuffer::get(const QByteArray& key) const
{
    // Held across the fetch, so the key and value change together and concurrent callers wait for
    // one another.
    std::lock_guard<std::mutex> lock(_mutex);
    // While nothing is remembered both fields are empty, so an empty key gets an empty value
    // without reaching the reader.
    if (key == _lastKey)
        return _lastValue;
    QByteArray value = _reader.get(key);
    _lastValue = value;
    // Forgetting the key makes the next request ask the reader again, so a chunk stored in the
    // meantime is found.
    if (value.isEmpty())
        _lastKey.clear();
    else
        _lastKey = key;
    return value;
}

long long MerkleTreeReader::ReaderBuffer::keyCount() const
{
    return _reader.keyCount();
}

MerkleTreeReader::ChunkMap::ChunkMap(QByteArray key, uint32_t expectedPayloadSize)
    : _key(std::move(key)), _expectedPayloadSize(expectedPayloadSize)
{
}

uint64_t MerkleTreeReader::ChunkMap::read(char* out, uint64_t offset, uint64_t length,
                                          const EncryptedContentAddressed::ReaderInterface& reader) const
{
    return readAt(out, offset, length, reader, 1);
}

void MerkleTreeReader::ChunkMap::expand(const QByteArray& chunk) const
{
    const QList<MerkleTree::ChunkMetadata> references = MerkleTree::extractMetadata(chunk);
    if (references.isEmpty())
        fail(QStringLiteral("Extracted chunks list is empty."));
    // Built aside and swapped in at the end, because readAt takes a non-empty _children as the
    // complete list; after an exception the next read simply expands again.
    Children children;
    uint64_t start = 0;
    for (const MerkleTree::ChunkMetadata& reference : references) {
        // A reference over no bytes would share its start with the next one
        // and hide it; writers never make one.
        if (reference.contentSize == 0)
            fail(QStringLiteral("Merkle tree reference covers no content."));
        if (reference.contentSize > std::numeric_limits<uint64_t>::max() - start)
            fail(QStringLiteral("Merkle tree content size overflows."));
        // Content sizes of 100, 50 and 30 are entered under the starts 0, 100 and 150. The two
        // checks above keep the starts strictly ascending, so emplace never meets an existing key.
        children.emplace(start, std::make_pair(reference.contentSize,
                                               std::make_unique<ChunkMap>(reference.hash, reference.chunkSize)));
        start += reference.contentSize;
    }
    _children.swap(children);
}

uint64_t MerkleTreeReader::ChunkMap::readAt(char* out, uint64_t offset, uint64_t length,
                                            const EncryptedContentAddressed::ReaderInterface& reader,
                                            int depth) const
{
    // Returns before any fetch, so a zero-length read succeeds even when the chunk is missing.
    if (length == 0)
        return 0;
    if (depth > MerkleTree::maximumDepth)
        fail(QStringLiteral("Merkle tree is deeper than the maximum depth"));
    // No children means either a meta chunk not yet read or a content chunk. The latter never gets
    // any, so it is requested again on each read.
    if (_children.empty()) {
        const QByteArray chunk = reader.get(_key);
        const int identifierSize = MerkleTree::merkleTreeIdentifier().size();
        // The expected size leaves out the identifier: 1000 requires a chunk of 1016 bytes. A
        // missing chunk with a non-zero expected size fails here as a wrong size, before the test
        // for an empty one.
        if (_expectedPayloadSize != 0 && uint64_t(chunk.size()) != uint64_t(_expectedPayloadSize) + identifierSize)
            fail(QStringLiteral("Wrong chunk size"));
        if (chunk.isEmpty())
            fail(QStringLiteral("Chunk missing"));
        if (chunk.startsWith(MerkleTree::contentIdentifier())) {
            const uint64_t contentLength = uint64_t(chunk.size() - identifierSize);
            // Keeps the unsigned subtraction below from wrapping. With 100 content bytes, offset
            // 90 and length 20 copy 10.
            if (offset >= contentLength)
                return 0;
            const uint64_t n = std::min(length, contentLength - offset);
            std::memcpy(out, chunk.constData() + identifierSize + offset, size_t(n));
            return n;
        }
        if (!chunk.startsWith(MerkleTree::merkleTreeIdentifier()))
            fail(QStringLiteral("Chunk doesn't start with MerkleTreeIdentifier."));
        expand(chunk);
    }

    // The child that holds the offset: children are contiguous from 0.
    auto child = _children.upper_bound(offset);
    if (child == _children.begin())
        return 0;
    // upper_bound gave the first child starting after the offset, so the one before it holds the
    // offset: with starts 0, 100 and 150, offset 120 finds 150 and steps back to 100.
    --child;
    uint64_t total = 0;
    for (; child != _children.end(); ++child) {
        const uint64_t start = child->first;
        const uint64_t covered = child->second.first;
        if (offset < start)
            break;
        // Reached only when the offset lies at or beyond the end of the last child; the loop then
        // ends with a total of 0.
        if (offset - start >= covered)
            continue;
        // With child sizes 100, 50 and 30, a read of 60 from offset 120 asks the second child for
        // min(60, 50 - 20) = 30 bytes at its offset 20, then the third for the remaining 30 at its
        // offset 0.
        const uint64_t wanted = std::min(length, covered - (offset - start));
        const uint64_t got = child->second.second->readAt(out, offset - start, wanted, reader, depth + 1);
        total += got;
        // A child that delivers less than its reference promised ends the read, since going on
        // would place the next child's bytes directly after the gap.
        if (got == length || got < wanted)
            return total;
        out += got;
        offset += got;
        length -= got;
    }
    return total;
}

MerkleTreeReader::MerkleTreeReader(const EncryptedContentAddressed::ReaderInterface& reader,
                                   const QByteArray& rootKey)
    : _buffer(reader), _rootKey(rootKey), _root(rootKey, 0)
{
}

uint64_t MerkleTreeReader::size() const
{
    // A separate flag marks the size as known because 0 is a valid size. It is set after
    // merkleSize returns, so a call that threw is tried again.
    std::lock_guard<std::mutex> lock(_sizeMutex);
    if (!_sizeKnown) {
        _size = MerkleTree::merkleSize(_buffer, _rootKey);
        _sizeKnown = true;
    }
    return _size;
}

uint64_t MerkleTreeReader::retrieve(char* out, uint64_t offset, uint64_t length) const
{
    // Reads change the tree although they are const: expand fills _children, and ChunkMap has no
    // lock of its own.
    std::lock_guard<std::mutex> lock(_mutex);
    return _root.read(out, offset, length, _buffer);
}

QByteArray MerkleTreeReader::retrieve(uint64_t offset, uint64_t length) const
{
    if (length == 0)
        fail(QStringLiteral("MerkleTreeReader could not perform zero-length read()"));
    const uint64_t total = size();
    if (offset >= total)
        return QByteArray();
    // Clipping against what is left avoids computing offset + length, which could overflow: for a
    // stream of 180 bytes, offset 150 and length 100 give 30.
    const uint64_t readSize = std::min(length, total - offset);
    // Must precede the cast to int below, which could not hold a larger value.
    if (readSize > MerkleTree::maximumByteArraySize)
        fail(QStringLiteral("MerkleTreeReader can not read more than %1 bytes at once.")
                 .arg(MerkleTree::maximumByteArraySize));
    // The array starts out unfilled, so after a short read the truncation below is what keeps
    // bytes never written out of the result.
    QByteArray bytes(int(readSize), Qt::Uninitialized);
    const uint64_t retrieved = retrieve(bytes.data(), offset, readSize);
    if (retrieved != readSize) {
        LOG_ERROR("Read incorrect number of bytes out of stream.", retrieved, readSize);
        bytes.truncate(int(retrieved));
    }
    return bytes;
}
