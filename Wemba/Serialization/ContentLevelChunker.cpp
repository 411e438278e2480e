/*
 * Builds a Merkle tree over a growing byte stream whose middle can be overwritten. Appended bytes
 * collect in a buffer, are cut by the stream chunker, stored, and listed in the tree, so the
 * stream is the tree's bytes followed by the uncut rest. Overwrites wait in a write cache that
 * reads lay over the stream, until remerkle() builds a new stream from both, reusing old chunks
 * where it can. Growth by truncate() is only a remembered size, read as zeros until appending or
 * finalizing writes them out.
 */
#include "Wemba/Serialization/ContentLevelChunker.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/MerkleTreeIterator.h"
#include "Wemba/Serialization/MerkleTreeWriter.h"

#include <algorithm>
#include <cstring>

namespace {

using u64 = unsigned long long;

[[noreturn]] void fail(const QString& message)
{
    throw RuntimeException(message, {}, HERE);
}

} // namespace

ContentLevelChunker::ContentLevelChunker(EncryptedContentAddressed::WriterInterface& ecas,
                                         const StreamChunker& chunker)
    : _writeCache(writeCacheCapacity), _ecas(ecas), _streamChunker(chunker)
{
}

ContentLevelChunker::~ContentLevelChunker() = default;

// The _ecas reference cannot be rebound, so both sides must use the same store. The write cache is
// replaced as well: a caller that still needs its pending writes has to save them first, as
// truncate() does.
ContentLevelChunker& ContentLevelChunker::operator=(ContentLevelChunker&& other)
{
    _writeCache = std::move(other._writeCache);
    _topLevelHash = std::move(other._topLevelHash);
    _contentBuffer = std::move(other._contentBuffer);
    _contentBufferOffset = other._contentBufferOffset;
    _chunkedSize = other._chunkedSize;
    _streamChunker = other._streamChunker;
    _merkleTreeWriter = std::move(other._merkleTreeWriter);
    _truncatedSize = other._truncatedSize;
    return *this;
}

u64 ContentLevelChunker::streamOffset() const
{
    return _merkleTreeWriter ? _merkleTreeWriter->contentSize() : 0;
}

u64 ContentLevelChunker::maximalChunkSize() const
{
    return _streamChunker.maximumChunkSize(streamOffset());
}

// Asks for a cut only once the longest permitted chunk is buffered, so that a chunk does not end
// early merely because the data has run out so far.
bool ContentLevelChunker::hasChunk() const
{
    return uncutSize() >= maximalChunkSize();
}

QByteArray ContentLevelChunker::contentBuffer() const
{
    return _contentBuffer.mid(int(_contentBufferOffset));
}

void ContentLevelChunker::clearBuffer()
{
    _contentBuffer.clear();
    _contentBufferOffset = 0;
}

QByteArray ContentLevelChunker::takeChunk()
{
    if (!hasChunk())
        fail(QStringLiteral("Could not take chunk when there is no chunk"));
    const u64 maximal = maximalChunkSize();
    const QByteArray chunk = takeEndingChunk();
    // Bytes already cut stay at the front of the buffer for a while, so that the rest is not
    // shifted after each cut. With a maximum of 1000, the front is removed once the offset passes
    // 10000.
    if (_contentBufferOffset > 10 * maximal) {
        _contentBuffer.remove(0, int(_contentBufferOffset));
        _contentBufferOffset = 0;
    }
    return chunk;
}

QByteArray ContentLevelChunker::takeEndingChunk()
{
    const u64 uncut = uncutSize();
    if (uncut == 0)
        return QByteArray();
    const auto* data = reinterpret_cast<const unsigned char*>(_contentBuffer.constData()) + _contentBufferOffset;
    const u64 n = std::min<u64>(_streamChunker.chunkEnd(streamOffset(), data, uncut), uncut);
    const QByteArray chunk = _contentBuffer.mid(int(_contentBufferOffset), int(n));
    _contentBufferOffset += n;
    // An emptied buffer must return to offset 0, because internalSize() throws on a nonzero offset
    // at or past the buffer's end.
    if (_contentBufferOffset >= u64(_contentBuffer.size()))
        clearBuffer();
    return chunk;
}

