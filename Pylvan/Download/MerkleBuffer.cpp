#include "Pylvan/Download/MerkleBuffer.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Utilities.h"

#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <limits>
#include <vector>

namespace {

QFuture<void> finished()
{
    Promise<void> promise;
    promise.setResult();
    return promise.future();
}

// Whether the ciphertext is the one its storage key addresses.
bool matchesHash(const QByteArray& key, const QByteArray& value)
{
    return ContentAddressed::keyFor(value) == key.left(EncryptedContentAddressed::Encoder::storageKeySize());
}

} // namespace

// The shared completion of one batch of parent writes: the promise ends with
// the first failure, or with success once every parent is written. Used only
// on the "FutureConnector" thread.
class MerkleBuffer::FlushBuffer {
public:
    explicit FlushBuffer(const QList<QByteArray>& keys)
    {
        for (const QByteArray& key : keys)
            _keys.insert(key);
    }

    void markSuccess(const QByteArray& key)
    {
        _keys.remove(key);
        if (_keys.isEmpty() && !_promise.future().isFinished())
            _promise.setResult();
    }

    void markFailure(const QByteArray& key, const Exception& e)
    {
        _keys.remove(key);
        if (!_promise.future().isFinished())
            _promise.setException(e);
    }

    Promise<void> _promise;
    Set<QByteArray> _keys;
};

const QByteArray& MerkleBuffer::Value::getPlaintext(const QByteArray& key,
                                                    const EncryptedContentAddressed::Encoder& encoder)
{
    if (_plaintext.isEmpty())
        _plaintext = encoder.decrypt(key, _ciphertext);
    return _plaintext;
}

MerkleBuffer::MerkleBuffer(const EncryptedContentAddressed::Store& store) : _store(store) {}

MerkleBuffer::~MerkleBuffer() = default;

QFuture<void> MerkleBuffer::bufferedPut(const QByteArray& key, const QByteArray& value)
{
    if (key.size() != EncryptedContentAddressed::Encoder::keySize()) {
        LOG_BUG("Receiving wrong size key", key.size());
        return failure<void>(QStringLiteral("Receiving wrong size key"));
    }
    return schedule(key, value, 0, false);
}

QFuture<void> MerkleBuffer::bufferedPut(const QByteArray& key, const QByteArray& value, unsigned long long size)
{
    if (key.size() != EncryptedContentAddressed::Encoder::keySize()) {
        LOG_BUG("Receiving wrong size key", key.size());
        return failure<void>(QStringLiteral("Receiving wrong size key"));
    }
    return schedule(key, value, size, true);
}

// The bytes of one delivery being checked: counted from the hand-over until
// the chunk enters the tables (then counted there) or is refused.
class MerkleBuffer::CheckingShare {
public:
    explicit CheckingShare(const std::shared_ptr<MerkleBuffer>& buffer, long long bytes)
        : _owner(buffer), _buffer(buffer.get()), _bytes(bytes)
    {
        QMutexLocker lock(&_buffer->_mutex);
        _buffer->_checkingBytes += _bytes;
    }
    ~CheckingShare()
    {
        // A buffer already gone counts nothing any more.
        if (const std::shared_ptr<MerkleBuffer> buffer = _owner.lock()) {
            QMutexLocker lock(&buffer->_mutex);
            done();
        }
    }
    CheckingShare(const CheckingShare&) = delete;
    CheckingShare& operator=(const CheckingShare&) = delete;
    // Requires the buffer's _mutex.
    void done()
    {
        _buffer->_checkingBytes -= _bytes;
        _bytes = 0;
    }

private:
    std::weak_ptr<MerkleBuffer> _owner;
    MerkleBuffer* _buffer;
    long long _bytes;
};

