/*
 * Cuts a growing list of chunk references into meta chunks, level by level, until a single key
 * remains. An append adds to one level's pending list, its serialized bytes and its content total;
 * when the bytes reach the chunker's maximum, the front part is stored and its reference appended
 * to the parent level, which may flush in turn. So the parents hold the earlier part of the stream
 * and the pending list its tail, an order that read relies on. finalize must run before
 * topLevelHash, and a failed store or hand-over sets _failed for good.
 */
#include "Wemba/Serialization/MerkleTreeWriter.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/MerkleTreeReader.h"
#include "Wemba/Util/Utilities.h"

namespace {

using u64 = unsigned long long;

[[noreturn]] void failWriting(const QString& message)
{
    throw RuntimeException(message, {}, HERE);
}

} // namespace

const StreamChunker& MerkleTreeWriter::metadataChunker()
{
    // Boundaries fall between whole references: 4096 and 32768 rounded up to
    // multiples of the record size.
    static const StreamChunker chunker(ceil(4096, MerkleTree::chunkMetadataSize()),
                                       ceil(32768, MerkleTree::chunkMetadataSize()),
                                       MerkleTree::chunkMetadataSize());
    return chunker;
}

MerkleTreeWriter::MerkleTreeWriter(EncryptedContentAddressed::WriterInterface& writer) : _writer(writer)
{
}

MerkleTreeWriter::~MerkleTreeWriter() = default;

// Looks up the chain, so a failure in a higher level also blocks the levels below it, even while
// their own _failed is false.
bool MerkleTreeWriter::failed() const
{
    return _failed || (_parent && _parent->failed());
}

void MerkleTreeWriter::checkNotFailed() const
{
    if (failed())
        failWriting(QStringLiteral("Merkle tree writer failed: the tree is incomplete."));
}

void MerkleTreeWriter::checkInvariant() const
{
    // INVARIANT_FAILED takes the condition that means breakage. List and bytes must describe the
    // same references, because sizes and keys come from the list while the bytes are what gets
    // stored.
    if (INVARIANT_FAILED(_chunkMetadataByteArray.size()
                         != _chunkMetadataList.size() * int(MerkleTree::chunkMetadataSize())))
        failWriting(QStringLiteral("chunkMetadataByteArray has invalid size"));
}

void MerkleTreeWriter::checkReference(const QByteArray& hash, unsigned long long contentSize) const
{
    checkNotFailed();
    checkInvariant();
    if (hash.isEmpty())
        failWriting(QStringLiteral("Can not append chunk with empty key"));
    if (contentSize == 0)
        failWriting(QStringLiteral("Can not append empty chunk"));
}

bool MerkleTreeWriter::appendChunk(const QByteArray& hash, unsigned long long contentSize,
                                   unsigned long long chunkSize)
{
    checkReference(hash, contentSize);
    appendChunkMetadata(MerkleTree::ChunkMetadata(contentSize, uint32_t(chunkSize), hash));
    checkInvariant();
    return true;
}

// List, bytes and content total change together here; totalContentSize returns the total without
// summing the list.
void MerkleTreeWriter::appendPending(const MerkleTree::ChunkMetadata& reference)
{
    reference.appendTo(_chunkMetadataByteArray);
    _chunkMetadataList.append(reference);
    _pendingContentSize += reference.contentSize;
}

bool MerkleTreeWriter::appendChunkMetadata(const MerkleTree::ChunkMetadata& reference)
{
    checkNotFailed();
    appendPending(reference);
    // One flush is enough: an append adds one record and a flush removes at least one, so the
    // level ends below the maximum again.
    if (uint64_t(_chunkMetadataByteArray.size()) >= metadataChunker().maximumChunkSize(0))
        flushMetadataChunks(numChunksToFlush());
    return true;
}

