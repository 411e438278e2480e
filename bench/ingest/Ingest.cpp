// Takes a directory tree into encrypted content-addressed storage on disk, as
// the daemon does when a project takes in files, and reads it back.
//
//   bench_ingest ingest STORE TREE [--jobs N]   every file, into new stores
//   bench_ingest update STORE TREE [--jobs N]   only files whose size or
//                                               modification time changed
//   bench_ingest verify STORE TREE [--jobs N]   every stored file equals its
//                                               source, byte for byte
//
// STORE holds two Dara stores, "content" (file chunks) and "metadata" (the
// directory listings), the master key "master-key" and the root key of the
// last stored tree, "root" (hex). Each file is read in 1 MiB pieces into a
// key stream with the large-chunk preset (the default chunker of new
// projects): cut by content, encrypted convergently under the master key and
// stored chunk by chunk; files run in parallel on Qt's global thread pool.
// The directory tree of all files (name, modification time, size, content
// key) is then stored through the entry-map cache, and both stores commit.
//
// Prints one JSON object with the counts and the wall time of each phase
// (and, summed over the file tasks, the time spent reading files and the
// time spent in the key streams). Exits 1 on any failure or mismatch.
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/EntryMapCache.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/ConvergentEncryption.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Writer.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A run scans the source tree, stores or compares its files in parallel tasks, and prints its
// figures as JSON. Stores owns the on-disk state, and its root key is the entry point: ingest
// writes it last, while update and verify start from it. SourceFile paths and the paths from
// collectFiles have the same form, which is how source and stored files are matched. Worker tasks
// report failures by throwing; runParallel passes the first one to die() on the calling thread
// once all tasks have ended.
constexpr qint64 piece = 1 << 20;

// std::exit does not unwind the stack, so destructors of local objects, Stores among them, do not
// run. Call it from the main thread only; code inside a runParallel task throws instead, so that
// the other tasks can finish first.
[[noreturn]] void die(const QString& message)
{
    std::fprintf(stderr, "bench_ingest: %s\n", qPrintable(message));
    std::exit(1);
}

double seconds(qint64 nanoseconds) { return double(nanoseconds) / 1e9; }

// A file of the source tree: its internal path ("/a/b/c"), size and
// modification time (UTC, milliseconds, as the tree stores it).
struct SourceFile {
    // Begins with a slash, so it can be appended directly to the tree's root directory and
    // compared with the keys that collectFiles makes.
    QString path;
    qint64 size = 0;
    QDateTime modificationTime;
};

// Lists regular files only: symbolic links are skipped, and an empty directory leaves no trace.
// Hidden entries are left out because the filter does not ask for them. Sorting by path makes the
// result independent of the order in which the file system lists entries.
std::vector<SourceFile> scanTree(const QString& root)
{
    std::vector<SourceFile> files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        // relativeFilePath gives no leading slash, so one is added: with the root /src, the file
        // /src/a/b.txt becomes /a/b.txt.
        files.push_back({QLatin1Char('/') + base.relativeFilePath(info.filePath()), info.size(),
                         info.lastModified().toUTC()});
    }
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return files;
}