QFuture<void> MerkleBuffer::schedule(const QByteArray& key, const QByteArray& value, unsigned long long size,
                                     bool sized)
{
    const std::weak_ptr<MerkleBuffer> self = weak_from_this();
    if (self.expired()) {
        // Not in shared ownership: no task could keep the buffer alive.
        try {
            return checkedPut(key, value, size, sized, nullptr);
        } catch (const Exception& e) {
            return failure<void>(e);
        }
    }
    // The check and the decryption run on the pool, several chunks at once,
    // in the order the deliveries came (the pool's queue is first in, first
    // out); the caller's thread only hands them over.
    Promise<void> promise;
    const QFuture<void> result = promise.future();
    auto share = std::make_shared<CheckingShare>(shared_from_this(), value.size());
    QtConcurrent::run(QThreadPool::globalInstance(), [self, key, value, size, sized, promise, share]() mutable {
        const std::shared_ptr<MerkleBuffer> buffer = self.lock();
        if (!buffer) {
            promise.setException(RuntimeException(QStringLiteral("MerkleBuffer no longer exists"), {}, HERE));
            return;
        }
        QFuture<void> put;
        try {
            put = buffer->checkedPut(key, value, size, sized, share.get());
            share.reset();
        } catch (const Exception& e) {
            share.reset();
            promise.setException(e);
            return;
        } catch (const std::exception& e) {
            share.reset();
            promise.setException(RuntimeException(
                QStringLiteral("Could not check a chunk: %1").arg(QString::fromLocal8Bit(e.what())), {}, HERE));
            return;
        }
        FutureConnector::instance()->connect(put, promise, promise);
    });
    return result;
}

QFuture<void> MerkleBuffer::checkedPut(const QByteArray& key, const QByteArray& value, unsigned long long size,
                                       bool sized, CheckingShare* share)
{
    // Under _mutex: the delivery's bytes leave the checking count as they
    // enter the tables.
    const auto entered = [share]() {
        if (share)
            share->done();
    };
    // A chunk is taken only under the key it hashes to: a peer can neither
    // plant a chunk under a key of its choosing nor build a cycle. This is
    // the chunk's one hash: the store takes the checked key as it is.
    if (!matchesHash(key, value)) {
        LOG_WARNING("A downloaded chunk does not match its key.", tag(key));
        return failure<void>(QStringLiteral("key doesn't match value's hash"));
    }
    // A value of exactly the announced content size plus the cipher's 32
    // bytes is a content chunk: it is written without being decrypted.
    const bool contentLength = sized && size <= std::numeric_limits<unsigned long long>::max() - 32
                               && (unsigned long long)value.size() == size + 32;
    if (contentLength) {
        QMutexLocker lock(&_mutex);
        if (_buffer.contains(key))
            return finished();
        entered();
        insertBuffered(key, Value(QByteArray(), value));
        return flushChunk(key);
    }
    {
        QMutexLocker lock(&_mutex);
        if (_buffer.contains(key))
            return finished();
    }

    const QByteArray plaintext = _store.encoder().decrypt(key, value);
    if (plaintext.startsWith(MerkleTree::contentIdentifier())) {
        QMutexLocker lock(&_mutex);
        if (_buffer.contains(key))
            return finished();
        entered();
        insertBuffered(key, Value(plaintext, value));
        return flushChunk(key);
    }
    if (!plaintext.startsWith(MerkleTree::merkleTreeIdentifier())) {
        LOG_BUG("The value is invalid.");
        return failure<void>(QStringLiteral("The value is invalid."));
    }

    // Read before anything is buffered: a chunk that cannot be read is never
    // served nor written.
    const QList<MerkleTree::ChunkMetadata> records = MerkleTree::extractMetadata(plaintext);

    QMutexLocker lock(&_mutex);
    if (_buffer.contains(key))
        return finished();
    if (!_writerToken) {
        try {
            _writerToken = _store.writer();
        } catch (const Exception& e) {
            LOG_WARNING("Could not get a Writer token for bufferedPut():", e.message());
            return failure<void>(QStringLiteral("Could not get a Writer token for bufferedPut():"));
        }
    }
    // A child still being written is not yet on disk: the chunk waits for
    // the acknowledgement of that write as for a missing child.
    QHash<QByteArray, unsigned long long> children;
    for (const MerkleTree::ChunkMetadata& record : records) {
        if (!isStoredLocked(record.hash))
            children[record.hash] = record.contentSize;
    }
    if (children.isEmpty()) {
        entered();
        insertBuffered(key, Value(plaintext, value));
        return flushChunk(key);
    }
    // Over the bound the chunk is still taken (it was asked for before the
    // buffer filled up); missingKeys() holds the downloads back instead.
    if (_waitingBytes + value.size() > _maximumWaitingBytes)
        LOG_VERBOSE("Meta chunks waiting for their children exceed the bound.", _waitingBytes);
    entered();
    insertBuffered(key, Value(plaintext, value));
    _waitingBytes += value.size();
    for (auto child = children.cbegin(); child != children.cend(); ++child) {
        _parents[child.key()].insert(key);
        _parentsByStorageKey[child.key().left(EncryptedContentAddressed::Encoder::storageKeySize())].insert(
            child.key());
    }
    _children.insert(key, children);
    return finished();
}