bool MerkleTreeWriter::appendCloneChunks(const QByteArray& hash, unsigned long long contentSize,
                                         unsigned long long chunkSize, unsigned long long count)
{
    checkReference(hash, contentSize);
    const MerkleTree::ChunkMetadata reference(contentSize, uint32_t(chunkSize), hash);
    const unsigned long long fullLevel = metadataChunker().maximumChunkSize(0) / MerkleTree::chunkMetadataSize();

    if (count >= fullLevel) {
        // Drain the earlier references: plain appends until none of them can
        // still be pending (the counter overestimates them).
        long long earlier = _chunkMetadataList.size();
        while (count > 0 && earlier > 0) {
            const int before = _chunkMetadataList.size();
            appendChunkMetadata(reference);
            const int after = _chunkMetadataList.size();
            --count;
            // Less than before means that this append flushed. Cutting 100 references shrinks the
            // list by a net 99 and earlier by 98, so the estimate errs on the high side and costs
            // only a few more plain appends.
            if (after < before)
                earlier = earlier - (before - after) + 1;
        }
    }
    // The drain used up copies, so count is tested again: with fullLevel copies left, the fill
    // below is sure to reach the maximum.
    if (count >= fullLevel) {
        // The level now holds only copies: fill it to the maximum, cut the one
        // meta chunk of k copies, and hand every further group of k copies up
        // as one more reference to that chunk.
        while (uint64_t(_chunkMetadataByteArray.size()) < metadataChunker().maximumChunkSize(0) && count > 0) {
            appendPending(reference);
            --count;
        }
        const int k = numChunksToFlush();
        const QByteArray key = flushMetadataChunks(k);
        // The level now lacks exactly k copies to be full again, so every k further copies would
        // be cut into the same meta chunk. The flush has already handed up the first one. With k =
        // 100 and count = 1050, the parent takes 10 more references and 50 copies remain.
        if (u64(k) <= count) {
            const unsigned long long groups = count / u64(k);
            try {
                _parent->appendCloneChunks(key, contentSize * u64(k),
                                           u64(k) * MerkleTree::chunkMetadataSize(), groups);
            } catch (...) {
                // The parent may have taken some of the groups before it threw, and count does not
                // tell how many, so this level cannot go on.
                _failed = true;
                throw;
            }
            count -= u64(k) * groups;
        }
    }
    // After the shortcut fewer than k copies are left, too few to fill the level again. Short runs
    // come here directly and may flush on the way.
    for (; count > 0; --count)
        appendChunkMetadata(reference);
    checkInvariant();
    return true;
}

// Runs the chunker over the pending bytes and turns its byte position into a count, so a cut after
// 60 records gives 60.
int MerkleTreeWriter::numChunksToFlush() const
{
    const uint64_t position =
        metadataChunker().chunkEnd(0, reinterpret_cast<const unsigned char*>(_chunkMetadataByteArray.constData()),
                                   uint64_t(_chunkMetadataByteArray.size()));
    if (position % MerkleTree::chunkMetadataSize() != 0)
        failWriting(QStringLiteral("chunkPosition is invalid: ") + QString::number(position));
    return int(position / MerkleTree::chunkMetadataSize());
}

QByteArray MerkleTreeWriter::flushMetadataChunks(int count)
{
    checkNotFailed();
    // A meta chunk of no references would be stored and then refused one
    // level up; refuse it before anything is stored.
    if (count < 1 || count > _chunkMetadataList.size())
        failWriting(QStringLiteral("chunkCount is invalid: ") + QString::number(count));
    checkInvariant();
    // Must be summed before the erase below removes the sizes.
    const unsigned long long covered = totalContentSize(count);

    const int bytes = count * int(MerkleTree::chunkMetadataSize());
    QByteArray chunk;
    chunk.reserve(MerkleTree::merkleTreeIdentifier().size() + bytes);
    chunk.append(MerkleTree::merkleTreeIdentifier());
    // The identifier precedes the references in the stored chunk, but the chunk size handed up
    // counts only the references.
    chunk.append(_chunkMetadataByteArray.constData(), bytes);
    _chunkMetadataByteArray.remove(0, bytes);
    _chunkMetadataList.erase(_chunkMetadataList.begin(), _chunkMetadataList.begin() + count);
    _pendingContentSize -= covered;

    // The split references now live only in the meta chunk and its reference
    // one level up: a failure from here on leaves the tree incomplete.
    QByteArray key;
    try {
        key = _writer.put(chunk, false);
        if (!_parent)
            _parent = std::make_unique<MerkleTreeWriter>(_writer);
        // This append can fill the parent and flush it too, so one call may store meta chunks on
        // several levels.
        _parent->appendChunk(key, covered, u64(bytes));
    } catch (...) {
        _failed = true;
        throw;
    }
    checkInvariant();
    return key;
}

