#include "TreeImporter.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/KeyStream.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The piece of a file read and written at a time.
constexpr quint64 treeImportPieceBytes = 1 << 20;

// How long a file just changed is waited for until a further change would
// show in its times, before it counts as changing.
constexpr qint64 settleLimitNanoseconds = 3000000000LL;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

RuntimeException couldNotRead(const QByteArray& path, int error)
{
    return RuntimeException(
        QStringLiteral("Could not read %1: %2").arg(TreeImporter::displayPath(path), errnoText(error)), {}, HERE);
}

RuntimeException notRegular(const QByteArray& path)
{
    return RuntimeException(QStringLiteral("%1 is not a regular file or directory and cannot be committed")
                                .arg(TreeImporter::displayPath(path)),
                            {}, HERE);
}

// Closes a file descriptor when it goes.
class OpenFile {
public:
    explicit OpenFile(int fd) : _fd(fd) {}
    ~OpenFile()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF) at the start of the bytes; 0 when
// they do not start with one.
int utf8SequenceLength(const unsigned char* s, std::size_t available)
{
    const unsigned char lead = s[0];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (available < std::size_t(length))
        return 0;
    if (s[1] < low || s[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    }
    return length;
}

bool isValidUtf8(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const std::size_t size = std::size_t(bytes.size());
    for (std::size_t i = 0; i < size;) {
        const int length = utf8SequenceLength(data + i, size - i);
        if (length == 0)
            return false;
        i += std::size_t(length);
    }
    return true;
}

QByteArray childPath(const QByteArray& parent, const QByteArray& name)
{
    return parent.endsWith('/') ? parent + name : parent + '/' + name;
}

// The names in the folder, "." and ".." left out, in byte order. A folder
// that cannot be opened or read throws naming it.
std::vector<QByteArray> folderNames(const QByteArray& path)
{
    DIR* folder = ::opendir(path.constData());
    if (!folder)
        throw couldNotRead(path, errno);
    std::vector<QByteArray> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    if (error != 0)
        throw couldNotRead(path, error);
    std::sort(names.begin(), names.end());
    return names;
}

// What make gives; the model's refusal with the path that it concerns.
template <typename Make>
auto namingPath(const QByteArray& path, const Make& make)
{
    try {
        return make();
    } catch (const RuntimeException& e) {
        throw RuntimeException(QStringLiteral("%1: %2").arg(e.message(), TreeImporter::displayPath(path)), {}, HERE);
    }
}

bool sameState(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

qint64 nanoseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000000000LL + qint64(time.tv_nsec);
}

// Looks at the open file (into info) at a moment from which on every change
// to it shows in its change time. The kernel stamps a change with its coarse
// clock (a tick of a few milliseconds), cut to the file system's
// granularity: a change within the tick of the file's last change would
// leave its times as they are. So while the coarse clock has not passed the
// file's change time, it is looked at again a millisecond later; a change
// time of whole seconds is taken for a file system that keeps whole seconds
// (or two, as FAT does). False when the file did not settle so within a few
// seconds (waited counts the time spent on the file); a change time further
// ahead than that (the clock was set back) needs no wait: a change then
// stamps a time before it.
bool lookWhenChangesShow(int fd, const QByteArray& path, struct stat& info, qint64& waited)
{
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (::fstat(fd, &info) != 0)
            throw couldNotRead(path, errno);
        qint64 last = nanoseconds(info.st_ctim);
        if (info.st_ctim.tv_nsec == 0 && info.st_mtim.tv_nsec == 0)
            last += 2000000000LL;
        const qint64 ahead = last - nanoseconds(now);
        if (ahead < 0)
            return true;
        if (ahead > settleLimitNanoseconds)
            return true;
        if (waited >= settleLimitNanoseconds)
            return false;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
        waited += pause.tv_nsec;
    }
}

} // namespace

TreeImporter::TreeImporter(ProjectStore& store) : _store(store), _content(store.content(true))
{
    if (!_content.plaintext())
        throw RuntimeException("The project's content cannot be written on this device (it holds no content key)",
                               {}, HERE);
}

QString TreeImporter::displayPath(const QByteArray& path)
{
    const auto* data = reinterpret_cast<const unsigned char*>(path.constData());
    const std::size_t size = std::size_t(path.size());
    QByteArray shown;
    shown.reserve(path.size());
    for (std::size_t i = 0; i < size;) {
        const int length = utf8SequenceLength(data + i, size - i);
        if (length == 0) {
            shown += "\\x" + QByteArray::number(data[i], 16).rightJustified(2, '0');
            ++i;
        } else {
            shown.append(path.constData() + i, length);
            i += std::size_t(length);
        }
    }
    return QString::fromUtf8(shown);
}

QString TreeImporter::entryName(const QByteArray& name, const QByteArray& path)
{
    const QString text = QString::fromUtf8(name);
    if (!isValidUtf8(name) || text.toUtf8() != name)
        throw RuntimeException(
            QStringLiteral("%1 has a name that is not valid UTF-8, which a version cannot hold: rename it")
                .arg(displayPath(path)),
            {}, HERE);
    return text;
}