QFuture<void> MerkleBuffer::flushChunk(const QByteArray& key)
{
    QMutexLocker lock(&_mutex);
    if (_children.contains(key))
        return failure<void>(QStringLiteral("Can't flush with outstanding children"));
    const auto entry = _buffer.constFind(key);
    if (entry == _buffer.constEnd())
        return failure<void>(QStringLiteral("Can't flush unknown chunk"));

    const QByteArray storageKey = key.left(EncryptedContentAddressed::Encoder::storageKeySize());
    QFuture<void> written;
    try {
        if (_closed)
            throw RuntimeException(_storeName + QStringLiteral(" is closed"), {}, HERE);
        if (!_batchWriter)
            _batchWriter = std::make_unique<ContentAddressed::BatchWriter>(_store.cas(), _batchPolicy);
        // The key was checked against the ciphertext when it came in.
        written = _batchWriter->putChecked(storageKey, entry.value().getCiphertext(), true);
    } catch (const Exception& e) {
        // Nothing was started: the chunk leaves the buffer as after a failed
        // write, and its parents wait for a new delivery.
        eraseBuffered(key);
        releaseTokenIfIdle();
        return failure<void>(e);
    }
    ++_writing[storageKey];
    Promise<void> promise;
    const std::weak_ptr<MerkleBuffer> self = weak_from_this();
    FutureConnector::instance()->connect(
        written,
        [self, promise, key]() {
            const std::shared_ptr<MerkleBuffer> buffer = self.lock();
            if (!buffer) {
                promise.setException(RuntimeException(QStringLiteral("MerkleBuffer no longer exists"), {}, HERE));
                return;
            }
            buffer->chunkWritten(key, promise);
        },
        [self, promise, key](const Exception& e) {
            // The chunk is out of the buffer before the caller learns of the
            // failure, so that a new delivery right away writes it again.
            if (const std::shared_ptr<MerkleBuffer> buffer = self.lock())
                buffer->chunkFailed(key);
            promise.setException(e);
        });
    return promise.future();
}