// The two stores under one directory, made on first use.
class Stores {
public:
    // With create set, it first makes the key and both Dara stores, then opens them the same way
    // as an existing store. A missing key file is taken to mean that there is no store.
    Stores(const QString& path, bool create) : _path(path)
    {
        const QString keyPath = QDir(path).filePath(QStringLiteral("master-key"));
        if (create) {
            // A new key over existing data would make that data unreadable, so a directory that
            // already has a key is refused before anything is written.
            if (QFileInfo::exists(keyPath))
                die(QStringLiteral("%1 already holds a store").arg(path));
            QDir().mkpath(path);
            // QSaveFile puts the key in place only at commit(), so a failed write leaves no
            // partial key behind.
            QSaveFile out(keyPath);
            if (!out.open(QIODevice::WriteOnly) ||
                out.write(EntropyPool::randomBytes(SymmetricKey::keyBytes)) != SymmetricKey::keyBytes ||
                !out.commit())
                die(QStringLiteral("could not write %1").arg(keyPath));
            Dara::Store::initialize(QDir(path).filePath(QStringLiteral("content")));
            Dara::Store::initialize(QDir(path).filePath(QStringLiteral("metadata")));
        }
        QFile in(keyPath);
        if (!in.open(QIODevice::ReadOnly))
            die(QStringLiteral("no store at %1").arg(path));
        const ByteArray masterKey(in.readAll());
        _contentCas = open(QStringLiteral("content"));
        _metadataCas = open(QStringLiteral("metadata"));
        // Both encrypted stores use the same master key but separate stores beneath, so file
        // chunks and directory listings stay apart.
        _content = std::make_unique<EncryptedContentAddressed::Store>(*_contentCas, ConvergentEncryption(masterKey));
        _metadata = std::make_unique<EncryptedContentAddressed::Store>(*_metadataCas, ConvergentEncryption(masterKey));
    }

    // Goes from the top layer down, since the encrypted stores are built over the
    // content-addressed ones. It needs a living QCoreApplication for the deferred deletions, so a
    // Stores object must be gone before main's application is.
    ~Stores()
    {
        _content.reset();
        _metadata.reset();
        _contentCas.reset();
        _metadataCas.reset();
        // The Dara stores are deleted later: let them close their files now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    EncryptedContentAddressed::Store& content() { return *_content; }
    EncryptedContentAddressed::Store& metadata() { return *_metadata; }

    // Undoes setRootKey: the trailing newline is trimmed and the hex digits are turned back into
    // bytes.
    QByteArray rootKey() const
    {
        QFile in(QDir(_path).filePath(QStringLiteral("root")));
        if (!in.open(QIODevice::ReadOnly))
            die(QStringLiteral("no root key in %1").arg(_path));
        return QByteArray::fromHex(in.readAll().trimmed());
    }

    // The file is replaced as a whole at commit(), so a failure leaves the previous root key
    // readable. Call it only after both stores have committed, or the key could name data that is
    // not yet kept.
    void setRootKey(const QByteArray& key) const
    {
        QSaveFile out(QDir(_path).filePath(QStringLiteral("root")));
        if (!out.open(QIODevice::WriteOnly) || out.write(key.toHex() + '\n') < 0 || !out.commit())
            die(QStringLiteral("could not write the root key"));
    }

private:
    std::unique_ptr<ContentAddressed::Store> open(const QString& name)
    {
        return std::make_unique<ContentAddressed::Store>(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(
            new Dara::Store(QDir(_path).filePath(name))));
    }

    QString _path;
    std::unique_ptr<ContentAddressed::Store> _contentCas;
    std::unique_ptr<ContentAddressed::Store> _metadataCas;
    std::unique_ptr<EncryptedContentAddressed::Store> _content;
    std::unique_ptr<EncryptedContentAddressed::Store> _metadata;
};

// Runs work(i) for every i below count on the global thread pool, on at most
// jobs tasks at once, largest sizes first. The tasks wait for the puts of the
// content store, which run on the same pool, so jobs stays below its size.
// The first failure stops the others and is thrown here.
void runParallel(const std::vector<qint64>& sizes, int jobs, const std::function<void(size_t)>& work)
{
    // Holds indices into sizes, so that work gets the caller's own index whatever the order of
    // processing. Sizes {5, 900, 30} give the order {1, 2, 0}. Starting with the largest keeps a
    // big file from being left to one task at the end while the others have nothing to do.
    std::vector<size_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    QString error;
    const auto task = [&] {
        for (;;) {
            // The atomic increment hands each position to exactly one task. Once the list is used
            // up, each task draws one position past the end and returns.
            const size_t at = next++;
            // The failure flag is looked at between files only: a file already being worked on is
            // carried to its end.
            if (at >= order.size() || failed)
                return;
            try {
                work(order[at]);
            } catch (const Exception& e) {
                // Only the task that turns failed from false to true stores its message, so later
                // failures do not overwrite the first.
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!failed.exchange(true))
                    error = e.message();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!failed.exchange(true))
                    error = QString::fromUtf8(e.what());
            }
        }
    };
    std::vector<QFuture<void>> tasks;
    for (int i = 0; i < jobs; ++i)
        tasks.push_back(QtConcurrent::run(QThreadPool::globalInstance(), task));
    // The tasks refer to local variables of this function, so all of them must end before it
    // returns. After that, error can be read without the lock.
    for (QFuture<void>& t : tasks)
        t.waitForFinished();
    if (failed)
        die(error);
}