QDateTime TreeImporter::modificationTime(const timespec& time)
{
    // The millisecond the time falls in: the nanoseconds are never negative.
    qint64 msecs = 0;
    if (__builtin_mul_overflow(qint64(time.tv_sec), qint64(1000), &msecs) ||
        __builtin_add_overflow(msecs, qint64(time.tv_nsec / 1000000), &msecs))
        return QDateTime();
    const QDateTime result = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    // A time the stored form would write as invalid is no time either.
    if (!result.isValid() || result.toMSecsSinceEpoch() != msecs ||
        Bix::dateTimeFromSint(Bix::dateTimeToSint(result)) != result)
        return QDateTime();
    return result;
}

std::shared_ptr<Dir> TreeImporter::import(const QDir& directory, const QString& rootName)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(directory).absolutePath()));
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw RuntimeException(QStringLiteral("%1 is not a directory").arg(directory.path()), {}, HERE);
    std::shared_ptr<Dir> root;
    {
        // The store's one writer is shared by every file and released
        // before the commit takes it.
        Merkle::Writer writer = _content.merkle().writer();
        root = importDirectory(path, rootName, info, writer);
    }
    if (!_content.commit())
        throw RuntimeException("Could not commit the project's content store", {}, HERE);
    return root;
}

std::shared_ptr<Dir> TreeImporter::importDirectory(const QByteArray& path, const QString& name,
                                                   const struct stat& info, Merkle::Writer& writer)
{
    auto entries = std::make_shared<QMap<QString, EntryPtr>>();
    for (const QByteArray& childName : folderNames(path)) {
        const QByteArray child = childPath(path, childName);
        const QString entry = entryName(childName, child);
        struct stat childInfo {};
        if (::lstat(child.constData(), &childInfo) != 0)
            throw couldNotRead(child, errno);
        if (S_ISLNK(childInfo.st_mode))
            throw RuntimeException(
                QStringLiteral("%1 is a symbolic link: only regular files and directories can be committed")
                    .arg(displayPath(child)),
                {}, HERE);
        if (S_ISDIR(childInfo.st_mode))
            entries->insert(entry, importDirectory(child, entry, childInfo, writer));
        else if (S_ISREG(childInfo.st_mode))
            entries->insert(entry, importFile(child, entry, writer));
        else
            throw notRegular(child);
    }
    return namingPath(path, [&] { return Dir::create(name, modificationTime(info.st_mtim), entries, QByteArray()); });
}

std::shared_ptr<File> TreeImporter::importFile(const QByteArray& path, const QString& name, Merkle::Writer& writer)
{
    // Not blocking: a FIFO put in the file's place meanwhile is refused below
    // instead of waited for.
    const OpenFile file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0)
        throw couldNotRead(path, errno);
    struct stat before {};
    if (::fstat(file.fd(), &before) != 0)
        throw couldNotRead(path, errno);
    if (!S_ISREG(before.st_mode))
        throw notRegular(path);
    std::vector<char> piece;
    qint64 waited = 0;
    for (int attempt = 1;; ++attempt) {
        if (lookWhenChangesShow(file.fd(), path, before, waited)) {
            // Read no further than the size looked at: what a writer adds
            // meanwhile is a change, not more to read.
            const quint64 size = quint64(before.st_size);
            piece.resize(std::size_t(std::min(size, treeImportPieceBytes)));
            const std::unique_ptr<KeyStream> stream = writer.open(_store.contentStreamChunker());
            quint64 offset = 0;
            while (offset < size) {
                const ssize_t count = ::pread(file.fd(), piece.data(), std::min(size - offset, treeImportPieceBytes),
                                              off_t(offset));
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0)
                    throw couldNotRead(path, errno);
                if (count == 0)
                    break; // shorter than it was: changed
                if (stream->write(piece.data(), offset, quint64(count)) != quint64(count))
                    throw RuntimeException(QStringLiteral("Could not store all of %1").arg(displayPath(path)), {},
                                           HERE);
                offset += quint64(count);
                if (_pieceReadHook)
                    _pieceReadHook(path, attempt, offset);
            }
            struct stat after {};
            if (::fstat(file.fd(), &after) != 0)
                throw couldNotRead(path, errno);
            if (offset == size && sameState(before, after)) {
                const QByteArray key = stream->getRootKey();
                return namingPath(path, [&] {
                    return std::make_shared<File>(name, modificationTime(before.st_mtim), size, key);
                });
            }
        }
        if (attempt == fileReadAttempts)
            throw RuntimeException(QStringLiteral("%1 changed while it was read, each of the %2 times: commit it again "
                                                  "once nothing writes to it")
                                       .arg(displayPath(path))
                                       .arg(fileReadAttempts),
                                   {}, HERE);
    }
}
