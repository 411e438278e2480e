/*
 * Converts chunk references to and from their fixed binary record, checking the hash length on
 * construction so that each new reference fits the layout.
 */
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Util/Utilities.h"

#include <QtEndian>

namespace MerkleTree {

namespace {

constexpr int hashSize = 64;

void checkHash(const QByteArray& hash)
{
    if (hash.size() != hashSize)
        throw RuntimeException(QStringLiteral("Chunk hash is not the correct length (64 bytes)."), {}, HERE);
}

} // namespace

ChunkMetadata::ChunkMetadata(uint64_t contentSize, uint32_t chunkSize, QByteArray hash)
    : contentSize(contentSize), chunkSize(chunkSize), hash(std::move(hash))
{
    // The parameter was moved from above, so the check has to read the member.
    checkHash(this->hash);
}

// Whatever follows the first 12 bytes is taken as the hash, so its length check also checks the
// record: 76 bytes leave 64, while 75 leave 63 and throw.
ChunkMetadata::ChunkMetadata(const QByteArray& record)
    : contentSize(byteArrayToInteger<quint64>(record)),
      chunkSize(byteArrayToInteger<quint32>(record.mid(8, 4))),
      hash(record.mid(12))
{
    checkHash(hash);
}

QByteArray ChunkMetadata::toByteArray() const
{
    QByteArray record;
    record.reserve(int(chunkMetadataSize()));
    appendTo(record);
    return record;
}

void ChunkMetadata::appendTo(QByteArray& bytes) const
{
    // The fields are public, so a hash that was valid at construction may have been emptied since,
    // for instance by a move.
    if (hash.isEmpty())
        throw RuntimeException(QStringLiteral("Chunk hash may not be empty."), {}, HERE);
    uchar sizes[12];
    // Most significant byte first: a contentSize of 300 becomes six zero bytes followed by 01 2C.
    qToBigEndian<quint64>(contentSize, sizes);
    qToBigEndian<quint32>(chunkSize, sizes + 8);
    bytes.append(reinterpret_cast<const char*>(sizes), int(sizeof(sizes)));
    bytes.append(hash);
}

} // namespace MerkleTree
