/*
 * Serves a byte stream from one of two backends: a merkle tree reader while stored content is
 * untouched, and a content-level chunker from the first modification on. Reads and size queries
 * ask the chunker first, then the reader, and answer 0 when neither exists. A write, or a
 * truncation to a new nonzero size, first turns the old content into a chunker, then drops the
 * cached root key and changes the chunker. getRootKey() finalizes the chunker and caches the key
 * it yields. A modification that breaks off sets _failed, which blocks writes and keys until
 * truncate(0) discards everything.
 */
#include "Wemba/Serialization/KeyStream.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentLevelChunker.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/MerkleTreeIterator.h"
#include "Wemba/Serialization/MerkleTreeReader.h"

#include <QThread>

namespace {

[[noreturn]] void fail(const QString& message)
{
    throw RuntimeException(message, {}, HERE);
}

QByteArray checkedRootKey(const QByteArray& rootKey)
{
    if (rootKey.isEmpty())
        fail(QStringLiteral("Can not create KeyStream with empty root key"));
    return rootKey;
}

} // namespace

KeyStream::KeyStream(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer,
                     const StreamChunker& chunker)
    : _writer(std::move(writer)), _chunker(chunker), _writable(true)
{
}

KeyStream::KeyStream(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader)
    : _reader(std::move(reader)), _writable(false)
{
}

KeyStream::KeyStream(std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader, const QByteArray& rootKey)
    : _reader(std::move(reader)), _rootKey(checkedRootKey(rootKey)),
      _merkleTreeReader(std::make_unique<MerkleTreeReader>(*_reader, _rootKey)), _writable(false)
{
}

// The tree reader is built from _reader and _rootKey, so the class must keep declaring both before
// _merkleTreeReader: members are initialised in declaration order, not in the order of this list.
KeyStream::KeyStream(std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer, const QByteArray& rootKey,
                     const StreamChunker& chunker)
    : _writer(std::move(writer)), _reader(_writer->reader()), _rootKey(checkedRootKey(rootKey)),
      _chunker(chunker), _merkleTreeReader(std::make_unique<MerkleTreeReader>(*_reader, _rootKey)), _writable(true)
{
}

KeyStream::~KeyStream() = default;

void KeyStream::checkWritable() const
{
    if (!_writable)
        fail(QStringLiteral("KeyStream is not marked as writable."));
}

void KeyStream::checkNotFailed() const
{
    if (_failed)
        fail(QStringLiteral("KeyStream failed: its content is incomplete."));
}