void MerkleTreeWriter::flushAll()
{
    flushMetadataChunks(_chunkMetadataList.size());
}

void MerkleTreeWriter::finalize()
{
    checkNotFailed();
    checkInvariant();
    // A level that its last flush left empty skips flushAll, because a flush of zero references is
    // refused.
    if (_parent) {
        if (!_chunkMetadataList.isEmpty())
            flushAll();
        _parent->finalize();
        _topLevelHash = _parent->topLevelHash();
    } else if (_chunkMetadataList.size() > 1) {
        // flushAll creates the parent used next. Three pending references become one meta chunk,
        // the parent gets one reference, and its finalize returns that key through the branch
        // below.
        flushAll();
        _parent->finalize();
        _topLevelHash = _parent->topLevelHash();
    } else if (_chunkMetadataList.size() == 1) {
        // A sole reference needs no meta chunk above it: its own key is the root.
        _topLevelHash = _chunkMetadataList.first().hash;
    } else {
        failWriting(QStringLiteral("Top-level chunkmetadata size is not one: ")
             + QString::number(_chunkMetadataList.size()));
    }
    checkInvariant();
}

QByteArray MerkleTreeWriter::topLevelHash() const
{
    checkNotFailed();
    if (_topLevelHash.isEmpty())
        failWriting(QStringLiteral("Top level hash is empty."));
    return _topLevelHash;
}

unsigned long long MerkleTreeWriter::totalContentSize(int count) const
{
    checkInvariant();
    if (count < 0 || count > _chunkMetadataList.size())
        failWriting(QStringLiteral("chunkCount is invalid: ") + QString::number(count));
    if (count == _chunkMetadataList.size())
        return _pendingContentSize;
    unsigned long long total = 0;
    for (int i = 0; i < count; ++i)
        total += _chunkMetadataList.at(i).contentSize;
    return total;
}

unsigned long long MerkleTreeWriter::contentSize() const
{
    return (_parent ? _parent->contentSize() : 0) + _pendingContentSize;
}

unsigned long long MerkleTreeWriter::read(char* data, unsigned long long length, unsigned long long offset) const
{
    checkNotFailed();
    if (length == 0)
        return 0;
    unsigned long long copied = 0;
    if (_parent) {
        const unsigned long long above = _parent->contentSize();
        if (offset < above) {
            // The parent serves the part before this level's pending references. With above = 100,
            // offset = 80 and length = 50, it copies 20 bytes and this level continues with 30
            // from its offset 0.
            const unsigned long long n = std::min(length, above - offset);
            copied = _parent->read(data, n, offset);
            // Going on after a short read would leave a gap in data, so only the contiguous front
            // part is returned.
            if (copied != n) {
                LOG_ERROR("Could not read from stream", length, offset);
                return copied;
            }
            data += n;
            length -= n;
            offset = 0;
        } else {
            offset -= above;
        }
        if (length == 0)
            return copied;
    }

    int index = 0;
    // Skips references that end at or before the offset. With sizes 4, 6 and 8 and offset 10,
    // reading starts at the third with offset 0.
    while (index < _chunkMetadataList.size() && _chunkMetadataList.at(index).contentSize <= offset) {
        offset -= _chunkMetadataList.at(index).contentSize;
        ++index;
    }
    const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = _writer.reader();
    while (length > 0) {
        if (index >= _chunkMetadataList.size()) {
            LOG_ERROR("Could not read past end of stream.", length, offset);
            return copied;
        }
        const MerkleTree::ChunkMetadata& reference = _chunkMetadataList.at(index++);
        // The skip loop leaves offset below this reference's size, and later rounds start at 0, so
        // the subtraction cannot wrap.
        const unsigned long long bytesToRead = std::min(length, reference.contentSize - offset);
        const unsigned long long bytesRead =
            MerkleTreeReader(*reader, reference.hash).retrieve(data, offset, bytesToRead);
        copied += bytesRead;
        if (bytesRead < bytesToRead) {
            length -= bytesRead;
            LOG_ERROR("Could not read back everything from merkle tree.", length, bytesToRead, bytesRead);
            return copied;
        }
        data += bytesRead;
        length -= bytesRead;
        offset = 0;
    }
    return copied;
}