bool ContentLevelChunker::storeChunk(const QByteArray& chunk)
{
    // The identifier in front marks a content chunk, which copyTree() checks when it reads one
    // back. The sizes given to the tree leave it out.
    const QByteArray key = _ecas.put(MerkleTree::contentIdentifier() + chunk, false);
    if (key.isEmpty())
        return false;
    // Created with the first chunk, so without a tree writer _chunkedSize is 0 and the whole
    // stream is in the buffer.
    if (!_merkleTreeWriter)
        _merkleTreeWriter = std::make_unique<MerkleTreeWriter>(_ecas);
    _merkleTreeWriter->appendChunk(key, u64(chunk.size()), u64(chunk.size()));
    _chunkedSize += u64(chunk.size());
    return true;
}

u64 ContentLevelChunker::addContent(const char* data, u64 length)
{
    if (length == 0)
        fail(QStringLiteral("Could not add content with zero length"));
    if (length > maximumLength)
        fail(QStringLiteral("Could not add content of this length: ") + QString::number(length));
    // Remembered growth comes before the new bytes: with 100 bytes held and a truncated size of
    // 150, adding 10 first writes 50 zeros and ends at 160.
    materializeTruncation();
    return internalAddContent(data, length);
}

u64 ContentLevelChunker::internalAddContent(const char* data, u64 length)
{
    // An empty hash tells remerkle() that the tree must be finalized again before its chunks can
    // be listed.
    _topLevelHash.clear();
    const u64 totalLength = length;
    while (length > 0) {
        // Cutting after each piece keeps the buffer from having to take in the whole input at
        // once.
        const u64 piece = std::min(length, contentPiece);
        _contentBuffer.append(data, int(piece));
        data += piece;
        length -= piece;
        while (hasChunk()) {
            if (!storeChunk(takeChunk())) {
                LOG_ERROR("Could not add any more content.", totalLength, length);
                return 0;
            }
        }
    }
    return totalLength;
}

// Adds a chunk that is already stored, by its key alone. The buffer must be empty because its
// bytes come after the tree's, and a chunk appended now would land in front of them.
void ContentLevelChunker::appendChunk(const QByteArray& key, u64 length)
{
    if (length == 0)
        fail(QStringLiteral("Could not append chunk with zero length"));
    if (length > maximalChunkSize())
        fail(QStringLiteral("Could not append chunk larger than maximum chunk size"));
    if (uncutSize() != 0)
        fail(QStringLiteral("May not add chunks when content buffer is non-empty"));
    if (!_merkleTreeWriter)
        _merkleTreeWriter = std::make_unique<MerkleTreeWriter>(_ecas);
    _merkleTreeWriter->appendChunk(key, length, length);
    _chunkedSize += length;
    _topLevelHash.clear();
}

u64 ContentLevelChunker::internalSize() const
{
    if (_contentBufferOffset != 0 && _contentBufferOffset >= u64(_contentBuffer.size()))
        fail(QStringLiteral("Content buffer offset is at invalid location"));
    return uncutSize() + _chunkedSize;
}

u64 ContentLevelChunker::size() const
{
    // Zero means that no growth is remembered. Writes in the cache do not count towards the size.
    return _truncatedSize != 0 ? _truncatedSize : internalSize();
}

// Reads the stream without pending writes or remembered zeros, first from the tree and then from
// the buffer. With 1000 bytes chunked and 200 uncut, reading 300 at offset 900 takes 100 from the
// tree and 200 from the buffer.
u64 ContentLevelChunker::internalRead(char* buffer, u64 length, u64 offset) const
{
    u64 copied = 0;
    u64 bufferPosition;
    if (_merkleTreeWriter && offset < _chunkedSize) {
        const u64 bytesToRead = std::min(length, _chunkedSize - offset);
        if (bytesToRead > length)
            fail(QStringLiteral("Read more bytes than given length"));
        const u64 bytesRead = _merkleTreeWriter->read(buffer, bytesToRead, offset);
        // A short tree read ends here; going on to the buffer would leave a gap in the result.
        if (bytesRead != bytesToRead) {
            LOG_ERROR("Could not read from stream. Bytes read is not equal to bytes to read.", bytesRead,
                      bytesToRead, length, offset);
            LOG_TRACE("", bytesRead, bytesToRead);
            return bytesRead;
        }
        copied = bytesRead;
        bufferPosition = 0;
    } else {
        bufferPosition = offset - _chunkedSize;
    }
    const u64 uncut = uncutSize();
    if (copied < length && bufferPosition < uncut) {
        const u64 n = std::min(length - copied, uncut - bufferPosition);
        std::memcpy(buffer + copied, _contentBuffer.constData() + _contentBufferOffset + bufferPosition, size_t(n));
        copied += n;
    }
    return copied;
}