// Time summed over the file tasks.
struct TaskTimes {
    // These are sums over parallel tasks, so they can exceed the wall time of the phase: four
    // tasks that each read for 2 s add up to 8 s. They are atomic because the tasks add to them at
    // the same time.
    std::atomic<qint64> read{0};
    std::atomic<qint64> stream{0};
    std::atomic<qint64> bytes{0};
};

// Stores the files' content; their content keys, in the files' order.
std::vector<QByteArray> storeFiles(EncryptedContentAddressed::Store& store, const QString& root,
                                   const std::vector<SourceFile>& files, int jobs, TaskTimes& times)
{
    // One writer is shared by all file tasks, while each file gets its own KeyStream.
    const std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer(store.writer());
    const StreamChunker chunker = StreamChunker::largeChunks();
    // Sized before the tasks start, so the vector never reallocates and each task writes its own
    // slot keys[i] without a lock.
    std::vector<QByteArray> keys(files.size());
    std::vector<qint64> sizes;
    for (const SourceFile& f : files)
        sizes.push_back(f.size);
    runParallel(sizes, jobs, [&](size_t i) {
        const SourceFile& file = files[i];
        QFile in(root + file.path);
        // Unbuffered, so that Qt reads straight into the piece buffer and the read time does not
        // include a copy through a buffer of its own.
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw RuntimeException(QStringLiteral("could not open ") + in.fileName(), {}, HERE);
        KeyStream stream(writer, chunker);
        std::unique_ptr<char[]> buffer(new char[piece]);
        qint64 offset = 0;
        QElapsedTimer timer;
        for (;;) {
            // The timer is restarted before each read and each write, which keeps disk time and
            // key-stream time apart.
            timer.start();
            const qint64 n = in.read(buffer.get(), piece);
            times.read += timer.nsecsElapsed();
            if (n < 0)
                throw RuntimeException(QStringLiteral("could not read ") + in.fileName(), {}, HERE);
            if (n == 0)
                break;
            timer.start();
            if (stream.write(buffer.get(), quint64(offset), quint64(n)) != quint64(n))
                throw RuntimeException(QStringLiteral("could not store ") + in.fileName(), {}, HERE);
            times.stream += timer.nsecsElapsed();
            offset += n;
        }
        // The tree entry will carry the size found by the scan, so a file that grew or shrank
        // since then is refused, not stored with a size that contradicts its content.
        if (offset != file.size)
            throw RuntimeException(QStringLiteral("changed while read: ") + in.fileName(), {}, HERE);
        timer.start();
        // Fetching the key is counted as key-stream time as well.
        keys[i] = stream.getRootKey();
        times.stream += timer.nsecsElapsed();
        times.bytes += offset;
        // An empty file may have an empty key, and verify relies on that; for a file with content
        // an empty key is an error.
        if (offset > 0 && keys[i].isEmpty())
            throw RuntimeException(QStringLiteral("no key for ") + in.fileName(), {}, HERE);
    });
    return keys;
}

std::shared_ptr<File> fileEntry(const SourceFile& file, const QByteArray& key)
{
    // The entry's name is the last part of the path: /a/b/c.txt gives c.txt.
    return std::make_shared<File>(file.path.section(QLatin1Char('/'), -1), file.modificationTime,
                                  quint64(file.size), key);
}

