/*
 * Tells content chunks from meta chunks by their first 16 bytes and walks the trees they form,
 * fetching chunks by key through the reader. References come out of a meta chunk through
 * extractMetadata, on which the recursive walks isCompleteAt and printAt rest; merkleTreeDepth
 * instead follows only the first reference down in a loop, and merkleSize adds up the sizes in a
 * single chunk without descending. A missing chunk means something different to each: size 0, an
 * incomplete tree, a gap in the outline, or an exception from merkleTreeDepth.
 */
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Util/Utilities.h"

#include <QSet>
#include <QtEndian>

namespace MerkleTree {

namespace {

constexpr int identifierSize = 16;
constexpr unsigned int recordSize = 76;

// The number of whole references after the identifier, and whether they fill
// the chunk exactly.
struct Shape {
    int count;
    int expectedSize;
};

Shape shapeOf(const QByteArray& chunk)
{
    // The division drops a partial record, which then shows as a size mismatch: 168 bytes give
    // (168 - 16) / 76 = 2 and an expected size of 168, while 170 bytes also give 2 and 168, which
    // differs from 170. The cast keeps the division signed.
    const int count = (chunk.size() - identifierSize) / int(recordSize);
    return {count, identifierSize + int(recordSize) * count};
}

// Refuses what extractMetadata refuses, without parsing the references.
void checkMetaChunk(const QByteArray& chunk)
{
    // The prefix is tested first because a match proves at least 16 bytes, which the arithmetic in
    // shapeOf relies on.
    if (!chunk.startsWith(merkleTreeIdentifier()))
        throw RuntimeException(QStringLiteral("chunk provided is not a metachunk"), {}, HERE);
    const Shape shape = shapeOf(chunk);
    // The size goes before the count, so an identifier with 10 stray bytes is reported as a wrong
    // size and only a bare identifier as empty.
    if (shape.expectedSize != chunk.size())
        throw RuntimeException(QStringLiteral("Meta chunk has wrong size."), {}, HERE);
    if (shape.count == 0)
        throw RuntimeException(QStringLiteral("Meta chunk is empty."), {}, HERE);
}

QString tag(const QByteArray& key)
{
    return toBase64Url(key).mid(0, 8);
}

// A subtree found complete is not walked again: trees share chunks, and a
// tree whose meta chunks repeat references would otherwise be walked once per
// path, which grows exponentially with its depth.
bool isCompleteAt(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key, bool logMissing,
                  int depth, QSet<QByteArray>& complete)
{
    // Only successes need remembering, since the first failure ends the whole walk.
    if (complete.contains(key))
        return true;
    // The top chunk has depth 1, so chunks at depth 32 are still fetched and one at depth 33 is
    // refused before its fetch.
    if (depth > maximumDepth) {
        LOG_ERROR("Merkle tree is deeper than the maximum depth", toBase64Url(key).mid(0,8), depth);
        return false;
    }
    const QByteArray chunk = reader.get(key);
    if (chunk.isEmpty()) {
        if (logMissing)
            LOG_ERROR("Missing key ", toBase64Url(key).mid(0,8));
        return false;
    }
    if (chunk.startsWith(contentIdentifier())) {
        complete.insert(key);
        return true;
    }
    if (chunk.startsWith(merkleTreeIdentifier())) {
        for (const ChunkMetadata& reference : extractMetadata(chunk)) {
            if (!isCompleteAt(reader, reference.hash, true, depth + 1, complete))
                return false;
        }
        // Entered only after each reference has returned true, so the set never holds a key whose
        // subtree is still being walked.
        complete.insert(key);
        return true;
    }
    LOG_ERROR("Corrupt key ", toBase64Url(key).mid(0,8));
    return false;
}

// Appends the subtree in pre-order. A missing, corrupt or too deep chunk is logged and left out
// while its siblings are still printed. No visited set is kept, so a shared subtree appears once
// per reference to it.
void printAt(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key, int level,
             QString& outline)
{
    // Levels start at 0 here, so 0 to 31 are printed, the same 32 levels that isCompleteAt accepts
    // as 1 to 32.
    if (level >= maximumDepth) {
        LOG_ERROR("Merkle tree is deeper than the maximum depth", toBase64Url(key).mid(0,8), level);
        return;
    }
    const QByteArray chunk = reader.get(key);
    if (chunk.isEmpty()) {
        LOG_ERROR("Missing key ", toBase64Url(key).mid(0,8));
        return;
    }
    const bool content = chunk.startsWith(contentIdentifier());
    const bool meta = !content && chunk.startsWith(merkleTreeIdentifier());
    if (!content && !meta) {
        LOG_ERROR("Corrupt key ", toBase64Url(key).mid(0,8));
        return;
    }
    outline += QString(4 * level, QLatin1Char(' ')) + tag(key) + QLatin1Char('\n');
    if (meta) {
        // A malformed meta chunk makes extractMetadata throw, which also leaves printTree before
        // it logs the outline.
        for (const ChunkMetadata& reference : extractMetadata(chunk))
            printAt(reader, reference.hash, level + 1, outline);
    }
}

} // namespace

unsigned int chunkMetadataSize()
{
    return recordSize;
}

const QByteArray& contentIdentifier()
{
    // The explicit length makes QByteArray take exactly 16 bytes instead of measuring up to a zero
    // byte. A local static is initialised once, even when threads make the first call together, so
    // the returned reference stays valid for later callers.
    static const QByteArray value(
        "\x4f\x68\xfc\xc9\x19\x58\xf1\xff\x38\x6f\xa8\xf3\x9a\x22\x12\x87", identifierSize);
    return value;
}

const QByteArray& merkleTreeIdentifier()
{
    static const QByteArray value(
        "\x2b\x8b\x62\xea\xde\xe5\xdc\x6b\x6a\xa9\x1a\x5b\xc2\x2b\xdc\x28", identifierSize);
    return value;
}

QList<ChunkMetadata> extractMetadata(const QByteArray& chunk)
{
    // After this check the count is at least 1 and the records fill the chunk, so each slice below
    // is a full 76 bytes.
    checkMetaChunk(chunk);
    const int count = shapeOf(chunk).count;
    QList<ChunkMetadata> references;
    references.reserve(count);
    // Record i starts at 16 + 76 * i: 16, 92, 168 and so on.
    for (int i = 0; i < count; ++i)
        references.append(ChunkMetadata(chunk.mid(identifierSize + int(recordSize) * i, int(recordSize))));
    return references;
}

uint64_t merkleSize(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key)
{
    const QByteArray chunk = reader.get(key);
    if (chunk.isEmpty())
        return 0;
    if (chunk.startsWith(contentIdentifier()))
        return uint64_t(chunk.size() - identifierSize);
    if (!chunk.startsWith(merkleTreeIdentifier()))
        throw RuntimeException(QStringLiteral("Unknown chunk identifier"), {}, HERE);
    const Shape shape = shapeOf(chunk);
    if (shape.expectedSize != chunk.size())
        throw RuntimeException(QStringLiteral("Metadata chunk size is invalid of %1. Expected %2.")
                                   .arg(chunk.size())
                                   .arg(shape.expectedSize),
                               {}, HERE);
    // The total rests on the sizes stored in the references; the chunks they name are not fetched
    // to confirm them.
    uint64_t total = 0;
    const auto* data = reinterpret_cast<const uchar*>(chunk.constData()) + identifierSize;
    for (int i = 0; i < shape.count; ++i) {
        // The content size is the big-endian 64-bit number that opens a record. It is read in
        // place, and qFromBigEndian on a byte pointer needs no alignment, which matters because
        // the second record starts at byte 92.
        const uint64_t size = qFromBigEndian<quint64>(data + recordSize * unsigned(i));
        // Compared by subtraction, because total + size would already have wrapped around by the
        // time it could be tested.
        if (size > std::numeric_limits<uint64_t>::max() - total)
            throw RuntimeException(QStringLiteral("Metadata chunk content size overflows."), {}, HERE);
        total += size;
    }
    return total;
}

int merkleTreeDepth(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key)
{
    if (key.isEmpty())
        throw RuntimeException(QStringLiteral("Merkle tree depth is undefined for empty keys."), {}, HERE);
    int depth = 1;
    QByteArray currentKey = key;
    // Captures by reference, so the exception reports the key and depth the loop has reached when
    // it fails, next to the key the caller asked for.
    const auto failure = [&](const QString& message) {
        return RuntimeException(message,
                                {{QStringLiteral("key"), toBase64Url(key)},
                                 {QStringLiteral("currentKey"), toBase64Url(currentKey)},
                                 {QStringLiteral("depth"), QString::number(depth)}},
                                HERE);
    };
    while (true) {
        const QByteArray chunk = reader.get(currentKey);
        if (chunk.startsWith(contentIdentifier()))
            return depth;
        if (chunk.isEmpty())
            throw failure(QStringLiteral("Merkle tree depth undefined for incomplete trees"));
        if (!chunk.startsWith(merkleTreeIdentifier()))
            throw failure(QStringLiteral("Merkle tree contains chunk with unknown identifier"));
        // Tested after the content check, so a content chunk at depth 32 still returns 32, while a
        // meta chunk there is refused because its children would lie at 33.
        if (depth >= maximumDepth)
            throw failure(QStringLiteral("Merkle tree is deeper than the maximum depth"));
        // Checks the whole chunk although only the first reference is used; this guarantees the 76
        // bytes sliced next.
        checkMetaChunk(chunk);
        currentKey = ChunkMetadata(chunk.mid(identifierSize, int(recordSize))).hash;
        ++depth;
    }
}

bool isComplete(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& key, bool logMissing)
{
    // The set lives for one call, so a later call fetches the chunks again and notices one that
    // has since gone.
    QSet<QByteArray> complete;
    return isCompleteAt(reader, key, logMissing, 1, complete);
}

void printTree(const EncryptedContentAddressed::ReaderInterface& reader, const QByteArray& rootKey)
{
    // A key of another length is only noted in the log; the walk still goes ahead with it.
    if (rootKey.size() != 64) {
        const QString s = QStringLiteral("Wrong key size");
        LOG_TRACE("", s, rootKey.size());
    }
    QString result = QStringLiteral("\n");
    printAt(reader, rootKey, 0, result);
    LOG_TRACE("", result);
}

} // namespace MerkleTree
