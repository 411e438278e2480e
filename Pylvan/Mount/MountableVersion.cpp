/*
 * Serves one project version to the mount layer as a tree that can be looked up and read but not
 * changed. Metadata calls resolve the path from the version's root each time and take no lock.
 * File content goes through a handle: open resolves the path and files a key stream under the
 * caller's handle, read looks that stream up again, and close erases it. These three share the
 * handle map and the mutex that guards it. The changing operations touch nothing and report
 * failure.
 */
#include "Pylvan/Mount/MountableVersion.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Util/Utilities.h"

#include <QMutexLocker>

#include <algorithm>

MountableVersion::MountableVersion(const QSharedPointer<ProjectVersion>& version, Merkle::Reader reader,
                                   QObject* parent)
    : Mountable(parent), _version(version), _reader(std::move(reader))
{
    // Checked once here, so the other methods can use _version without a null test.
    if (!_version || !_version->isDecryptable())
        throw RuntimeException(QStringLiteral("Can not mount a non-decryptable ProjectVersion"), {}, HERE);
}

MountableVersion::~MountableVersion() = default;

QSharedPointer<ProjectVersion> MountableVersion::version() const
{
    return _version;
}

// Turns a RuntimeException from loading the tree into null, so statEntry and listEntries answer an
// unreadable tree just as they answer a missing path.
EntryPtr MountableVersion::entryFromPath(const QString& path) const
{
    try {
        const DirPtr root = _version->root();
        if (!root)
            return nullptr;
        return root->entryFromPath(path);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to get entry from path.", e.message());
        return nullptr;
    }
}

void MountableVersion::onMount() {}

void MountableVersion::onUnmount() {}

QString MountableVersion::name() const
{
    // A missing name or root key becomes empty text, so the underscore is there in any case.
    return _version->name().value_or(QString()) + QStringLiteral("_") +
           toBase64Url(_version->rootKey().value_or(QByteArray()));
}

bool MountableVersion::setName(const QString&)
{
    return false;
}

std::optional<Stat> MountableVersion::statEntry(const QString& path) const
{
    const EntryPtr entry = entryFromPath(path);
    if (!entry)
        return std::nullopt;
    return entry->stat(false);
}

std::optional<Mountable::Listing> MountableVersion::listEntries(const QString& path) const
{
    // The cast gives null both for a null entry and for a file, so one test covers a missing path
    // and a path that is no directory.
    const std::shared_ptr<const Dir> dir = std::dynamic_pointer_cast<const Dir>(entryFromPath(path));
    if (!dir)
        return std::nullopt;
    Listing listing;
    for (const EntryPtr& child : dir->entries())
        listing.append(ListEntry(child->name(), child->stat(true)));
    return listing;
}

bool MountableVersion::remove(const QString& path)
{
    LOG_ERROR("Operation unsupported.", path);
    return false;
}

bool MountableVersion::mkdir(const QString& path)
{
    LOG_ERROR("Operation unsupported.", path);
    return false;
}

bool MountableVersion::rename(const QString& oldPath, const QString& newPath)
{
    LOG_ERROR("Operation unsupported.", oldPath, newPath);
    return false;
}

bool MountableVersion::copy(const QString& from, const QString& to)
{
    LOG_BUG("Operation unsupported.", from, to);
    return false;
}

bool MountableVersion::setModificationTime(const QString& path, quint64)
{
    LOG_ERROR("Operation unsupported.", path);
    return false;
}

bool MountableVersion::mkfile(const QString& path, bool)
{
    LOG_ERROR("Operation unsupported.", path);
    return false;
}

bool MountableVersion::writable(const QString&) const
{
    return false;
}

bool MountableVersion::open(const QString& path, Mountable::FileHandle handle, Mountable::Flags)
{
    QMutexLocker locker(&_mutex);
    // Checked first because emplace would leave an existing entry in place, and the caller would
    // then read the earlier file.
    if (_handles.count(handle) != 0) {
        LOG_ERROR("Handle already exists.");
        return false;
    }
    EntryPtr entry;
    try {
        const DirPtr root = _version->root();
        if (root)
            entry = root->entryFromPath(path);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Could not get root dir from ProjectVersion.", e.message());
        return false;
    }
    if (!entry || !entry->isFile()) {
        LOG_ERROR("Entry is not a file.", path);
        return false;
    }
    const std::shared_ptr<const File> file = std::dynamic_pointer_cast<const File>(entry);
    if (!file) {
        LOG_ERROR("Can't cast entry to File", path);
        return false;
    }
    if (!file->contentKey().isEmpty()) {
        // The stream is opened before the map is touched, so a reader that throws leaves no
        // half-open handle behind. The size is stored beside it because read needs it as its
        // limit.
        std::unique_ptr<KeyStream> stream = _reader.open(file->contentKey());
        _handles.emplace(handle, std::make_pair(std::move(stream), file->filesize()));
        return true;
    }
    if (file->filesize() != 0) {
        LOG_ERROR("Content key is empty, but file size is not 0, refusing to open.", path);
        return false;
    }
    // The null stream marks an open empty file: read answers 0 for it, while an unknown handle
    // throws.
    _handles.emplace(handle, std::make_pair(std::unique_ptr<KeyStream>(), quint64(0)));
    return true;
}

qint64 MountableVersion::read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for reading file in MountableVersion."), {}, HERE);
    KeyStream* stream = found->second.first.get();
    if (!stream)
        return 0;
    // Never more than the bytes left, whatever length is asked. Content
    // that is not in the store throws from the stream.
    const quint64 size = found->second.second;
    // Settles the end of the file before the unsigned subtraction below, which would wrap around
    // for an offset past the size. With size 10, offset 8 and length 100 the stream is asked for
    // min(100, 2) = 2 bytes; with offset 10 the answer is 0.
    if (offset >= size || length == 0)
        return 0;
    return qint64(stream->read(data, offset, std::min(length, size - offset)));
}

qint64 MountableVersion::write(const Mountable::FileHandle&, quint64, quint64, const char*)
{
    LOG_BUG("FileHandle::write operation unsupported.");
    return 0;
}

bool MountableVersion::truncate(const Mountable::FileHandle&, quint64)
{
    LOG_BUG("FileHandle::truncate operation unsupported.");
    return false;
}

bool MountableVersion::close(const Mountable::FileHandle& handle)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for closing file in MountableVersion.");
        return false;
    }
    // Destroys the stream with its entry, after which the same handle value can be opened again.
    _handles.erase(found);
    return true;
}
