#pragma once

#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <limits>

namespace EncryptedContentAddressed {
class ReaderInterface;
}

// The stored form of a byte stream: a balanced tree of chunks in an encrypted
// content-addressed store. Content chunks hold the stream's bytes in order,
// meta chunks hold 76-byte references (ChunkMetadata) to the chunks one level
// down, and the key of the top chunk, the root key, names the stream. A
// stream that fits in one content chunk has that chunk as its root.
//
//   content chunk: contentIdentifier() | the bytes
//   meta chunk:    merkleTreeIdentifier() | k references (k >= 1)
//
// Every function reads chunks through the reader's get, for which an empty
// value means that the chunk is not stored. Failures throw RuntimeException.
namespace MerkleTree {

// The length of one reference record: 76.
unsigned int chunkMetadataSize();
// The 16 bytes that begin every content chunk.
const QByteArray& contentIdentifier();
// The 16 bytes that begin every meta chunk.
const QByteArray& merkleTreeIdentifier();

// Trees are about 10 levels deep (a level groups 54 to 431 chunks); a tree
// deeper than this is refused, so that walking it stays bounded.
constexpr int maximumDepth = 32;
// The longest QByteArray that Qt can allocate (its size is an int and the
// allocation carries a header); reads into one byte array refuse more.
constexpr uint64_t maximumByteArraySize = uint64_t(std::numeric_limits<int>::max()) - 64;

// The references of a meta chunk, in stored order. Throws "chunk provided is
// not a metachunk", "Meta chunk has wrong size." or "Meta chunk is empty.".
QList<ChunkMetadata> extractMetadata(const QByteArray& chunk);

// The stream bytes under the key, from its chunk alone: 0 when it is not
// stored. Throws "Metadata chunk size is invalid of %1. Expected %2." for a
// meta chunk of a wrong length, "Unknown chunk identifier" for a chunk of
// neither kind and "Metadata chunk content size overflows." when the sizes of
// the references do not fit 64 bits.
uint64_t merkleSize(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key);

// The number of chunks from the key down to a content chunk along first
// references (1 for a content chunk). Throws "Merkle tree depth is undefined
// for empty keys.", "Merkle tree depth undefined for incomplete trees" for a
// missing chunk, "Merkle tree contains chunk with unknown identifier", the
// refusals of extractMetadata for a malformed meta chunk and "Merkle tree is
// deeper than the maximum depth" beyond maximumDepth.
int merkleTreeDepth(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key);

// Whether every chunk of the tree is stored and of a known kind. A missing
// chunk logs "Missing key " (the top one only with logMissing), a chunk of
// neither kind "Corrupt key ", a tree deeper than maximumDepth "Merkle tree is
// deeper than the maximum depth"; each gives false. The refusals of
// extractMetadata propagate.
bool isComplete(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key,
                bool logMissing);

// Logs an outline of the tree at Trace: one line per chunk, indented by four
// spaces per level.
void printTree(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& rootKey);

} // namespace MerkleTree
