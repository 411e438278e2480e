#pragma once

#include "Wemba/Serialization/StreamChunker.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>

class ContentLevelChunker;
class MerkleTreeReader;

namespace EncryptedContentAddressed {
class ReaderInterface;
class WriterInterface;
}

// A seekable byte stream stored as a merkle tree of encrypted chunks; a
// 64-byte root key names one state of it. A stored stream is read through a
// merkle tree reader until its first modification turns it into a
// content-level chunker, which keeps overwrites in its write cache and stores
// new chunks; getRootKey finishes the tree and names the new content.
//
// Every operation is serialised by one recursive mutex. Failures throw
// RuntimeException. When a modification fails part way (the switch to the
// chunker, a refused chunk, a short write), the stream is failed: getRootKey
// throws "KeyStream failed: its content is incomplete." and writes are
// refused, until truncate(0) empties it; no incomplete content gets a key.
class KeyStream {
public:
    // Offsets and lengths that writes and truncation may reach.
    static constexpr quint64 maximumSize = 1000000000000000ULL;

    // A new, empty, writable stream.
    KeyStream(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer, const StreamChunker& chunker);
    // An empty read-only stream.
    explicit KeyStream(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader);
    // A read-only view of a stored stream; throws "Can not create KeyStream
    // with empty root key".
    KeyStream(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader, const QByteArray& rootKey);
    // A writable stream starting with the content of a stored stream.
    KeyStream(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer, const QByteArray& rootKey,
              const StreamChunker& chunker);
    // Does not finish the tree: unfinished content gets no key.
    ~KeyStream();
    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;

    // Copies up to length bytes from the offset; returns the count.
    quint64 read(char* data, quint64 offset, quint64 length);
    // Writes at the offset, extending with zeros to reach it; returns the
    // count. Throws "KeyStream is not marked as writable." on a read-only
    // stream and "KeyStream can not grow beyond 1000000000000000 bytes." past
    // that size.
    quint64 write(const char* data, quint64 offset, quint64 length);
    quint64 write(const QByteArray& data, quint64 offset);
    // Shortens, or extends with zeros; 0 empties the stream.
    void truncate(quint64 size);
    quint64 size() const;
    // The whole content; throws "KeyStream is too large to read at once."
    // beyond what one QByteArray holds.
    QByteArray readAll();
    // The key of the current content, finishing the tree when it changed;
    // empty for an empty stream.
    QByteArray getRootKey();
    bool isMadeForWriting() const { return _writable; }

private:
    void switchToContentLevelChunker();
    void checkWritable() const;
    void checkNotFailed() const;

    mutable std::recursive_mutex _mutex;
    std::shared_ptr<EncryptedContentAddressed::WriterInterface> _writer;
    std::shared_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
    QByteArray _rootKey;
    std::optional<StreamChunker> _chunker;
    std::unique_ptr<ContentLevelChunker> _contentLevelChunker;
    std::unique_ptr<MerkleTreeReader> _merkleTreeReader;
    bool _writable;
    bool _failed = false;
};
