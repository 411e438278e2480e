#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/ContentAddressed/BatchWriter.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/StoreInterface.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

// The buffer that downloaded merkle-tree chunks pass through on their way
// into a project's content store. Chunks come from peers top-down and in any
// order; the buffer writes a chunk only once every chunk it refers to is
// stored, so that a stored meta chunk always has its whole subtree stored
// (even after a crash) and a store that holds a tree's top chunk holds the
// whole file.
//
//   auto buffer = std::make_shared<MerkleBuffer>(ecas);   // shared ownership
//   buffer->missingKeys(root, size);        // what to fetch next below root
//   buffer->bufferedPut(key, ciphertext);   // a fetched chunk, checked first
//   buffer->get(key);                       // plaintext, buffered or stored
//
// Keys are 64 bytes: the storage key (the hash of the ciphertext) followed by
// the content key that decrypts it. A chunk whose ciphertext does not hash to
// its storage key is refused before anything else looks at it.
//
// Writes go through one batch writer (ContentAddressed::BatchWriter): the
// store commits once per batch of chunks, and a write counts as done only
// once its batch is committed. A meta chunk is written only after every child
// write was acknowledged so, so the invariant above holds across crashes and
// power cuts, whatever the store keeps of uncommitted writes. Each chunk is
// hashed once, by bufferedPut; the store takes the checked key.
//
// A store may still answer has() for a value whose write failed (its commit
// failed, and what the store kept of the batch is not known to be on disk):
// the buffer keeps the storage keys of its failed writes and counts such a
// key as missing until a later write of it is committed. So "stored"
// (isComplete, missingKeys, the check of a meta chunk's children) means
// committed, whatever the store shows of uncommitted or failed writes.
//
// Everything is in memory; after a restart a download asks missingKeys again,
// which skips every subtree already stored. While waiting meta chunks hold
// maximumWaitingBytes, missingKeys() holds the downloads back to the missing
// children of one meta chunk at a time (a chunk delivered anyway is still
// taken); while the chunks being written hold more than maximumWritingBytes,
// isBusy() asks the downloads to hold back.
//
// Threads: the downloads call in from the "Synchronization client" thread,
// which only hands the chunks over: the hash check, the decryption and the
// reading of meta chunks run on Qt's global pool, several chunks at once, in
// the order they came. Readers call from their own threads; write
// completions run on the "FutureConnector" thread and the writes on the
// batch writer's thread. One recursive mutex guards the tables, the writer
// token and the request function. get() may block on the request function,
// so it refuses to run on the "Synchronization client" thread, which serves
// that function.
class MerkleBuffer : public std::enable_shared_from_this<MerkleBuffer> {
public:
    using MissingKey = std::pair<QByteArray, unsigned long long>;
    using RequestFunction = std::function<QFuture<QByteArray>(const QByteArray&)>;

    // The most keys missingKeys() returns at once.
    static constexpr int maximumMissingKeys = 1025;
    // Bytes of meta chunks that may wait for their children.
    static constexpr long long maximumWaitingBytes = 128ll * 1024 * 1024;
    // Bytes of chunks being written above which isBusy() is true.
    static constexpr long long maximumWritingBytes = 128ll * 1024 * 1024;
    // The thread on which get() must not wait for a request.
    static QString synchronizationThreadName() { return QStringLiteral("Synchronization client"); }

    // One buffered chunk: the ciphertext as received and its plaintext,
    // decrypted on first need.
    class Value {
    public:
        Value() = default;
        Value(const QByteArray& plaintext, const QByteArray& ciphertext)
            : _plaintext(plaintext), _ciphertext(ciphertext)
        {
        }

        const QByteArray& getPlaintext(const QByteArray& key, const EncryptedContentAddressed::Encoder& encoder);
        const QByteArray& getCiphertext() const { return _ciphertext; }

    private:
        QByteArray _plaintext;
        QByteArray _ciphertext;
    };

    // Readers over the buffer: buffered chunks count as present.
    class Reader : public EncryptedContentAddressed::ReaderInterface {
    public:
        explicit Reader(const MerkleBuffer* buffer) : _buffer(buffer) {}
        bool has(const QByteArray& key) const override;
        QByteArray get(const QByteArray& key) const override;
        long long keyCount() const override;

    private:
        const MerkleBuffer* _buffer;
    };

