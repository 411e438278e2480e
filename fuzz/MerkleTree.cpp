// Reads a store of hostile chunks as a merkle tree. The input is the parts
// between separators: the first holds the read requests, each further part is
// one stored chunk, the i-th under the key of 64 bytes of value i (the root is
// chunk 1). Every meta chunk is parsed, the tree's size, depth and
// completeness are asked for, and the reader serves the requested ranges.
// Refusals are RuntimeExceptions; reads never return more than was asked for,
// nor more than the tree's size allows, and never touch memory outside their
// buffers.
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/MerkleTreeReader.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <vector>

using FuzzSupport::check;

namespace {

constexpr int maximumChunks = 40;
// Reads larger than this are cut down, so that a claimed size does not make
// the target allocate gigabytes.
constexpr uint64_t maximumRead = 1 << 16;

QByteArray keyOf(int index)
{
    return QByteArray(64, char(index));
}

// Chunks by key; anything else is missing.
class ChunkReader : public EncryptedContentAddressed::ReaderInterface {
public:
    bool has(const QByteArray& key) const override { return _chunks.contains(key); }
    QByteArray get(const QByteArray& key) const override { return _chunks.value(key); }
    long long keyCount() const override { return _chunks.size(); }

    void put(const QByteArray& key, const QByteArray& chunk) { _chunks.insert(key, chunk); }

private:
    QHash<QByteArray, QByteArray> _chunks;
};

void parse(const QByteArray& chunk)
{
    try {
        const QList<MerkleTree::ChunkMetadata> references = MerkleTree::extractMetadata(chunk);
        check(!references.isEmpty(), "a meta chunk without references was accepted");
        check(chunk.size() == 16 + 76 * references.size(), "a meta chunk of a wrong length was accepted");
        for (int i = 0; i < references.size(); ++i)
            check(references.at(i).toByteArray() == chunk.mid(16 + 76 * i, 76), "a reference did not round-trip");
    } catch (const RuntimeException&) {
    }
}

void inspect(const ChunkReader& reader, const QByteArray& root)
{
    try {
        const uint64_t size = MerkleTree::merkleSize(reader, root);
        const QByteArray chunk = reader.get(root);
        if (chunk.startsWith(MerkleTree::contentIdentifier()))
            check(size == uint64_t(chunk.size() - 16), "the size of a content chunk is not its length");
    } catch (const RuntimeException&) {
    }
    try {
        const int depth = MerkleTree::merkleTreeDepth(reader, root);
        check(depth >= 1 && depth <= MerkleTree::maximumDepth, "depth out of range");
    } catch (const RuntimeException&) {
    }
    try {
        MerkleTree::isComplete(reader, root, true);
    } catch (const RuntimeException&) {
    }
}

void readRanges(const ChunkReader& reader, const QByteArray& root, const QByteArray& requests)
{
    const MerkleTreeReader tree(reader, root);
    uint64_t size = 0;
    try {
        size = tree.size();
    } catch (const RuntimeException&) {
        return;
    }
    const auto* data = reinterpret_cast<const uchar*>(requests.constData());
    for (int at = 0; at + 8 <= requests.size() && at < 8 * 16; at += 8) {
        const uint64_t offset = qFromBigEndian<quint32>(data + at);
        const uint64_t length = std::min<uint64_t>(qFromBigEndian<quint32>(data + at + 4), maximumRead);
        // Guard bytes after the buffer: a read past its end changes them.
        std::vector<char> buffer(size_t(length) + 16, '\x5a');
        try {
            const uint64_t count = tree.retrieve(buffer.data(), offset, length);
            check(count <= length, "the reader returned more than was asked for");
            for (size_t i = size_t(length); i < buffer.size(); ++i)
                check(buffer[i] == '\x5a', "the reader wrote past its buffer");
        } catch (const RuntimeException&) {
        }
        if (length == 0)
            continue;
        try {
            const QByteArray bytes = tree.retrieve(offset, length);
            const uint64_t most = offset >= size ? 0 : std::min(length, size - offset);
            check(uint64_t(bytes.size()) <= most, "the byte-array read returned too much");
        } catch (const RuntimeException&) {
        }
    }
}

void writeSeeds(const QString& directory)
{
    const auto reference = [](uint64_t contentSize, uint32_t chunkSize, int index) {
        return MerkleTree::ChunkMetadata(contentSize, chunkSize, keyOf(index)).toByteArray();
    };
    QByteArray requests;
    for (const quint32 value : {0u, 5u, 3u, 100u, 20u, 1u, 0u, 1000u}) {
        char bytes[4];
        qToBigEndian(value, bytes);
        requests.append(bytes, 4);
    }
    const QByteArray& meta = MerkleTree::merkleTreeIdentifier();
    const QByteArray& content = MerkleTree::contentIdentifier();
    // One content chunk.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("single")),
                         FuzzFiles::join({requests, content + "a single chunk"}));
    // A root over two content chunks.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("two-levels")),
                         FuzzFiles::join({requests, meta + reference(5, 5, 2) + reference(6, 6, 3), content + "hello",
                                          content + " world"}));
    // Three levels, the second meta chunk sharing a leaf with the first.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("three-levels")),
                         FuzzFiles::join({requests, meta + reference(8, 152, 2) + reference(7, 152, 3),
                                          meta + reference(3, 3, 4) + reference(5, 5, 5),
                                          meta + reference(5, 5, 5) + reference(2, 2, 6), content + "abc",
                                          content + "defgh", content + "ij"}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, maximumChunks + 1);
    ChunkReader reader;
    for (int i = 1; i < parts.size(); ++i) {
        reader.put(keyOf(i), parts.at(i));
        parse(parts.at(i));
    }
    const QByteArray root = keyOf(1);
    inspect(reader, root);
    readRanges(reader, root, parts.at(0));
    return 0;
}
