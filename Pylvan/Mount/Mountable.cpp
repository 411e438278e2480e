/*
 * Supplies file helpers on top of a view's basic operations: drawing handles, reading or writing a
 * whole file, and copying a tree from one view to another. Opening draws a process-wide number
 * first and then asks the view to open the path under it. The copier recurses through directories
 * and moves an existing target file aside until its replacement is complete. Failures surface as
 * exceptions from the whole-file helpers but as false from the copier.
 */
#include "Pylvan/Mount/Mountable.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"
#include "Wemba/Util/Utilities.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// The process-wide handle counter; the first handle drawn is 11.
std::atomic<Mountable::FileHandle> lastFileHandle{10};

// The copier's buffer: file contents move in chunks of at most this size.
constexpr quint64 copyChunkBytes = 1048576;

// The random bytes whose base64url text names a moved-aside target file.
constexpr unsigned asideNameBytes = 32;

// One handle the copier holds in one view, closed at most once.
class CopyHandle {
public:
    // The view is held by reference and must outlive this object.
    explicit CopyHandle(Mountable& view) : _view(view) {}
    ~CopyHandle() { close(); }
    CopyHandle(const CopyHandle&) = delete;
    CopyHandle& operator=(const CopyHandle&) = delete;

    // Call it only while nothing is open: a second call would overwrite the first handle without
    // closing it.
    void open(const QString& path, Mountable::Flags flags)
    {
        _handle = _view.openFile(path, flags);
        // Set only after openFile has returned, so that a failed open leaves nothing for the
        // destructor to close.
        _open = true;
    }
    const Mountable::FileHandle& handle() const { return _handle; }
    // Gives the handle back; the view's answer does not matter to the copy.
    void close()
    {
        if (!_open)
            return;
        // Cleared before the attempt, so that a close that fails is not repeated by the
        // destructor.
        _open = false;
        // The destructor calls this too, possibly while another exception is unwinding, so a
        // RuntimeException must not escape.
        try {
            (void)_view.close(_handle);
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not close file handle.", e.message());
        }
    }

private:
    Mountable& _view;
    Mountable::FileHandle _handle = 0;
    bool _open = false;
};

// Puts a moved-aside target back: the new target goes, the old one returns.
void restore(Mountable& toMountable, const QString& tmpPath, const QString& toPath)
{
    // An empty tmpPath means that no target was moved aside, so there is nothing to put back.
    if (tmpPath.isEmpty())
        return;
    (void)toMountable.remove(toPath);
    // Comes after the removal so that toPath is free. If it fails, the old contents stay under
    // tmpPath, which the log names.
    if (!toMountable.rename(tmpPath, toPath))
        LOG_ERROR("Could not restore the temp file.", tmpPath, toPath);
}

} // namespace

Mountable::Mountable(QObject* parent) : QObject(parent) {}

Mountable::~Mountable() = default;

bool Mountable::flush()
{
    return true;
}

Mountable::FileHandle Mountable::generateFileHandle() const
{
    // fetch_add returns the value before the addition, hence the 1: a counter at 10 yields 11.
    // Relaxed order is enough because only uniqueness matters and no other data is published
    // through the counter.
    return lastFileHandle.fetch_add(1, std::memory_order_relaxed) + 1;
}

Mountable::FileHandle Mountable::openFile(const QString& path, Flags flags)
{
    const FileHandle handle = generateFileHandle();
    // A refused open uses up its number; it is not handed out again.
    if (!open(path, handle, flags))
        throw RuntimeException(QStringLiteral("Can't open file"), {{QStringLiteral("path"), path}}, HERE);
    return handle;
}

QByteArray Mountable::readFile(const QString& path)
{
    const std::optional<Stat> stat = statEntry(path);
    if (!stat)
        throw RuntimeException(QStringLiteral("No such file"), {{QStringLiteral("path"), path}}, HERE);
    // Must come before the size is narrowed to int for the byte array below.
    if (stat->size > MerkleTree::maximumByteArraySize)
        throw RuntimeException(QStringLiteral("File is too large to read at once"),
                               {{QStringLiteral("path"), path}, {QStringLiteral("size"), QString::number(stat->size)}},
                               HERE);
    CopyHandle file(*this);
    file.open(path, ReadOnly);
    QByteArray content(int(stat->size), '\0');
    quint64 got = 0;
    // Short reads are allowed: for 10 bytes, a first read of 4 is followed by a request for 6 at
    // offset 4. An empty file skips the loop.
    while (got < stat->size) {
        const qint64 count = read(file.handle(), got, stat->size - got, content.data() + got);
        // A count above the request counts as failure too; otherwise got would pass the size and
        // the next subtraction would wrap around.
        if (count <= 0 || quint64(count) > stat->size - got)
            break;
        got += quint64(count);
    }
    file.close();
    if (got != stat->size)
        throw RuntimeException(QStringLiteral("Couldn't read file"),
                               {{QStringLiteral("path"), path},
                                {QStringLiteral("size"), QString::number(stat->size)},
                                {QStringLiteral("read"), QString::number(got)}},
                               HERE);
    return content;
}

