/*
 * Walks a merkle tree with an explicit stack of pending keys, one list per level, so that a walk
 * can stop after a given number of keys and resume on the next call. nextEcasKeys does the
 * walking, and the other key methods shorten or collect what it returns, so they all use up the
 * same stack. The depth measured at construction decides which keys are handed out without a
 * fetch. levelOneMetaDataChunks takes one key off that stack and then recurses through visit,
 * which leaves the stack alone.
 */
#include "Wemba/Serialization/MerkleTreeIterator.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Util/Utilities.h"

#include <QThread>

#include <algorithm>

namespace {

constexpr unsigned int batchSize = 64;
constexpr int storageKeySize = 32;

RuntimeException failure(const QString& message, const QByteArray& key)
{
    return RuntimeException(message, {{QStringLiteral("key"), toBase64Url(key)}}, HERE);
}

} // namespace

MerkleTreeIterator::MerkleTreeIterator(const EncryptedContentAddressed::ReaderInterface& reader,
                                       const QByteArray& rootKey)
    : _reader(reader), _rootKey(rootKey), _depth(MerkleTree::merkleTreeDepth(reader, rootKey))
{
    // With the root's list as first entry, the number of lists equals the level of the last one,
    // counted from 1; nextEcasKeys compares that number with _depth.
    _levels.append(List<QByteArray>{rootKey});
}

List<QByteArray> MerkleTreeIterator::nextEcasKeys(unsigned int maxCount)
{
    // A count of 0 would give an empty list, which callers take as the end of the tree.
    if (maxCount == 0)
        throw RuntimeException(QStringLiteral("Maximum key count should be > 0"), {}, HERE);
    if (_depth <= 0)
        throw RuntimeException(QStringLiteral("Merkle tree iterator: Merkle tree invalid"), {}, HERE);

    // With a root over A and B, A over a1 and a2, B over b1 and a maxCount of 2, successive calls
    // give root and A, then a1 and a2, then B and b1, then nothing.
    List<QByteArray> result;
    while (unsigned(result.size()) < maxCount) {
        // Used-up lists are dropped only from the end. One further up stays while lists lie below
        // it, since removing it would shift the level numbers.
        while (!_levels.isEmpty() && _levels.last().isEmpty())
            _levels.removeLast();
        if (_levels.isEmpty())
            break;
        List<QByteArray>& pending = _levels.last();
        if (_levels.size() < _depth) {
            // The key leaves its list before the fetch, so an exception from here on loses it
            // together with the keys already in result. The reference pending is not used after
            // the append below, which may move the lists.
            const QByteArray key = pending.takeFirst();
            const QByteArray chunk = _reader.get(key);
            if (chunk.isEmpty())
                throw RuntimeException(QStringLiteral("Merkle tree iterator: Chunk missing"), {}, HERE);
            const QList<MerkleTree::ChunkMetadata> references = MerkleTree::extractMetadata(chunk);
            List<QByteArray> children;
            children.reserve(references.size());
            for (const MerkleTree::ChunkMetadata& reference : references)
                children.append(reference.hash);
            // std::unique removes only neighbouring duplicates, so the sort must come first: b, a,
            // b becomes a, b, b and then a, b. This gives up content order, which visit keeps.
            std::sort(children.begin(), children.end());
            children.erase(std::unique(children.begin(), children.end()), children.end());
            _levels.append(children);
            result.append(key);
        } else {
            // Keys at the bottom level are passed on unfetched, so a missing content chunk goes
            // unnoticed here.
            while (!pending.isEmpty() && unsigned(result.size()) < maxCount)
                result.append(pending.takeFirst());
            if (pending.isEmpty())
                _levels.removeLast();
        }
    }
    // A key of another length is logged but still returned.
    for (const QByteArray& key : result) {
        if (key.size() != 64)
            LOG_BUG("Result key is wrong size", key.size());
    }
    return result;
}

List<QByteArray> MerkleTreeIterator::nextKeys(unsigned int maxCount)
{
    List<QByteArray> keys = nextEcasKeys(maxCount);
    for (QByteArray& key : keys)
        key.truncate(storageKeySize);
    return keys;
}