quint64 KeyStream::read(char* data, quint64 offset, quint64 length)
{
    if (length == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // The chunker takes length before offset, the tree reader offset before length; both are plain
    // integers, so the compiler would not notice a swap.
    if (_contentLevelChunker)
        return _contentLevelChunker->read(data, length, offset);
    if (_merkleTreeReader)
        return _merkleTreeReader->retrieve(data, offset, length);
    return 0;
}

quint64 KeyStream::size() const
{
    // write() and truncate() call this with the mutex already held, which works because the mutex
    // is recursive.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_contentLevelChunker)
        return _contentLevelChunker->size();
    if (_merkleTreeReader)
        return _merkleTreeReader->size();
    return 0;
}

QByteArray KeyStream::readAll()
{
    const quint64 total = size();
    if (total > MerkleTree::maximumByteArraySize)
        fail(QStringLiteral("KeyStream is too large to read at once."));
    QByteArray bytes(int(total), '\0');
    read(bytes.data(), 0, total);
    return bytes;
}

void KeyStream::switchToContentLevelChunker()
{
    if (_contentLevelChunker)
        return;
    // Until the old content is taken over whole, the chunker is not the stream.
    _failed = true;
    QList<MerkleTree::ChunkMetadata> records;
    if (!_rootKey.isEmpty()) {
        const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = _writer->reader();
        records = MerkleTreeIterator(*reader, _rootKey).levelOneMetaDataChunks();
    }
    _merkleTreeReader.reset();
    _contentLevelChunker = std::make_unique<ContentLevelChunker>(*_writer, *_chunker);

    QByteArray tail;
    // The end of the old content is fed through the chunker again, so that its last chunk
    // boundaries can move when data follows. Chunks are taken from the back until they hold at
    // least limit bytes: with a limit of 100 and final chunks of 60, 30 and 50 bytes, all three
    // are taken (50, 80, 140) and the earlier ones stay as they are.
    const quint64 limit = _contentLevelChunker->maximalChunkSize();
    const int identifierSize = MerkleTree::contentIdentifier().size();
    while (!records.isEmpty() && quint64(tail.size()) < limit) {
        // Returning early leaves _failed set, so the caller's checkNotFailed() throws instead of
        // working on half the content.
        if (QThread::currentThread()->isInterruptionRequested())
            return;
        const QByteArray chunk = _writer->get(records.takeLast().hash);
        if (!chunk.startsWith(MerkleTree::contentIdentifier())) {
            LOG_ERROR("Contents doesn't start with correct identifier.");
            if (chunk.startsWith(MerkleTree::merkleTreeIdentifier()))
                LOG_INFO("But does start with merkleTreeIdentifier.");
            return;
        }
        // Chunks arrive last to first, so each goes in front, without its identifier.
        tail.prepend(chunk.mid(identifierSize));
    }
    for (const MerkleTree::ChunkMetadata& record : records) {
        if (QThread::currentThread()->isInterruptionRequested())
            return;
        // These chunks are adopted by hash and size, without fetching their content.
        _contentLevelChunker->appendChunk(record.hash, record.contentSize);
    }
    if (!tail.isEmpty() && _contentLevelChunker->addContent(tail.constData(), quint64(tail.size())) != quint64(tail.size()))
        return;
    _failed = false;
}

quint64 KeyStream::write(const char* data, quint64 offset, quint64 length)
{
    checkWritable();
    if (INVARIANT_FAILED(length == 0))
        return 0;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    checkNotFailed();
    // Subtracting keeps the check exact where offset + length could wrap around; offset <=
    // maximumSize is tested first, so the difference can't go below zero. Throwing here, before
    // the try block, doesn't mark the stream as failed.
    if (offset > maximumSize || length > maximumSize - offset)
        fail(QStringLiteral("KeyStream can not grow beyond 1000000000000000 bytes."));
    quint64 written = 0;
    try {
        switchToContentLevelChunker();
        checkNotFailed();
        if (offset > size()) {
            _contentLevelChunker->truncate(offset);
            if (size() != offset)
                fail(QStringLiteral("Could not position the stream to the correct size."));
        }
        const quint64 oldSize = size();
        // Cleared after the switch, which still needs the key to find the old chunks, and before
        // the change, so that getRootKey() can't return the key of the former content.
        _rootKey.clear();
        if (offset == oldSize) {
            written = _contentLevelChunker->addContent(data, length);
            if (written == length && size() != oldSize + length)
                fail(QStringLiteral("Stream size is not equal to previous plus length of write."));
        } else if (offset + length < oldSize) {
            // Bytes remain behind the written range, so it is changed in place. A write that
            // reaches or passes the end cuts the stream and appends instead: at size 100, 30 bytes
            // at offset 20 come here, while 80 bytes at offset 20 truncate to 20 and append.
            written = _contentLevelChunker->insertContent(offset, data, length);
        } else {
            _contentLevelChunker->truncate(offset);
            written = _contentLevelChunker->addContent(data, length);
        }
    } catch (...) {
        _failed = true;
        throw;
    }
    // A short write fails the stream in either case, but the caller sees it differently: an
    // exception when nothing was written, otherwise a log entry and the smaller count.
    if (written != length) {
        _failed = true;
        if (written == 0)
            fail(QStringLiteral("Could not write any data"));
        const quint64 oldPos = offset;
        const quint64 bytesWritten = written;
        LOG_ERROR("Could not write() everything.", oldPos, length, bytesWritten, _contentLevelChunker->size());
    }
    return written;
}

quint64 KeyStream::write(const QByteArray& data, quint64 offset)
{
    return write(data.constData(), offset, quint64(data.size()));
}

void KeyStream::truncate(quint64 newSize)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    checkWritable();
    if (newSize == 0) {
        // A failed stream may report size 0 too, so it must go on to the reset below, which clears
        // the failure.
        if (size() == 0 && !_failed)
            return;
        _rootKey.clear();
        _merkleTreeReader.reset();
        _contentLevelChunker.reset();
        _failed = false;
        return;
    }
    // An unchanged size keeps the root key and avoids the switch to a chunker.
    if (newSize == size() && !_failed)
        return;
    checkNotFailed();
    if (newSize > maximumSize)
        fail(QStringLiteral("KeyStream can not grow beyond 1000000000000000 bytes."));
    try {
        switchToContentLevelChunker();
        checkNotFailed();
        _rootKey.clear();
        _contentLevelChunker->truncate(newSize);
    } catch (...) {
        _failed = true;
        throw;
    }
}

QByteArray KeyStream::getRootKey()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    checkNotFailed();
    if (!_rootKey.isEmpty())
        return _rootKey;
    if (!_contentLevelChunker)
        return QByteArray();
    try {
        _contentLevelChunker->finalize();
    } catch (...) {
        _failed = true;
        throw;
    }
    _rootKey = _contentLevelChunker->topLevelHash();
    return _rootKey;
}
