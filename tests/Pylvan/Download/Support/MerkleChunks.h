#pragma once

// Chunks of merkle trees made for tests: content chunks and meta chunks
// encrypted with a given encoder, each with its 64-byte key and the content
// size its parent's record announces.
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <QByteArray>
#include <QList>

namespace MerkleChunks {

struct Chunk {
    QByteArray key;
    QByteArray ciphertext;
    unsigned long long size = 0;
    QByteArray plaintext;
};

inline Chunk encrypt(const EncryptedContentAddressed::Encoder& encoder, const QByteArray& plaintext,
                     unsigned long long size)
{
    const EncryptedContentAddressed::Encoder::Pair pair = encoder.encrypt(plaintext);
    Chunk chunk;
    chunk.ciphertext = pair.ciphertext();
    chunk.key = pair.keyFor(ContentAddressed::keyFor(pair.ciphertext()));
    chunk.size = size;
    chunk.plaintext = plaintext;
    return chunk;
}

// A content chunk of the bytes.
inline Chunk content(const EncryptedContentAddressed::Encoder& encoder, const QByteArray& bytes)
{
    return encrypt(encoder, MerkleTree::contentIdentifier() + bytes, (unsigned long long)bytes.size());
}

// A content chunk of n bytes made from the seed.
inline Chunk content(const EncryptedContentAddressed::Encoder& encoder, int seed, int n = 100)
{
    QByteArray bytes(n, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return content(encoder, bytes);
}

// A meta chunk over the children, in order.
inline Chunk meta(const EncryptedContentAddressed::Encoder& encoder, const QList<Chunk>& children)
{
    QByteArray plaintext = MerkleTree::merkleTreeIdentifier();
    unsigned long long size = 0;
    for (const Chunk& child : children) {
        MerkleTree::ChunkMetadata(child.size, uint32_t(child.ciphertext.size()), child.key).appendTo(plaintext);
        size += child.size;
    }
    return encrypt(encoder, plaintext, size);
}

} // namespace MerkleChunks