void MerkleTreeIterator::addKeys(Set<QByteArray>& keys)
{
    // Ending on an empty batch is sound because nextEcasKeys returns one only when the stack has
    // run out.
    for (List<QByteArray> batch = nextKeys(batchSize); !batch.isEmpty(); batch = nextKeys(batchSize)) {
        for (const QByteArray& key : batch)
            keys.insert(key);
    }
}

Set<QByteArray> MerkleTreeIterator::allKeys()
{
    Set<QByteArray> keys;
    addKeys(keys);
    return keys;
}

Set<QByteArray> MerkleTreeIterator::allEcasKeys()
{
    // The set merges keys that come out more than once because several meta chunks refer to the
    // same chunk.
    Set<QByteArray> keys;
    for (List<QByteArray> batch = nextEcasKeys(batchSize); !batch.isEmpty(); batch = nextEcasKeys(batchSize)) {
        for (const QByteArray& key : batch)
            keys.insert(key);
    }
    return keys;
}

QList<MerkleTree::ChunkMetadata> MerkleTreeIterator::levelOneMetaDataChunks()
{
    if (_levels.isEmpty() || _levels.last().isEmpty())
        throw RuntimeException(QStringLiteral("Merkle tree iterator: no key is pending"), {}, HERE);
    const QByteArray key = _levels.last().takeFirst();
    // A root that is itself a content chunk has no reference describing it, so one is made from
    // its payload: a chunk of 1016 bytes gives 1000 for both sizes.
    if (_depth < 2) {
        const uint64_t n = MerkleTree::merkleSize(_reader, key);
        return {MerkleTree::ChunkMetadata(n, uint32_t(n), _rootKey)};
    }
    // The level counts the meta levels left, this one included: at depth 3 the root is visited
    // with 2 and its children with 1.
    return visit(key, _depth - 1);
}

QList<MerkleTree::ChunkMetadata> MerkleTreeIterator::visit(const QByteArray& key, int level) const
{
    if (level <= 0)
        throw RuntimeException(QStringLiteral("Depth needs to be strictly positive"),
                               {{QStringLiteral("depth"), QString::number(level)},
                                {QStringLiteral("key"), toBase64Url(key)}},
                               HERE);
    const QByteArray chunk = _reader.get(key);
    if (chunk.isEmpty())
        throw failure(QStringLiteral("Could not get chunk"), key);
    const int identifierSize = MerkleTree::merkleTreeIdentifier().size();
    // A content chunk above the bottom level, in a tree of uneven depth, is logged and stands in
    // the result as a reference built from its own length.
    if (chunk.startsWith(MerkleTree::contentIdentifier())) {
        LOG_BUG("Unexpected content block found.");
        const uint64_t n = uint64_t(chunk.size() - identifierSize);
        return {MerkleTree::ChunkMetadata(n, uint32_t(n), key)};
    }
    if (!chunk.startsWith(MerkleTree::merkleTreeIdentifier()))
        throw failure(QStringLiteral("Chunk should start with merkle tree identifier"), key);

    const int recordSize = int(MerkleTree::chunkMetadataSize());
    QList<MerkleTree::ChunkMetadata> result;
    int byteIndex = identifierSize;
    for (; byteIndex + recordSize <= chunk.size(); byteIndex += recordSize) {
        // Asked before each reference, so a long walk stops soon after the request instead of
        // finishing its subtree.
        if (QThread::currentThread()->isInterruptionRequested())
            throw failure(QStringLiteral("Thread is interrupted"), key);
        const MerkleTree::ChunkMetadata reference(chunk.mid(byteIndex, recordSize));
        // At level 1 the references name content chunks and are returned without fetching those.
        if (level == 1)
            result.append(reference);
        else
            result.append(visit(reference.hash, level - 1));
    }
    // The loop takes whole records only, so leftover bytes show up here, after the subtrees were
    // visited: 170 bytes stop it at 168.
    if (byteIndex != chunk.size())
        throw RuntimeException(QStringLiteral("ByteIndex is invalid."), {}, HERE);
    return result;
}
