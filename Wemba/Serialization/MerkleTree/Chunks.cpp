/*
 * Maps stream offsets to the stored chunks of an old stream, so that a rewrite can reuse them.
 * makeChunks() derives the offsets from the content sizes, removeBefore() trims the front,
 * startsWith() compares stored content with new bytes, and moveTo() passes the reusable part to a
 * chunker. Chunk content is fetched only where bytes are needed, and its leading identifier is
 * checked and skipped.
 */
#include "Wemba/Serialization/MerkleTree/Chunks.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentLevelChunker.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <algorithm>
#include <cstring>

namespace MerkleTree {

Chunks::Chunks(std::map<long long, ChunkMetadata> chunks) : chunks(std::move(chunks))
{
}

// Each offset is the sum of the sizes before it: from 100, references of 10 and 5 bytes land at
// 100 and 110.
Chunks Chunks::makeChunks(const QList<ChunkMetadata>& references, long long startOffset)
{
    std::map<long long, ChunkMetadata> chunks;
    long long offset = startOffset;
    for (const ChunkMetadata& reference : references) {
        chunks.emplace(offset, reference);
        offset += static_cast<long long>(reference.contentSize);
    }
    return Chunks(std::move(chunks));
}

long long Chunks::startOffset() const
{
    if (chunks.empty())
        throw RuntimeException(QStringLiteral("no chunks are present"), {}, HERE);
    return chunks.begin()->first;
}

// With entries at 0, 10 and 20, an offset of 15 removes the first two, although the second reaches
// up to 20.
void Chunks::removeBefore(long long offset)
{
    while (!chunks.empty() && chunks.begin()->first < offset)
        chunks.erase(chunks.begin());
}

bool Chunks::startsWith(const QByteArray& bytes, const EncryptedContentAddressed::ReaderInterface& reader) const
{
    if (bytes.isEmpty())
        return true;
    const int identifierSize = contentIdentifier().size();
    int position = 0;
    for (auto entry = chunks.begin(); entry != chunks.end() && position < bytes.size(); ++entry) {
        const QByteArray chunk = reader.get(entry->second.hash);
        if (!chunk.startsWith(contentIdentifier()))
            throw RuntimeException(QStringLiteral("Chunk does not start with content identifier."), {}, HERE);
        // Compares no more than the chunk holds or the bytes still need: 7 bytes against chunks of
        // 5 are checked as 5 and then 2.
        const int n = std::min(chunk.size() - identifierSize, bytes.size() - position);
        if (std::memcmp(bytes.constData() + position, chunk.constData() + identifierSize, size_t(n)) != 0)
            return false;
        position += n;
    }
    // False when the entries ran out before the bytes were covered.
    return position == bytes.size();
}

// With 10-byte chunks at 0, 10 and 20 and an offset of 25, the first two are adopted by key and 5
// bytes of the third are added as content. With an offset of 20 the third matches neither branch,
// no chunk is read and the map is cleared.
void Chunks::moveTo(ContentLevelChunker& chunker, const EncryptedContentAddressed::ReaderInterface& reader,
                    unsigned long long offset)
{
    chunker.clearBuffer();
    for (const auto& entry : chunks) {
        const unsigned long long start = static_cast<unsigned long long>(entry.first);
        const ChunkMetadata& reference = entry.second;
        if (start + reference.contentSize <= offset) {
            chunker.appendChunk(reference.hash, reference.chunkSize);
        } else if (start < offset) {
            const QByteArray chunk = reader.get(reference.hash);
            if (!chunk.startsWith(contentIdentifier()))
                throw RuntimeException(QStringLiteral("Chunk does not start with content identifier."), {}, HERE);
            const int identifierSize = contentIdentifier().size();
            const unsigned long long wanted = offset - start;
            // Checked before the copy, because addContent() gets a bare pointer and a length, and
            // a short chunk would let it read past the end.
            if (static_cast<unsigned long long>(chunk.size() - identifierSize) < wanted)
                throw RuntimeException(QStringLiteral("Content chunk is shorter than its reference."), {}, HERE);
            chunker.addContent(chunk.constData() + identifierSize, wanted);
            return;
        }
    }
    chunks.clear();
}

} // namespace MerkleTree