// Needs mkfile to accept the path first. The data goes out in a single call, and a short count is
// an error, not a reason to continue as in readFile. The result of close counts here, unlike in
// CopyHandle.
void Mountable::writeFile(const QString& path, const QByteArray& data)
{
    if (!mkfile(path, false))
        throw RuntimeException(QStringLiteral("Couldn't make file"), {{QStringLiteral("path"), path}}, HERE);
    const FileHandle handle = openFile(path, ReadWrite);
    if (write(handle, 0, quint64(data.size()), data.constData()) != qint64(data.size()))
        throw RuntimeException(QStringLiteral("Couldn't write file"), {{QStringLiteral("path"), path}}, HERE);
    if (!close(handle))
        throw RuntimeException(QStringLiteral("Couldn't close file"), {{QStringLiteral("path"), path}}, HERE);
}

// Returns true only when everything was copied. A directory copy that fails part-way leaves in
// place the children already copied.
bool Mountable::copier(Mountable& fromMountable, Mountable& toMountable, const QString& fromPath,
                       const QString& toPath)
{
    if (!toMountable.writable(toPath))
        return false;
    const std::optional<Stat> source = fromMountable.statEntry(fromPath);
    if (!source)
        return false;

    if (source->type == Stat::Dir) {
        // Directories are not merged: an existing target of either kind is refused, whereas a file
        // source replaces its target.
        if (toMountable.statEntry(toPath)) {
            LOG_BUG("Source is a Dir and target exists.", fromPath);
            return false;
        }
        // Created before the children are visited, since their target paths lie inside it.
        if (!toMountable.mkdir(toPath))
            return false;
        const std::optional<Listing> entries = fromMountable.listEntries(fromPath);
        if (INVARIANT_FAILED(!entries))
            return false;
        for (const ListEntry& child : *entries) {
            // Child "b" of "/a" copied to "/x" goes from "/a/b" to "/x/b". Each child passes
            // through all the checks above again.
            const QString subPath = QStringLiteral("/") + child.first;
            if (INVARIANT_FAILED(!copier(fromMountable, toMountable, fromPath + subPath, toPath + subPath)))
                return false;
        }
        return true;
    }

    if (source->type == Stat::File) {
        // Stays empty when there was no earlier target, which the restore and removal steps below
        // rely on.
        QString tmpPath;
        if (toMountable.statEntry(toPath)) {
            // Base64url text contains no slash, so the aside name stays in the target's own
            // directory.
            tmpPath = toPath + toBase64Url(EntropyPool::randomBytes(asideNameBytes));
            if (!toMountable.rename(toPath, tmpPath))
                return false;
        }
        if (!toMountable.mkfile(toPath, false)) {
            LOG_ERROR("Could not make file.", toPath);
            restore(toMountable, tmpPath, toPath);
            return false;
        }
        // An empty source is finished once mkfile succeeds, without opening either side.
        if (source->size > 0) {
            // Both handles are given back before a moved-aside file returns,
            // so that neither view keeps the file open (or locked) meanwhile.
            CopyHandle from(fromMountable);
            CopyHandle to(toMountable);
            bool failed = false;
            try {
                from.open(fromPath, ReadOnly);
                to.open(toPath, ReadWrite);
                // A 300-byte source gets a 300-byte buffer, a larger one at most copyChunkBytes;
                // the size is never 0 here, so each pass makes progress.
                std::vector<char> buffer(std::size_t(std::min(source->size, copyChunkBytes)));
                quint64 offset = 0;
                quint64 remaining = source->size;
                while (remaining > 0 && !failed) {
                    // A source of 2500000 bytes moves as 1048576, 1048576 and 402848.
                    const quint64 chunk = std::min(quint64(buffer.size()), remaining);
                    // Unlike in readFile, a short count is a failure, so a source that has shrunk
                    // since statEntry fails the copy.
                    if (fromMountable.read(from.handle(), offset, chunk, buffer.data()) != qint64(chunk)) {
                        LOG_ERROR("Could not read file.", fromPath);
                        failed = true;
                    } else if (toMountable.write(to.handle(), offset, chunk, buffer.data()) != qint64(chunk)) {
                        LOG_ERROR("Could not write file.", toPath);
                        failed = true;
                    }
                    offset += chunk;
                    remaining -= chunk;
                }
            } catch (const RuntimeException& e) {
                LOG_ERROR("Could not open file.", fromPath, e.message());
                // Recorded instead of returned, so that both handles are closed before the old
                // target comes back.
                failed = true;
            }
            // Both handles are given back before a moved-aside file returns,
            // so that neither view keeps the file open (or locked) meanwhile.
            from.close();
            to.close();
            if (failed) {
                restore(toMountable, tmpPath, toPath);
                return false;
            }
        }
        // The old file goes only now that the new one is complete. If removal fails, the result is
        // false although toPath holds the whole copy.
        if (!tmpPath.isEmpty() && !toMountable.remove(tmpPath)) {
            LOG_ERROR("Could not remove the temp file.", tmpPath);
            return false;
        }
        return true;
    }

    // Reached only for a type number that is neither Dir nor File.
    LOG_BUG("Cant copy entry of this type: Unimplemented", fromPath, toPath);
    return false;
}