    // Writers over the buffer: puts go straight to the store.
    class Writer : public EncryptedContentAddressed::WriterInterface {
    public:
        explicit Writer(MerkleBuffer* buffer) : _buffer(buffer) {}
        QByteArray put(const QByteArray& value, bool overwrite) override;
        QFuture<QByteArray> asyncPut(const QByteArray& value, bool overwrite) override;
        std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override;
        bool commit() override;
        bool has(const QByteArray& key) const override;
        QByteArray get(const QByteArray& key) const override;

    private:
        MerkleBuffer* _buffer;
    };

    // The encrypted-store view of the content that readers use; the shared
    // form keeps the buffer alive.
    class Store : public EncryptedContentAddressed::StoreInterface {
    public:
        explicit Store(MerkleBuffer* buffer) : _buffer(buffer) {}
        explicit Store(std::shared_ptr<MerkleBuffer> buffer) : _buffer(buffer.get()), _owner(std::move(buffer)) {}

        std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override;
        std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer() override;
        EncryptedContentAddressed::Encoder encoder() const override;
        bool has(const QByteArray& key) const override;
        QByteArray get(const QByteArray& key) const override;
        long long keyCount() const override;
        QByteArray put(const QByteArray& value, bool overwrite) override;

    private:
        MerkleBuffer* _buffer;
        std::shared_ptr<MerkleBuffer> _owner;
    };

    // Keeps its own copy of the store (sharing the underlying stores).
    explicit MerkleBuffer(const EncryptedContentAddressed::Store& store);
    MerkleBuffer(const MerkleBuffer&) = delete;
    MerkleBuffer& operator=(const MerkleBuffer&) = delete;
    ~MerkleBuffer();

    // Accepts one downloaded chunk (its ciphertext); returns at once, the
    // work runs on the pool (at once on the caller's thread for a buffer not
    // held in a shared pointer). A content chunk, or a meta chunk whose
    // children are all stored, is written: the future ends when it and every
    // parent it completes are committed. A meta chunk with missing children
    // waits; its future ends once it is buffered. A chunk already buffered
    // ends at once. Refusals (failed futures): "Receiving wrong size key",
    // "key doesn't match value's hash", "The value is invalid.", "Could not
    // get a Writer token for bufferedPut():", the decryption's refusal, and
    // for a meta chunk whose records cannot be read their refusal.
    QFuture<void> bufferedPut(const QByteArray& key, const QByteArray& value);
    // As above, but a value of exactly size + 32 bytes is taken as a content
    // chunk without decrypting it (size: the content size the parent's
    // record announced).
    QFuture<void> bufferedPut(const QByteArray& key, const QByteArray& value, unsigned long long size);
    // Writes a buffered chunk that waits for no child.
    QFuture<void> flushChunk(const QByteArray& key);
    // The keys still to fetch below key, at most maximumMissingKeys: the key
    // itself while nothing of it is known, else the missing children of the
    // buffered meta chunks below it; empty once the tree is stored or being
    // written. While the buffer is full (isFull), only the missing keys met
    // until the walk finishes its first meta chunk.
    // A listed key may be buffered and being written.
    QList<MissingKey> missingKeys(const QByteArray& key, unsigned long long size) const;
    // The plaintext: buffered, stored, or fetched through the request
    // function (blocking). Throws "<store> does not hold the chunk <storage
    // key in hex>" when none is installed, and the request's failure behind
    // that text when the request fails.
    QByteArray get(const QByteArray& key) const;
    bool has(const QByteArray& key) const;
    long long keyCount() const;
    // Encrypts and stores at once; empty when no writer can be had.
    QByteArray put(const QByteArray& value, bool overwrite);
    QFuture<QByteArray> asyncPut(const QByteArray& value, bool overwrite);
    // Commits the store through a fresh writer.
    bool commit();
    EncryptedContentAddressed::Encoder encoder() const;
    QByteArray decrypt(const QByteArray& key, const QByteArray& value) const;
    int bufferSize() const;
    // Bytes of ciphertext held: every buffered chunk, and those being written
    // (with those handed over and still being checked).
    long long bufferedBytes() const;
    long long writingBytes() const;
    // Whether downloads should hold back until writes have drained.
    bool isBusy() const;
    // Whether the waiting meta chunks hold maximumWaitingBytes.
    bool isFull() const;
    // Whether the tree below key is stored and every write of it committed.
    bool isComplete(const QByteArray& key) const;
    // The same, with the store's answer for the key given (asked by the
    // caller, e.g. in bulk, without the buffer's lock): stored, and no
    // write of it or its children open or failed here.
    bool isComplete(const QByteArray& key, bool stored) const;
    // Writes of this buffer that failed so far: a change tells that the
    // store may have lost values it showed.
    uint64_t writeFailures() const;
    // The batching of the writes; for tests and benchmarks, before the first
    // write.
    void setBatchPolicy(const ContentAddressed::BatchWriter::Policy& policy);
    // Commits of the batch writer so far.
    uint64_t commits() const;
    // Writes and commits what the batch writer was handed, then ends it
    // (see BatchWriter's destructor): the store's close calls it before the
    // store's engines go, so that the last batch meets a store still there.
    // A chunk written after it fails "<store name> is closed". A second call
    // does nothing.
    void close();
    void setRequestFunction(RequestFunction function);
    // How failures name the content store ("The content store" until set).
    void setStoreName(const QString& name);
    // Replaces maximumWaitingBytes and maximumWritingBytes; for tests, which
    // cannot hold a hundred megabytes of chunks cheaply.
    void setLimits(long long waitingBytes, long long writingBytes);
    // Checks the dependency tables; (true, "") when they agree.
    std::pair<bool, QString> checkConsistency() const;
    void printDependencyGraph() const;