void MerkleBuffer::chunkWritten(const QByteArray& key, const Promise<void>& promise)
{
    QMutexLocker lock(&_mutex);
    acknowledged(key);
    _failed.remove(key.left(EncryptedContentAddressed::Encoder::storageKeySize()));
    eraseBuffered(key);
    releaseTokenIfIdle();

    // The store now has every key with this storage key: each of them
    // completes the parents that wait for it.
    QList<QByteArray> ready;
    const Set<QByteArray> written =
        _parentsByStorageKey.take(key.left(EncryptedContentAddressed::Encoder::storageKeySize()));
    for (const QByteArray& child : written) {
        const Set<QByteArray> parents = _parents.take(child);
        for (const QByteArray& parent : parents) {
            const auto table = _children.find(parent);
            if (table == _children.end()) {
                LOG_BUG("MerkleBuffer: Corruption in parent-child dependency tables.");
                continue;
            }
            table.value().remove(child);
            if (table.value().isEmpty()) {
                _children.erase(table);
                _waitingBytes -= _buffer.value(parent).getCiphertext().size();
                ready.append(parent);
            }
        }
    }
    if (ready.isEmpty()) {
        promise.setResult();
        return;
    }

    const auto batch = std::make_shared<FlushBuffer>(ready);
    for (const QByteArray& parent : ready) {
        FutureConnector::instance()->connect(
            flushChunk(parent), [batch, parent]() { batch->markSuccess(parent); },
            [batch, parent](const Exception& e) { batch->markFailure(parent, e); });
    }
    FutureConnector::instance()->connect(batch->_promise.future(), promise, promise);
}

void MerkleBuffer::chunkFailed(const QByteArray& key)
{
    // The chunk leaves the buffer, so that a new delivery writes it again; its
    // parents keep waiting for it.
    QMutexLocker lock(&_mutex);
    acknowledged(key);
    // Whatever the store shows of it now may be gone after a restart.
    _failed.insert(key.left(EncryptedContentAddressed::Encoder::storageKeySize()));
    ++_writeFailures;
    eraseBuffered(key);
    releaseTokenIfIdle();
}

void MerkleBuffer::acknowledged(const QByteArray& key)
{
    const auto entry = _writing.find(key.left(EncryptedContentAddressed::Encoder::storageKeySize()));
    if (entry == _writing.end())
        return;
    if (--entry.value() <= 0)
        _writing.erase(entry);
}

bool MerkleBuffer::isStoredLocked(const QByteArray& key) const
{
    const QByteArray storageKey = key.left(EncryptedContentAddressed::Encoder::storageKeySize());
    return !_writing.contains(storageKey) && !_failed.contains(storageKey) && _store.has(key);
}

void MerkleBuffer::eraseBuffered(const QByteArray& key)
{
    const auto entry = _buffer.find(key);
    if (entry == _buffer.end())
        return;
    _bufferedBytes -= entry.value().getCiphertext().size();
    _buffer.erase(entry);
}

void MerkleBuffer::insertBuffered(const QByteArray& key, const Value& value)
{
    _bufferedBytes += value.getCiphertext().size();
    _buffer.insert(key, value);
}

void MerkleBuffer::releaseTokenIfIdle()
{
    if (_buffer.isEmpty())
        _writerToken.reset();
}

QList<MerkleBuffer::MissingKey> MerkleBuffer::missingKeys(const QByteArray& key, unsigned long long size) const
{
    QMutexLocker lock(&_mutex);
    QList<MissingKey> result;
    // A key whose write failed is missing, whatever the store still shows.
    if (!_children.contains(key) && !_failed.contains(key.left(EncryptedContentAddressed::Encoder::storageKeySize()))
        && _store.has(key))
        return result;
    // While the waiting meta chunks fill their bound, the walk ends with the
    // missing children of the first meta chunk it finishes: the downloads
    // descend one meta chunk at a time until leaves are written and make room.
    const bool full = _waitingBytes >= _maximumWaitingBytes;

    // Depth first, with an explicit stack and each key visited once, so that
    // neither a deep tree nor a shared subtree costs more than its keys.
    struct Frame {
        QList<MissingKey> children;
        int next = 0;
    };
    Set<QByteArray> visited;
    std::vector<Frame> stack;
    const auto visit = [&](const QByteArray& visitedKey, unsigned long long visitedSize) {
        if (visited.contains(visitedKey))
            return;
        visited.insert(visitedKey);
        const auto table = _children.constFind(visitedKey);
        if (table == _children.constEnd()) {
            result.append(MissingKey(visitedKey, visitedSize));
            return;
        }
        Frame frame;
        for (auto child = table.value().cbegin(); child != table.value().cend(); ++child) {
            // A full buffer descends first into the meta chunks it holds, so
            // that what it lists are the leaves that make room.
            if (full && _children.contains(child.key()))
                frame.children.prepend(MissingKey(child.key(), child.value()));
            else
                frame.children.append(MissingKey(child.key(), child.value()));
        }
        stack.push_back(std::move(frame));
    };
    visit(key, size);
    while (!stack.empty() && result.size() < maximumMissingKeys) {
        Frame& frame = stack.back();
        if (frame.next >= frame.children.size()) {
            stack.pop_back();
            if (full && !result.isEmpty())
                break;
            continue;
        }
        const MissingKey child = frame.children.at(frame.next++);
        visit(child.first, child.second);
    }
    return result;
}