// Every file of a stored tree by internal path.
void collectFiles(const Dir& dir, const QString& prefix, QMap<QString, std::shared_ptr<const File>>& out)
{
    // The root is passed with an empty prefix, so a file c in b in a gets the key /a/b/c, the form
    // of SourceFile::path. The root directory's own name does not appear in it.
    const QMap<QString, EntryPtr> entries = dir.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString path = prefix + QLatin1Char('/') + it.key();
        // isDir() decides which cast is valid; every entry that is not a directory is taken as a
        // File.
        if (it.value()->isDir())
            collectFiles(static_cast<const Dir&>(*it.value()), path, out);
        else
            out.insert(path, std::static_pointer_cast<const File>(it.value()));
    }
}

// Serves both modes. Without update the stored map stays empty, so every scanned file counts as
// changed and nothing is removed. With update it starts from the last stored tree and reads only
// the files that differ. The order matters: file contents are stored first because the tree
// entries need their keys, then the tree is serialized, then the stores commit, and the root key
// comes last.
QJsonObject ingest(const QString& storePath, const QString& tree, int jobs, bool update)
{
    QJsonObject result;
    QElapsedTimer total;
    total.start();
    QElapsedTimer phase;
    // Declared before the writer and the cache that are made from it, so that it is destroyed
    // after them.
    Stores stores(storePath, !update);
    const std::shared_ptr<EncryptedContentAddressed::WriterInterface> metadataWriter(stores.metadata().writer());
    EntryMapCache cache{Merkle::Store(stores.metadata()), Merkle::Store(stores.content())};
    result[QStringLiteral("open_s")] = seconds(total.nsecsElapsed());

    // The stored tree to start from, and which of its files are unchanged.
    std::shared_ptr<Dir> root;
    QMap<QString, std::shared_ptr<const File>> stored;
    if (update) {
        phase.start();
        const DirPtr previous = Dir::deserialize(stores.rootKey(), cache);
        if (!previous)
            die(QStringLiteral("could not load the stored tree"));
        collectFiles(*previous, QString(), stored);
        // The edits below go into a copy, while the entries collected in stored still describe the
        // previous tree.
        root = previous->copyDir();
        result[QStringLiteral("load_tree_s")] = seconds(phase.nsecsElapsed());
    } else {
        root = std::make_shared<Dir>(QStringLiteral("root"), QDateTime::currentDateTimeUtc(), QByteArray());
    }

    phase.start();
    const std::vector<SourceFile> all = scanTree(tree);
    std::vector<SourceFile> changed;
    for (const SourceFile& file : all) {
        const auto it = stored.constFind(file.path);
        // A file is read again when it is new or when either value differs: one with the same 100
        // bytes but a newer modification time counts as changed.
        if (it == stored.constEnd() || qint64((*it)->filesize()) != file.size ||
            (*it)->modificationTime() != file.modificationTime)
            changed.push_back(file);
    }
    result[QStringLiteral("scan_s")] = seconds(phase.nsecsElapsed());

    phase.start();
    TaskTimes times;
    // keys runs parallel to changed: keys[i] belongs to changed[i], which the loop that builds the
    // tree depends on.
    const std::vector<QByteArray> keys = storeFiles(stores.content(), tree, changed, jobs, times);
    result[QStringLiteral("files_s")] = seconds(phase.nsecsElapsed());
    result[QStringLiteral("files_read_task_s")] = seconds(times.read);
    result[QStringLiteral("files_stream_task_s")] = seconds(times.stream);

    // The new tree: changed and new files in, vanished ones out.
    phase.start();
    // One moment for all edits, so that every change of this run is entered with the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (size_t i = 0; i < changed.size(); ++i) {
        // Looked up in stored, which the edits leave alone, to choose between replacing an entry
        // and adding one.
        const bool known = stored.contains(changed[i].path);
        const auto entry = fileEntry(changed[i], keys[i]);
        if (!(known ? root->updateEntry(changed[i].path, entry, now) : root->insertEntry(changed[i].path, entry, now)))
            die(QStringLiteral("could not enter %1 in the tree").arg(changed[i].path));
    }
    // Built from all scanned files, not just the changed ones, or unchanged files would be deleted
    // from the tree. With /a, /b and /c stored and only /a and /c in the source, /b is removed and
    // removed becomes 1.
    QSet<QString> present;
    for (const SourceFile& file : all)
        present.insert(file.path);
    int removed = 0;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (!present.contains(it.key())) {
            if (!root->deleteEntry(it.key(), now))
                die(QStringLiteral("could not remove %1 from the tree").arg(it.key()));
            ++removed;
        }
    }
    result[QStringLiteral("tree_build_s")] = seconds(phase.nsecsElapsed());

    phase.start();
    // Must come before the metadata commit, because this is where the directory listings are
    // written through the cache. The returned key identifies the whole tree.
    const QByteArray rootKey = root->serialize(cache);
    result[QStringLiteral("tree_store_s")] = seconds(phase.nsecsElapsed());

    phase.start();
    const std::shared_ptr<EncryptedContentAddressed::WriterInterface> contentWriter(stores.content().writer());
    // Content commits first, and if that fails, metadata is not committed at all. Either failure
    // ends the program before setRootKey, so the root file still names the previous tree, if there
    // was one.
    if (!contentWriter->commit() || !metadataWriter->commit())
        die(QStringLiteral("commit failed"));
    stores.setRootKey(rootKey);
    result[QStringLiteral("commit_s")] = seconds(phase.nsecsElapsed());

    result[QStringLiteral("files")] = int(all.size());
    result[QStringLiteral("files_read")] = int(changed.size());
    result[QStringLiteral("files_removed")] = removed;
    // A double represents whole numbers exactly up to 2^53, far above the byte counts expected
    // here.
    result[QStringLiteral("bytes_read")] = double(times.bytes);
    result[QStringLiteral("tree_bytes")] = double(root->filesize());
    result[QStringLiteral("root_key")] = QString::fromLatin1(rootKey.toHex());
    result[QStringLiteral("total_s")] = seconds(total.nsecsElapsed());
    return result;
}