    Reader reader() const { return Reader(this); }
    Writer writer() { return Writer(this); }
    Store store() { return Store(this); }

private:
    class FlushBuffer;
    class CheckingShare;

    // The completion of a chunk's write (on the "FutureConnector" thread).
    void chunkWritten(const QByteArray& key, const Promise<void>& promise);
    void chunkFailed(const QByteArray& key);
    QFuture<void> schedule(const QByteArray& key, const QByteArray& value, unsigned long long size, bool sized);
    // The check of a delivery and its entry into the tables (on the pool).
    QFuture<void> checkedPut(const QByteArray& key, const QByteArray& value, unsigned long long size, bool sized,
                             CheckingShare* share);
    // Require _mutex.
    void acknowledged(const QByteArray& key);
    bool isStoredLocked(const QByteArray& key) const;
    void eraseBuffered(const QByteArray& key);
    void insertBuffered(const QByteArray& key, const Value& value);
    void releaseTokenIfIdle();
    static QString tag(const QByteArray& key);
    // The failure of a read of a chunk the store does not hold.
    RuntimeException missingChunk(const QByteArray& key) const;

    EncryptedContentAddressed::Store _store;
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> _writerToken;
    RequestFunction _keyRequestFunc;
    QString _storeName = QStringLiteral("The content store");
    mutable QRecursiveMutex _mutex;
    // Mutable: get() caches plaintexts.
    mutable QHash<QByteArray, Value> _buffer;
    QHash<QByteArray, QHash<QByteArray, unsigned long long>> _children;
    QHash<QByteArray, Set<QByteArray>> _parents;
    // The keys of _parents by their storage key. A chunk is stored, and
    // found by has(), under its storage key alone, so its write completes
    // every child key that shares that storage key, whatever content key a
    // parent's record put after it.
    QHash<QByteArray, Set<QByteArray>> _parentsByStorageKey;
    long long _maximumWaitingBytes = maximumWaitingBytes;
    long long _maximumWritingBytes = maximumWritingBytes;
    long long _bufferedBytes = 0;
    long long _waitingBytes = 0;
    // Bytes of deliveries handed over and not yet checked.
    long long _checkingBytes = 0;
    // Writes not yet acknowledged, by storage key.
    QHash<QByteArray, int> _writing;
    // Storage keys whose last write failed: the store's has() is not
    // believed for them until a write of theirs is committed.
    Set<QByteArray> _failed;
    uint64_t _writeFailures = 0;
    ContentAddressed::BatchWriter::Policy _batchPolicy;
    // close() ended the batch writer: nothing more is written.
    bool _closed = false;
    // Last: its destructor commits what was handed in and ends its thread
    // before the tables go.
    std::unique_ptr<ContentAddressed::BatchWriter> _batchWriter;
};