// Copies the part of each pending write that falls inside the range just read. For 50 bytes at
// offset 100, a 20-byte write at 90 gives start 100 and end 110, so its last 10 bytes go to the
// front of the buffer.
void ContentLevelChunker::overlay(char* buffer, u64 count, u64 offset) const
{
    const WriteCache::Range range = _writeCache.getRange(offset, count);
    for (auto entry = range.begin(); entry != range.end(); ++entry) {
        const std::pair<uint64_t, QByteArray> pending = *entry;
        const u64 start = std::max<u64>(pending.first, offset);
        const u64 end = std::min<u64>(pending.first + u64(pending.second.size()), offset + count);
        if (start < end)
            std::memcpy(buffer + (start - offset), pending.second.constData() + (start - pending.first),
                        size_t(end - start));
    }
}

u64 ContentLevelChunker::read(char* buffer, u64 length, u64 offset) const
{
    if (length == 0)
        fail(QStringLiteral("Read length should not be zero."));
    if (length > maximumLength)
        fail(QStringLiteral("Read length is too large: ") + QString::number(length));
    if (offset > maximumLength)
        fail(QStringLiteral("Offset is too large: ") + QString::number(offset));
    if (offset >= size())
        return 0;
    const u64 internal = internalSize();
    // The read reaches into the remembered zeros. With 100 bytes held and a truncated size of 150,
    // reading 100 at offset 80 takes 20 from the stream, then 50 zeros, and returns 70. The inner
    // read ends exactly at the internal size, so it does not come back into this branch.
    if (_truncatedSize != 0 && offset + length > internal) {
        u64 copied = 0;
        if (offset < internal) {
            const u64 below = internal - offset;
            copied = read(buffer, below, offset);
            if (copied != below)
                return copied;
        }
        const u64 zerosFrom = offset + copied;
        const u64 zeros = std::min(offset + length, _truncatedSize) - zerosFrom;
        std::memset(buffer + copied, 0, size_t(zeros));
        // Pending writes may lie in the grown part too, so the zeros get their overlay as well.
        overlay(buffer + copied, zeros, zerosFrom);
        return copied + zeros;
    }
    const u64 count = internalRead(buffer, length, offset);
    if (count == 0)
        return 0;
    overlay(buffer, count, offset);
    return count;
}

void ContentLevelChunker::materializeTruncation()
{
    if (_truncatedSize == 0)
        return;
    // truncate() stores a size only when it is larger than the stream, and 0 when they are equal,
    // so there must be zeros to write here.
    if (internalSize() >= _truncatedSize)
        fail(QStringLiteral("ContentLevelChunker content length longer than truncated length"));
    // The first piece is the largest, as the remaining length only shrinks, so one block of zeros
    // serves every round.
    const QByteArray zeros(int(std::min<u64>(copyPiece, _truncatedSize - internalSize())), '\0');
    while (internalSize() < _truncatedSize) {
        const u64 zeroBytesToWrite = std::min<u64>(copyPiece, _truncatedSize - internalSize());
        // addContent() would call this method again while _truncatedSize is still set, without
        // end.
        const u64 bytesAdded = internalAddContent(zeros.constData(), zeroBytesToWrite);
        if (bytesAdded != zeroBytesToWrite)
            throw RuntimeException(QStringLiteral("ContentLevelChunker could not add zero bytes"),
                                   {{QStringLiteral("bytesAdded"), QString::number(bytesAdded)},
                                    {QStringLiteral("zeroBytesToWrite"), QString::number(zeroBytesToWrite)}},
                                   HERE);
    }
    _truncatedSize = 0;
}

void ContentLevelChunker::truncate(u64 length)
{
    const u64 internal = internalSize();
    // Growing writes nothing, however large the new length. A length between the stream's end and
    // an earlier truncated size also lands here and just replaces that size.
    if (length >= internal) {
        _truncatedSize = length == internal ? 0 : length;
        _topLevelHash.clear();
        _writeCache.truncate(length);
        return;
    }
    _topLevelHash.clear();
    // The assignment below brings in the new chunker's empty cache, so the writes that survive the
    // cut are kept aside and put back afterwards.
    WriteCache cache = _writeCache;
    cache.truncate(length);
    // copyUntil() works from the finished tree and needs its top-level hash, so the buffered bytes
    // have to be stored first.
    internalFinalize();
    SplitChunker split = copyUntil(length);
    *this = std::move(*split.chunker);
    _writeCache = std::move(cache);
    _truncatedSize = 0;
}