QByteArray MerkleBuffer::get(const QByteArray& key) const
{
    RequestFunction request;
    {
        QMutexLocker lock(&_mutex);
        const auto entry = _buffer.find(key);
        if (entry != _buffer.end())
            return entry.value().getPlaintext(key, _store.encoder());
        const QByteArray stored = _store.get(key);
        if (!stored.isEmpty())
            return stored;
        if (!_keyRequestFunc)
            throw missingChunk(key);
        request = _keyRequestFunc;
    }
    // The request is served on the synchronization thread: waiting for it
    // there would never end.
    if (INVARIANT_FAILED(QThread::currentThread()->objectName() == synchronizationThreadName()))
        throw RuntimeException(QStringLiteral("MerkleBuffer::get would wait for its own thread."), {}, HERE);
    try {
        return synchronize<QByteArray>(request(key), false);
    } catch (const Exception& e) {
        const RuntimeException missing = missingChunk(key);
        throw RuntimeException(e.event())
            .withFrame(missing.message() + QStringLiteral(", and no peer gave it: ") + e.message(),
                       missing.event().frames().first().parameters(), HERE);
    }
}

RuntimeException MerkleBuffer::missingChunk(const QByteArray& key) const
{
    // The store keeps a chunk under its storage key: the name of its object
    // in a remote store is that key in hexadecimal.
    const QString storageKey =
        QString::fromLatin1(key.left(EncryptedContentAddressed::Encoder::storageKeySize()).toHex());
    QString store;
    {
        QMutexLocker lock(&_mutex);
        store = _storeName;
    }
    return RuntimeException(QStringLiteral("%1 does not hold the chunk %2").arg(store, storageKey),
                            {{"key", storageKey}, {"store", store}}, HERE);
}

void MerkleBuffer::setStoreName(const QString& name)
{
    QMutexLocker lock(&_mutex);
    _storeName = name;
}

bool MerkleBuffer::has(const QByteArray& key) const
{
    QMutexLocker lock(&_mutex);
    return _buffer.contains(key) || _store.has(key);
}

long long MerkleBuffer::keyCount() const
{
    QMutexLocker lock(&_mutex);
    return _store.keyCount() + _buffer.size();
}

QByteArray MerkleBuffer::put(const QByteArray& value, bool overwrite)
{
    try {
        return _store.put(value, overwrite);
    } catch (const Exception& e) {
        LOG_WARNING("Could not put a value through the MerkleBuffer.", e.message());
        return QByteArray();
    }
}

QFuture<QByteArray> MerkleBuffer::asyncPut(const QByteArray& value, bool overwrite)
{
    QMutexLocker lock(&_mutex);
    if (!_writerToken) {
        try {
            _writerToken = _store.writer();
        } catch (const Exception& e) {
            LOG_WARNING("Could not get a Writer token for bufferedPut():", e.message());
            return failure<QByteArray>(e);
        }
    }
    return _writerToken->asyncPut(value, overwrite);
}

void MerkleBuffer::close()
{
    std::unique_ptr<ContentAddressed::BatchWriter> writer;
    {
        QMutexLocker lock(&_mutex);
        _closed = true;
        writer = std::move(_batchWriter);
    }
    // Without the lock: the completions of the last commit take it.
    writer.reset();
}

