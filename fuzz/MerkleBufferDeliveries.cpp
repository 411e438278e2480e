// Delivers hostile chunks into a merkle buffer over a memory store. The
// input is the parts between separators: the first is a script of
// deliveries, each further part describes one chunk. A part that starts with
// 'M' is a meta chunk whose 76-byte records name other chunks by the first
// byte of their hash (a later chunk gets its real key; the chunk itself or an
// earlier one keeps the hostile bytes, as a self-reference or cycle would);
// 'R' gives the plaintext as it is (of neither kind, a truncated meta chunk);
// anything else is a content chunk.
//
// The script is read in 3-byte steps (operation, chunk, size byte): deliver
// the chunk; deliver it with a size (its content length, or a wrong one);
// deliver another chunk's ciphertext under its key; deliver the raw part as
// ciphertext. Afterwards missingKeys of every chunk and get of every key are
// asked. Nothing may crash or hang; missingKeys never returns more than 1025
// keys; every write completes and the tables then agree; a stored meta chunk
// has every child stored unless it was written blind as a content chunk; get
// of a stored chunk returns its plaintext.
#include "Pylvan/Download/MerkleBuffer.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QtEndian>

#include <vector>

using FuzzSupport::check;

namespace {

constexpr int maximumChunks = 64;
constexpr int maximumPart = 1 << 16;

struct Chunk {
    QByteArray plaintext;
    QByteArray ciphertext;
    QByteArray key;
    unsigned long long size = 0;
    bool meta = false;
    QList<QByteArray> children;
};

// Builds the chunks from the last to the first, so that a reference to a
// later chunk can carry its real key.
std::vector<Chunk> buildChunks(const QList<QByteArray>& parts, const EncryptedContentAddressed::Encoder& encoder)
{
    const int count = parts.size() - 1;
    std::vector<Chunk> chunks(size_t(std::max(count, 0)));
    for (int i = count - 1; i >= 0; --i) {
        const QByteArray part = parts.at(i + 1).left(maximumPart);
        Chunk& chunk = chunks[size_t(i)];
        if (part.startsWith('M')) {
            chunk.meta = true;
            chunk.plaintext = MerkleTree::merkleTreeIdentifier();
            const QByteArray body = part.mid(1);
            for (int at = 0; at + 76 <= body.size(); at += 76) {
                QByteArray record = body.mid(at, 76);
                const int target = uchar(record.at(12)) % maximumChunks;
                if (target > i && target < count)
                    record.replace(12, 64, chunks[size_t(target)].key);
                chunk.plaintext += record;
                chunk.children.append(record.mid(12, 64));
                chunk.size += qFromBigEndian<quint64>(record.constData()) % 100000;
            }
            if (chunk.children.isEmpty())
                chunk.plaintext += body;
        } else if (part.startsWith('R')) {
            chunk.plaintext = part.mid(1);
        } else {
            chunk.plaintext = MerkleTree::contentIdentifier() + part;
            chunk.size = (unsigned long long)part.size();
        }
        if (chunk.plaintext.isEmpty())
            chunk.plaintext = "R";
        const EncryptedContentAddressed::Encoder::Pair pair = encoder.encrypt(chunk.plaintext);
        chunk.ciphertext = pair.ciphertext();
        chunk.key = pair.keyFor(ContentAddressed::keyFor(pair.ciphertext()));
    }
    return chunks;
}

void wait(QFuture<void> future)
{
    try {
        future.waitForFinished();
    } catch (const Exception&) {
    }
}

void writeSeeds(const QString& directory)
{
    const auto reference = [](quint64 size, int target) {
        QByteArray hash(64, '\0');
        hash[0] = char(target);
        return MerkleTree::ChunkMetadata(size, 40, hash).toByteArray();
    };
    const QByteArray script = QByteArray::fromHex("000000" "000100" "000200" "010320" "020000" "030000" "000400"
                                                  "000500" "010600" "000700");
    // A root over two leaves and a meta chunk over a third.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("tree")),
                         FuzzFiles::join({script, "M" + reference(5, 1) + reference(6, 2) + reference(9, 3), "hello",
                                          " world", "M" + reference(9, 4), "leaf leaf"}));
    // A self-reference, a cycle and a shared child.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("cycles")),
                         FuzzFiles::join({script, "M" + reference(1, 0) + reference(2, 1), "M" + reference(1, 0),
                                          "M" + reference(3, 3) + reference(3, 3), "shared"}));
    // Records of random sizes, a truncated meta chunk and a chunk of neither kind.
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("broken")),
                         FuzzFiles::join({script, "M" + reference(0xffffffffffffffffull, 1) + reference(7, 2),
                                          "R" + MerkleTree::merkleTreeIdentifier() + QByteArray(75, 'x'),
                                          "Rplain bytes"}));
    // A chain.
    QList<QByteArray> chain = {script};
    for (int i = 0; i < 20; ++i)
        chain.append("M" + reference(10, i + 2));
    chain.append("bottom");
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("chain")), FuzzFiles::join(chain));
}