void ContentLevelChunker::finalize()
{
    // Pending writes have to enter the stream first. The rebuilt stream may still hold uncut bytes
    // and has no hash yet, so it is finalized in turn.
    remerkle();
    internalFinalize();
}

void ContentLevelChunker::internalFinalize()
{
    materializeTruncation();
    // No more bytes are coming, so the rest is cut even where less than a maximal chunk remains.
    for (QByteArray chunk = takeEndingChunk(); !chunk.isEmpty(); chunk = takeEndingChunk()) {
        if (!storeChunk(chunk))
            fail(QStringLiteral("Failed to put chunk in ecas."));
    }
    if (!_contentBuffer.isEmpty())
        fail(QStringLiteral("ContentBuffer is not empty"));
    if (_merkleTreeWriter) {
        _merkleTreeWriter->finalize();
        _topLevelHash = _merkleTreeWriter->topLevelHash();
    } else {
        // Empty content still gets a hash: the key of a chunk that is nothing but the identifier.
        _topLevelHash = _ecas.put(MerkleTree::contentIdentifier(), false);
    }
    if (_topLevelHash.isEmpty())
        fail(QStringLiteral("Failed to get top level hash."));
}

u64 ContentLevelChunker::insertContent(u64 offset, const char* data, u64 length)
{
    // In pieces, so that no piece exceeds a byte array and the cache is
    // flushed as soon as it is full.
    for (u64 done = 0; done < length;) {
        const u64 piece = std::min(copyPiece, length - done);
        // The stream itself is untouched, so _topLevelHash stays valid for it and remerkle() can
        // use the tree without finalizing again.
        _writeCache.insert(offset + done, QByteArray(data + done, int(piece)));
        done += piece;
        if (_writeCache.cachedByteCount() >= _writeCache.capacity()) {
            LOG_VERBOSE("rebuilding the merkle tree, flushing write cache to the stream.");
            remerkle();
        }
    }
    return length;
}

void ContentLevelChunker::remerkle()
{
    if (_writeCache.cachedByteCount() == 0 && _writeCache.begin() == _writeCache.end())
        return;
    if (_topLevelHash.isEmpty())
        internalFinalize();

    std::unique_ptr<ContentLevelChunker> rebuilt;
    MerkleTree::Chunks chunks({});
    u64 rebuiltSize = 0;
    // The new stream grows from front to back. For 1000 old bytes with writes of 20 at 100 and 50
    // at 300: copyUntil(100), add 20, copy the old bytes 120 to 300, add 50, then copy 350 to 1000
    // after the loop.
    for (auto entry = _writeCache.begin(); entry != _writeCache.end(); ++entry) {
        const std::pair<uint64_t, QByteArray> pending = *entry;
        const u64 x = pending.first;
        if (rebuiltSize == 0) {
            SplitChunker split = copyUntil(x);
            rebuilt = std::move(split.chunker);
            chunks = std::move(split.chunks);
        } else if (x < rebuiltSize) {
            // An earlier write reached past this one's start, so the overlap is cut off and the
            // later entry wins.
            rebuilt->truncate(x);
        } else {
            copyRange(chunks, *rebuilt, rebuiltSize, x);
        }
        const u64 added = rebuilt->addContent(pending.second.constData(), u64(pending.second.size()));
        if (added < u64(pending.second.size()))
            fail(QStringLiteral("Failed to write mid stream at ") + QString::number(x));
        rebuiltSize = rebuilt->size();
    }
    // The old tail follows the last write, which must end within size(), or copyRange() throws.
    // Taking over the rebuilt chunker also empties the write cache.
    copyRange(chunks, *rebuilt, rebuiltSize, size());
    *this = std::move(*rebuilt);
}

// Used when there is no tree: the first length bytes are read into memory with pending writes
// applied, then cut afresh.
std::unique_ptr<ContentLevelChunker> ContentLevelChunker::copy(u64 length) const
{
    QByteArray bytes(int(length), Qt::Uninitialized);
    if (read(bytes.data(), length, 0) != length)
        fail(QStringLiteral("Could not write to offset. Bytes read is not equal to size."));
    auto chunker = std::make_unique<ContentLevelChunker>(_ecas, _streamChunker);
    if (chunker->addContent(bytes.constData(), length) != chunker->size())
        fail(QStringLiteral("Could not add content to new chunker."));
    return chunker;
}