bool MerkleBuffer::commit()
{
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = _store.writer();
    return writer->commit();
}

EncryptedContentAddressed::Encoder MerkleBuffer::encoder() const
{
    return _store.encoder();
}

QByteArray MerkleBuffer::decrypt(const QByteArray& key, const QByteArray& value) const
{
    return _store.encoder().decrypt(key, value);
}

int MerkleBuffer::bufferSize() const
{
    QMutexLocker lock(&_mutex);
    return _buffer.size();
}

long long MerkleBuffer::bufferedBytes() const
{
    QMutexLocker lock(&_mutex);
    return _bufferedBytes;
}

long long MerkleBuffer::writingBytes() const
{
    QMutexLocker lock(&_mutex);
    return _bufferedBytes - _waitingBytes + _checkingBytes;
}

bool MerkleBuffer::isFull() const
{
    QMutexLocker lock(&_mutex);
    return _waitingBytes >= _maximumWaitingBytes;
}

bool MerkleBuffer::isComplete(const QByteArray& key) const
{
    QMutexLocker lock(&_mutex);
    return !_children.contains(key) && isStoredLocked(key);
}

bool MerkleBuffer::isComplete(const QByteArray& key, bool stored) const
{
    if (!stored)
        return false;
    QMutexLocker lock(&_mutex);
    const QByteArray storageKey = key.left(EncryptedContentAddressed::Encoder::storageKeySize());
    return !_children.contains(key) && !_writing.contains(storageKey) && !_failed.contains(storageKey);
}

uint64_t MerkleBuffer::writeFailures() const
{
    QMutexLocker lock(&_mutex);
    return _writeFailures;
}

void MerkleBuffer::setBatchPolicy(const ContentAddressed::BatchWriter::Policy& policy)
{
    QMutexLocker lock(&_mutex);
    _batchPolicy = policy;
}

uint64_t MerkleBuffer::commits() const
{
    QMutexLocker lock(&_mutex);
    return _batchWriter ? _batchWriter->commits() : 0;
}

bool MerkleBuffer::isBusy() const
{
    QMutexLocker lock(&_mutex);
    return _bufferedBytes - _waitingBytes + _checkingBytes > _maximumWritingBytes;
}

void MerkleBuffer::setRequestFunction(RequestFunction function)
{
    QMutexLocker lock(&_mutex);
    _keyRequestFunc = std::move(function);
}

void MerkleBuffer::setLimits(long long waitingBytes, long long writingBytes)
{
    QMutexLocker lock(&_mutex);
    _maximumWaitingBytes = waitingBytes;
    _maximumWritingBytes = writingBytes;
}

std::pair<bool, QString> MerkleBuffer::checkConsistency() const
{
    QMutexLocker lock(&_mutex);
    QStringList present;
    for (auto child = _parents.cbegin(); child != _parents.cend(); ++child) {
        if (isStoredLocked(child.key()))
            present.append(tag(child.key()));
    }
    if (!present.isEmpty())
        return {false, QStringLiteral("Dependent children present in ECAS: ") + present.join(QStringLiteral(" "))};
    const QString notDependent = QStringLiteral("Dependenct child is not dependent");
    for (auto parent = _children.cbegin(); parent != _children.cend(); ++parent) {
        if (parent.value().isEmpty())
            return {false, QStringLiteral("Parent is empty child list")};
        for (auto child = parent.value().cbegin(); child != parent.value().cend(); ++child) {
            const auto parents = _parents.constFind(child.key());
            if (parents == _parents.constEnd() || !parents.value().contains(parent.key()))
                return {false, notDependent};
        }
    }
    for (auto child = _parents.cbegin(); child != _parents.cend(); ++child) {
        if (child.value().isEmpty())
            return {false, QStringLiteral("Parent is empty child list")};
        for (const QByteArray& parent : child.value()) {
            const auto table = _children.constFind(parent);
            if (table == _children.constEnd() || !table.value().contains(child.key()))
                return {false, notDependent};
        }
        // A child missing from the index by storage key would never be
        // reached by its write.
        const auto sameStorage =
            _parentsByStorageKey.constFind(child.key().left(EncryptedContentAddressed::Encoder::storageKeySize()));
        if (sameStorage == _parentsByStorageKey.constEnd() || !sameStorage.value().contains(child.key()))
            return {false, notDependent};
    }
    for (const Set<QByteArray>& children : _parentsByStorageKey) {
        for (const QByteArray& child : children) {
            if (!_parents.contains(child))
                return {false, notDependent};
        }
    }
    return {true, QString()};
}