// Checks from cheap to costly: the number of files, then each file's path, size and time, and only
// then the bytes, in parallel. It writes nothing to the stores, and the first difference ends the
// program.
QJsonObject verify(const QString& storePath, const QString& tree, int jobs)
{
    QElapsedTimer total;
    total.start();
    Stores stores(storePath, false);
    EntryMapCache cache{Merkle::Store(stores.metadata()), Merkle::Store(stores.content())};
    const DirPtr root = Dir::deserialize(stores.rootKey(), cache);
    if (!root)
        die(QStringLiteral("could not load the stored tree"));
    QMap<QString, std::shared_ptr<const File>> stored;
    collectFiles(*root, QString(), stored);

    const std::vector<SourceFile> all = scanTree(tree);
    // Together with the lookup below this proves that both sides hold the same paths: if the
    // counts are equal and every source path is found, no stored file can be left over.
    if (int(all.size()) != stored.size())
        die(QStringLiteral("the tree holds %1 files, the source %2").arg(stored.size()).arg(all.size()));
    // entries and sizes are filled in the order of all, so the index i given to a task means the
    // same file in all three.
    std::vector<std::shared_ptr<const File>> entries;
    std::vector<qint64> sizes;
    for (const SourceFile& file : all) {
        const auto entry = stored.value(file.path);
        if (!entry)
            die(QStringLiteral("not in the stored tree: %1").arg(file.path));
        if (qint64(entry->filesize()) != file.size || entry->modificationTime() != file.modificationTime)
            die(QStringLiteral("size or time differs: %1").arg(file.path));
        entries.push_back(entry);
        sizes.push_back(file.size);
    }

    std::atomic<qint64> bytes{0};
    runParallel(sizes, jobs, [&](size_t i) {
        const SourceFile& file = all[i];
        QFile in(tree + file.path);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw RuntimeException(QStringLiteral("could not open ") + in.fileName(), {}, HERE);
        // An empty file has no content key to open a stream with, so the check is that its key is
        // indeed empty. The source has been opened by then, so a file that has disappeared is
        // still reported.
        if (file.size == 0) {
            if (!entries[i]->contentKey().isEmpty())
                throw RuntimeException(QStringLiteral("content key of an empty file: ") + file.path, {}, HERE);
            return;
        }
        KeyStream stream(std::shared_ptr<EncryptedContentAddressed::ReaderInterface>(stores.content().reader()),
                         entries[i]->contentKey());
        // The loop below compares only the source's length, so without this check a longer stored
        // file would pass unnoticed.
        if (stream.size() != quint64(file.size))
            throw RuntimeException(QStringLiteral("stored size differs: ") + file.path, {}, HERE);
        std::unique_ptr<char[]> source(new char[piece]);
        std::unique_ptr<char[]> copy(new char[piece]);
        // The stored stream is asked for just as many bytes as the source gave. A file of 2621440
        // bytes is compared at offsets 0, 1048576 and 2097152, the last time with 524288 bytes.
        // Reaching the end of the source early is an error.
        for (qint64 offset = 0; offset < file.size;) {
            const qint64 n = in.read(source.get(), piece);
            if (n <= 0)
                throw RuntimeException(QStringLiteral("could not read ") + in.fileName(), {}, HERE);
            if (stream.read(copy.get(), quint64(offset), quint64(n)) != quint64(n) ||
                std::memcmp(source.get(), copy.get(), size_t(n)) != 0)
                throw RuntimeException(
                    QStringLiteral("differs from its source: %1 in bytes %2 to %3").arg(file.path).arg(offset).arg(offset + n),
                    {}, HERE);
            offset += n;
        }
        bytes += file.size;
    });

    QJsonObject result;
    result[QStringLiteral("files_verified")] = int(all.size());
    result[QStringLiteral("bytes_verified")] = double(bytes);
    result[QStringLiteral("total_s")] = seconds(total.nsecsElapsed());
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    // Half the pool, but at least one: 8 threads give 4 jobs, and a single thread gives 1.
    int jobs = std::max(1, QThreadPool::globalInstance()->maxThreadCount() / 2);
    const int jobsAt = arguments.indexOf(QStringLiteral("--jobs"));
    // The option and its value are taken out wherever they stand, which leaves the three
    // positional arguments. A value that is not a number becomes 0 and is refused below; an option
    // without a value stays in the list and spoils the count.
    if (jobsAt >= 0 && jobsAt + 1 < arguments.size()) {
        jobs = arguments.at(jobsAt + 1).toInt();
        arguments.erase(arguments.begin() + jobsAt, arguments.begin() + jobsAt + 2);
    }
    const int poolSize = QThreadPool::globalInstance()->maxThreadCount();
    // At least one pool thread must remain for the puts that the file tasks wait for. A pool of 8
    // allows 1 to 7 jobs; a pool of one thread allows only 1.
    if (arguments.size() != 3 || jobs < 1 || (poolSize > 1 && jobs >= poolSize) || (poolSize <= 1 && jobs != 1))
        die(QStringLiteral("usage: bench_ingest ingest|update|verify STORE TREE [--jobs N], N below the pool size %1")
                .arg(poolSize));
    const QString mode = arguments.at(0);
    // absolutePath also drops a trailing slash, so that appending a path that begins with one
    // gives a proper file name.
    const QString store = QDir(arguments.at(1)).absolutePath();
    const QString tree = QDir(arguments.at(2)).absolutePath();
    if (!QFileInfo(tree).isDir())
        die(QStringLiteral("no directory %1").arg(tree));

    // Comes before any store is opened, because creating one already draws a random key.
    Cryptography::init();
    QJsonObject result;
    try {
        if (mode == QLatin1String("ingest") || mode == QLatin1String("update"))
            result = ingest(store, tree, jobs, mode == QLatin1String("update"));
        else if (mode == QLatin1String("verify"))
            result = verify(store, tree, jobs);
        else
            die(QStringLiteral("unknown mode %1").arg(mode));
    } catch (const Exception& e) {
        die(e.message());
    }
    result[QStringLiteral("mode")] = mode;
    result[QStringLiteral("jobs")] = jobs;
    // Standard output carries only this one line, as errors go to standard error, so a script can
    // parse it directly.
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}