// Gives a chunker holding the first offset bytes, along with the old chunks that copyRange() may
// reuse further on; that list is empty when there is no tree.
ContentLevelChunker::SplitChunker ContentLevelChunker::copyUntil(u64 offset) const
{
    if (offset == 0)
        return {std::make_unique<ContentLevelChunker>(_ecas, _streamChunker), MerkleTree::Chunks({})};
    if (_merkleTreeWriter)
        return copyTree(offset);
    return {copy(offset), MerkleTree::Chunks({})};
}

ContentLevelChunker::SplitChunker ContentLevelChunker::copyTree(u64 offset) const
{
    if (_topLevelHash.isEmpty())
        fail(QStringLiteral("top level hash is empty !!!"));
    auto chunker = std::make_unique<ContentLevelChunker>(_ecas, _streamChunker);
    const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = _ecas.reader();
    const QList<MerkleTree::ChunkMetadata> list = MerkleTreeIterator(*reader, _topLevelHash).levelOneMetaDataChunks();

    // Chunks wholly before the offset are taken over by key, without reading them. With sizes 400,
    // 500 and 300 and offset 1000, the first two are appended, start becomes 900, and the third
    // supplies its first 100 bytes below.
    u64 start = 0;
    int index = 0;
    while (index < list.size() && offset >= start + list.at(index).contentSize) {
        chunker->appendChunk(list.at(index).hash, list.at(index).chunkSize);
        start += list.at(index).contentSize;
        ++index;
    }
    // The offset is at or past the end of the tree: the copy holds all its chunks and nothing is
    // left to reuse.
    if (index == list.size()) {
        LOG_ERROR("offset not in tree.");
        return {std::move(chunker), MerkleTree::Chunks({})};
    }
    if (start < offset) {
        const QByteArray chunk = reader->get(list.at(index).hash);
        if (!chunk.startsWith(MerkleTree::contentIdentifier()))
            fail(QStringLiteral("Invalid content chunk"));
        const int identifierSize = MerkleTree::contentIdentifier().size();
        const u64 wanted = offset - start;
        if (u64(chunk.size() - identifierSize) < wanted
            || chunker->addContent(chunk.constData() + identifierSize, wanted) != wanted
            || chunker->size() != offset)
            fail(QStringLiteral("Could not add content to new chunker. "));
    }
    // The list starts again at offset 0; copyRange() drops what the target has already passed.
    return {std::move(chunker), MerkleTree::Chunks::makeChunks(list, 0)};
}

// Appends old bytes to the target until its chunks line up with the old ones again, after which
// the old chunks are moved over instead of being copied. Overwrites keep offsets unchanged, so
// positions in both streams can be compared directly. Equal offsets copy nothing.
void ContentLevelChunker::copyRange(MerkleTree::Chunks& chunks, ContentLevelChunker& target, u64 fromOffset,
                                    u64 toOffset) const
{
    if (toOffset < fromOffset)
        fail(QStringLiteral("toOffset must be larger than fromOffset"));
    QByteArray piece;
    while (fromOffset < toOffset) {
        const u64 length = std::min(copyPiece, toOffset - fromOffset);
        piece.resize(int(length));
        // Reads without the overlay, because remerkle() adds the pending writes itself.
        const u64 bytesRead = internalRead(piece.data(), length, fromOffset);
        if (bytesRead != length)
            fail(QStringLiteral("Could not read from offset bytes read : %1 content size : %2")
                     .arg(bytesRead)
                     .arg(length));
        if (target.addContent(piece.constData(), length) != length)
            fail(QStringLiteral("Could not add content to new chunker."));
        fromOffset += length;

        if (!chunks.empty()) {
            const u64 boundary = target.chunkBoundary();
            chunks.removeBefore((long long)boundary);
            // An old chunk must start exactly at the target's boundary, and the bytes the target
            // has not cut yet must match the old ones; otherwise the old chunks would not continue
            // this stream.
            if (!chunks.empty() && u64(chunks.startOffset()) == boundary) {
                const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = _ecas.reader();
                if (chunks.startsWith(target.contentBuffer(), *reader)) {
                    // The loop is left without another look at the offsets, so moveTo() has to
                    // bring the target all the way to toOffset.
                    chunks.moveTo(target, *reader, toOffset);
                    return;
                }
            }
        }
    }
}