void MerkleBuffer::printDependencyGraph() const
{
    const std::pair<bool, QString> consistency = checkConsistency();
    const QString checkConsistency =
        QStringLiteral("(%1, %2)").arg(consistency.first ? "true" : "false", consistency.second);
    LOG_WARNING("============> Consistency: ", checkConsistency);
    QMutexLocker lock(&_mutex);
    QString result;
    for (auto parent = _children.cbegin(); parent != _children.cend(); ++parent) {
        result += QStringLiteral("\nParent: ") + tag(parent.key()) + QStringLiteral("\n");
        for (auto child = parent.value().cbegin(); child != parent.value().cend(); ++child) {
            result += QStringLiteral("    Child: ") + tag(child.key()) + QStringLiteral(": ")
                      + (_store.has(child.key()) ? QStringLiteral("present") : QStringLiteral("missing"))
                      + QStringLiteral("\n");
        }
        LOG_WARNING("Dependency graph: ", result);
    }
}

QString MerkleBuffer::tag(const QByteArray& key)
{
    return toBase64Url(key).left(8);
}

// The facades forward every call.

bool MerkleBuffer::Reader::has(const QByteArray& key) const { return _buffer->has(key); }
QByteArray MerkleBuffer::Reader::get(const QByteArray& key) const { return _buffer->get(key); }
long long MerkleBuffer::Reader::keyCount() const { return _buffer->keyCount(); }

QByteArray MerkleBuffer::Writer::put(const QByteArray& value, bool overwrite) { return _buffer->put(value, overwrite); }
QFuture<QByteArray> MerkleBuffer::Writer::asyncPut(const QByteArray& value, bool overwrite)
{
    return _buffer->asyncPut(value, overwrite);
}
std::unique_ptr<EncryptedContentAddressed::ReaderInterface> MerkleBuffer::Writer::reader() const
{
    return std::make_unique<MerkleBuffer::Reader>(_buffer);
}
bool MerkleBuffer::Writer::commit() { return _buffer->commit(); }
bool MerkleBuffer::Writer::has(const QByteArray& key) const { return _buffer->has(key); }
QByteArray MerkleBuffer::Writer::get(const QByteArray& key) const { return _buffer->get(key); }

std::unique_ptr<EncryptedContentAddressed::ReaderInterface> MerkleBuffer::Store::reader() const
{
    return std::make_unique<MerkleBuffer::Reader>(_buffer);
}
std::unique_ptr<EncryptedContentAddressed::WriterInterface> MerkleBuffer::Store::writer()
{
    return std::make_unique<MerkleBuffer::Writer>(_buffer);
}
EncryptedContentAddressed::Encoder MerkleBuffer::Store::encoder() const { return _buffer->encoder(); }
bool MerkleBuffer::Store::has(const QByteArray& key) const { return _buffer->has(key); }
QByteArray MerkleBuffer::Store::get(const QByteArray& key) const { return _buffer->get(key); }
long long MerkleBuffer::Store::keyCount() const { return _buffer->keyCount(); }
QByteArray MerkleBuffer::Store::put(const QByteArray& value, bool overwrite)
{
    MerkleBuffer::Writer writer(_buffer);
    return writer.put(value, overwrite);
}