void deliver(const QList<QByteArray>& parts)
{
    auto* backing = new MemoryStore;
    ContentAddressed::Store cas{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing)};
    EncryptedContentAddressed::Store ecas(cas, ConvergentEncryption(ByteArray(QByteArray(32, 'f'))));
    const auto buffer = std::make_shared<MerkleBuffer>(ecas);
    // Each write committed at once: an input need not wait for a batch to age.
    ContentAddressed::BatchWriter::Policy policy;
    policy.milliseconds = 0;
    buffer->setBatchPolicy(policy);
    buffer->setRequestFunction([](const QByteArray&) { return failure<QByteArray>(QStringLiteral("unknown")); });
    const std::vector<Chunk> chunks = buildChunks(parts, ecas.encoder());
    if (chunks.empty())
        return;

    const QByteArray& script = parts.at(0);
    QSet<QByteArray> blind;
    std::vector<QFuture<void>> futures;
    // Deliveries of another chunk's ciphertext under a key: each must fail.
    std::vector<QFuture<void>> foreign;
    for (int at = 0; at + 3 <= script.size() && at < 3 * 512; at += 3) {
        const int operation = uchar(script.at(at)) % 4;
        const Chunk& chunk = chunks[size_t(uchar(script.at(at + 1))) % chunks.size()];
        const int sizeByte = uchar(script.at(at + 2));
        try {
            switch (operation) {
            case 0:
                futures.push_back(buffer->bufferedPut(chunk.key, chunk.ciphertext));
                break;
            case 1: {
                // The content length when the size byte is even.
                const unsigned long long announced = sizeByte % 2 == 0
                                                         ? (unsigned long long)chunk.ciphertext.size() - 32
                                                         : (unsigned long long)sizeByte;
                if (announced + 32 == (unsigned long long)chunk.ciphertext.size())
                    blind.insert(chunk.key);
                futures.push_back(buffer->bufferedPut(chunk.key, chunk.ciphertext, announced));
                break;
            }
            case 2: {
                const Chunk& other = chunks[size_t(sizeByte) % chunks.size()];
                futures.push_back(buffer->bufferedPut(chunk.key, other.ciphertext));
                if (chunk.ciphertext != other.ciphertext)
                    foreign.push_back(futures.back());
                break;
            }
            default: {
                const QByteArray raw = parts.at(1 + int(uchar(script.at(at + 1))) % (parts.size() - 1));
                futures.push_back(buffer->bufferedPut(chunk.key, raw.left(maximumPart)));
                break;
            }
            }
        } catch (const RuntimeException&) {
        }
    }
    for (const QFuture<void>& future : futures)
        wait(future);
    for (const QFuture<void>& future : foreign)
        check(future.isCanceled(), "a chunk under another's key was accepted");
    // A repeated delivery ends at once while the first one's write may still
    // be completing: the tables are compared once no write is left.
    QElapsedTimer waited;
    waited.start();
    while (buffer->writingBytes() != 0) {
        check(waited.elapsed() < 20000, "a chunk's write never completed");
        QThread::msleep(1);
    }
    check(buffer->checkConsistency().first, "the buffer's tables disagree");
    for (const Chunk& chunk : chunks) {
        check(buffer->missingKeys(chunk.key, chunk.size).size() <= MerkleBuffer::maximumMissingKeys,
              "missingKeys returned too many keys");
        const bool stored = backing->MemoryStore::has(chunk.key.left(32)).result();
        if (stored && chunk.meta && !blind.contains(chunk.key)) {
            for (const QByteArray& child : chunk.children)
                check(backing->MemoryStore::has(child.left(32)).result(),
                      "a meta chunk was stored before its children");
        }
        try {
            const QByteArray plaintext = buffer->get(chunk.key);
            if (stored && !blind.contains(chunk.key))
                check(plaintext == chunk.plaintext, "get served a wrong plaintext");
        } catch (const Exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    FuzzFiles::quietLog();
    Cryptography::init();
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    deliver(FuzzFiles::split(data, size, maximumChunks + 1));
    // The memory store goes through deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
