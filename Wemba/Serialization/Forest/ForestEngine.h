#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The key-value file engine under the Forest store: one file per store, one
// default key-value table in it, bytewise key order, explicit commits and
// manual compaction. It keeps its data in an SQLite database file (marked as
// ours by its application id); files of any other format are refused and
// never written.
//
// Keys live apart from their values: a table of keys (each with its value's
// length and the row of its value) and a table of values by row. A look-up,
// a length and a listing read only the small pages of the keys; a value is
// one more look-up by row. Files of the first layout, where each value sat
// in the key's own record, are moved to this layout when they are opened, a
// batch of keys per transaction: a move stopped at any point (a kill, a power
// cut, an error) leaves every key in one of the two layouts, and the next
// open goes on from there.
//
// Every handle on one path shares one connection, so all handles of a path
// see the same data, uncommitted writes included, and a commit through any
// of them makes every pending write durable.
//
// A file is held by one process at a time: an open of a file that another
// process holds waits for it up to five seconds, then fails with FileIsBusy.
// Opens of different files run side by side on any threads.
class ForestEngine {
public:
    enum Status : int {
        Success = 0,
        InvalidArgs = -1,
        OpenFail = -2,
        NoSuchFile = -3,
        WriteFail = -4,
        ReadFail = -5,
        CloseFail = -6,
        CommitFail = -7,
        KeyNotFound = -9,
        IteratorFail = -12,
        CompactionFail = -16,
        FileIsBusy = -22,
        InjectedFault = -100,
    };

    enum CompactionMode : uint8_t { CompactionManual = 0, CompactionAuto = 1 };
    enum CommitOption : uint8_t { CommitNormal = 0, CommitManualWalFlush = 1 };
    enum IteratorOption : uint16_t { IteratorNone = 0, IteratorNoDeletes = 2, IteratorSkipMinKey = 4 };
    enum OpenFlag : uint32_t { OpenFlagCreate = 1, OpenFlagReadOnly = 2 };

    struct Config {
        uint32_t blocksize = 4096;
        uint64_t buffercacheSize = 134217728;
        uint64_t walThreshold = 4096;
        bool walFlushBeforeCommit = true;
        bool autoCommit = false;
        bool compressDocumentBody = false;
        uint32_t flags = OpenFlagCreate;
        uint8_t compactionMode = CompactionManual;
    };

    struct FileInfo {
        QString filename;
        uint64_t spaceUsed = 0;
        uint64_t fileSize = 0;
        uint64_t docCount = 0;
    };

    // The calls that a test can make fail.
    // Migrate fails the next batch of a move from the first layout.
    enum class Call { Open, KvsOpen, Set, Delete, Commit, Compact, CancelCompaction, Destroy, Migrate };

    class File;
    class Kvs;
    class Iterator;
    class Shared;

    static Config defaultConfig() { return Config(); }

    // Nothing to start or stop: the library is shared with Qt's SQL driver.
    static Status init(const Config& config);
    static Status shutdown();

    static Status open(File** file, const QString& path, const Config& config);
    static Status close(File* file);
    static Status kvsOpenDefault(File* file, Kvs** kvs);
    static Status kvsClose(Kvs* kvs);

    static Status get(Kvs* kvs, const QByteArray& key, QByteArray* value);
    // A non-empty value; an empty one is refused (delete instead). A write
    // that fails puts SQLite's cause ("database or disk is full") into cause.
    static Status set(Kvs* kvs, const QByteArray& key, const QByteArray& value, QString* cause = nullptr);
    static Status remove(Kvs* kvs, const QByteArray& key, QString* cause = nullptr);
    // Reads the key and body lengths only.
    static Status getMetaOnly(Kvs* kvs, const QByteArray& key, uint64_t* keyLength, uint64_t* bodyLength);
    static Status docCount(Kvs* kvs, uint64_t* count);
    // Sets and deletes through every handle of the file since it was opened.
    static Status writeCount(Kvs* kvs, uint64_t* count);

    // Makes every pending write durable. It fails, with SQLite's cause in
    // cause, when the COMMIT fails or when a write through this handle since
    // its last commit was lost to a rollback (SQLite rolls a transaction back
    // on its own when a statement or the COMMIT meets a full disk or an I/O
    // error); a failed commit leaves no write pending, so the file holds its
    // last commit and the next writes and commit work as on a fresh handle.
    static Status commit(File* file, CommitOption option, QString* cause = nullptr);
    static uint64_t estimateSpaceUsed(File* file);
    static Status fileInfo(File* file, FileInfo* info);

    // Keys in ascending bytewise order from start (excluded with
    // IteratorSkipMinKey); deleted keys are never listed.
    static Status iteratorInit(Kvs* kvs, Iterator** iterator, const QByteArray& start, uint16_t options);
    static Status iteratorGetMetaOnly(Iterator* iterator, QByteArray* key);
    static Status iteratorNext(Iterator* iterator);
    static Status iteratorClose(Iterator* iterator);

    // Commits, then rewrites the file in place without free space.
    static Status compact(File* file, QString* cause = nullptr);
    static Status cancelCompaction(File* file);
    static Status switchCompactionMode(File* file, uint8_t mode, uint64_t threshold);
    // Deletes the file and its journal; refused while any handle holds it.
    static Status destroy(const QString& path, const Config& config);

    static const char* errorMessage(int status);

    // Makes the nth next call (1 = the next one) of that kind fail with
    // InjectedFault; 0 clears it.
    static void injectFault(Call call, int nth);
    static void clearFaults();

    // The move from the first layout: the value bytes per transaction (0
    // restores the default), and a call after each committed batch with the
    // number of keys moved so far by this open. For tests and benchmarks.
    static void setMigrationBatchBytes(uint64_t bytes);
    static void setMigrationObserver(std::function<void(uint64_t movedKeys)> observer);
};
