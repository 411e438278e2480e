/*
 * Serves a file tree from one map of full path to node, so a test can see what a caller did to a
 * mount and how it copes with a failing call. An open handle maps to a path, not to a node, so
 * each read or write looks its file up again. The recording methods add their call to the log
 * before they check anything, so refused calls show up too. One mutex guards the nodes, the
 * handles and the log; the switches and the set-up methods take no lock and belong before any
 * concurrent use.
 */
#pragma once

#include "Pylvan/Mount/Mountable.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDateTime>
#include <QMutex>
#include <QStringList>

#include <map>

namespace MountTesting {

// A writable view held in memory that records the calls that change or read
// something ("read 13 0 1048576", "rename /a /b", ...), with switches that
// make one call fail. Paths follow the tree's rules: "" and "/" name the
// root; an entry's parent must be a directory.
class MemoryView : public Mountable {
public:
    // A directory carries an empty content; open() refuses directories, so bytes are normally
    // written to files only.
    struct Node {
        bool dir = false;
        QByteArray content;
    };

    // Switches.
    bool readOnly = false;      // writable() answers false everywhere
    bool refuseMkfile = false;  // mkfile answers false
    bool refuseRename = false;  // rename answers false
    // The index counts reads over all handles together. The default of -1 matches no read, since
    // counting starts at 0.
    int shortReadAt = -1;       // this read (counted from 0) gives one byte less
    int throwReadAt = -1;       // this read throws RuntimeException "disk gone"
    int shortWriteAt = -1;      // this write writes one byte less
    // Zero means no limit. With 4, a caller asking for 10 bytes gets 4 and has to ask again.
    quint64 readStep = 0;       // when set, a read gives at most this many bytes
    // statEntry() still reports the full size. With 10 bytes of content and 4 visible, a reader is
    // told 10, gets 4 and then 0, as if the file ended early.
    quint64 visibleBytes = ~0ULL; // reads see only the first bytes of a file

    // The root must exist from the start, because parentIsDir() looks it up before anything can be
    // made at the top level.
    MemoryView() { _nodes.emplace(QStringLiteral("/"), Node{true, {}}); }

    // Test set-up, not recorded.
    void putFile(const QString& path, const QByteArray& content) { _nodes[normal(path)] = Node{false, content}; }
    // Set-up replaces what is at the path and does not check the parent. An entry put under a
    // missing directory can be opened by its path, but no listing from the root leads to it.
    void putDir(const QString& path) { _nodes[normal(path)] = Node{true, {}}; }
    std::map<QString, Node> nodes() const
    {
        QMutexLocker locker(&_mutex);
        return _nodes;
    }
    // A missing path and an empty file both give an empty array; use nodes() to tell them apart.
    QByteArray content(const QString& path) const
    {
        QMutexLocker locker(&_mutex);
        const auto found = _nodes.find(normal(path));
        return found == _nodes.end() ? QByteArray() : found->second.content;
    }
    QStringList calls() const
    {
        QMutexLocker locker(&_mutex);
        return _calls;
    }
    // The calls whose text starts with the word.
    QStringList calls(const QString& word) const
    {
        QStringList matching;
        // Goes through calls(), which takes the mutex, so this method must not hold it itself.
        for (const QString& call : calls())
            if (call.section(' ', 0, 0) == word)
                matching << call;
        return matching;
    }
    std::size_t openHandles() const
    {
        QMutexLocker locker(&_mutex);
        return _handles.size();
    }

    void onMount() override {}
    void onUnmount() override {}
    QString name() const override { return QStringLiteral("memory"); }
    bool setName(const QString&) override { return false; }

    std::optional<Stat> statEntry(const QString& path) const override
    {
        QMutexLocker locker(&_mutex);
        const auto found = _nodes.find(normal(path));
        if (found == _nodes.end())
            return std::nullopt;
        Stat stat;
        stat.type = found->second.dir ? Stat::Dir : Stat::File;
        stat.size = found->second.dir ? 0 : quint64(found->second.content.size());
        // Counts direct children only, not the whole subtree.
        stat.childCount = found->second.dir ? qint32(children(found->first).size()) : 0;
        // A fixed time keeps results the same from run to run.
        stat.modificationTime = QDateTime(QDate(2026, 3, 14), QTime(9, 0), Qt::UTC);
        stat.writable = !readOnly;
        return stat;
    }

    std::optional<Mountable::Listing> listEntries(const QString& path) const override
    {
        QMutexLocker locker(&_mutex);
        const auto found = _nodes.find(normal(path));
        if (found == _nodes.end() || !found->second.dir)
            return std::nullopt;
        Listing listing;
        // children() returns its own list, so the loop holds no iterator into the map while the
        // mutex is released below.
        for (const QString& child : children(found->first)) {
            // statEntry() locks the same mutex, which is not recursive; calling it with the lock
            // held would deadlock.
            locker.unlock();
            const std::optional<Stat> stat = statEntry(child);
            locker.relock();
            listing.append(ListEntry(child.section('/', -1), *stat));
        }
        return listing;
    }

    bool remove(const QString& path) override
    {
        QMutexLocker locker(&_mutex);
        _calls << "remove " + path;
        const QString key = normal(path);
        // The root cannot go, and erase() gives 0 for an unknown path.
        if (key == "/" || _nodes.erase(key) == 0)
            return false;
        // The added slash keeps siblings: removing "/a" drops "/a/b" but not "/ab".
        for (auto it = _nodes.begin(); it != _nodes.end();)
            it = it->first.startsWith(key + "/") ? _nodes.erase(it) : std::next(it);
        return true;
    }

    bool mkdir(const QString& path) override
    {
        QMutexLocker locker(&_mutex);
        _calls << "mkdir " + path;
        return make(normal(path), true);
    }

    bool rename(const QString& oldPath, const QString& newPath) override
    {
        QMutexLocker locker(&_mutex);
        _calls << "rename " + oldPath + " " + newPath;
        const QString from = normal(oldPath);
        const QString to = normal(newPath);
        // An existing target is never overwritten, and its parent must already be a directory.
        if (refuseRename || from == "/" || _nodes.count(from) == 0 || _nodes.count(to) != 0 || !parentIsDir(to))
            return false;
        // Moved entries are collected apart and inserted after the loop, so the loop cannot meet a
        // key it has just made. From "/a" to "/b", "/a/x" keeps its tail "/x" and becomes "/b/x",
        // while "/a" itself has an empty tail and becomes "/b".
        std::map<QString, Node> moved;
        for (auto it = _nodes.begin(); it != _nodes.end();) {
            if (it->first == from || it->first.startsWith(from + "/")) {
                moved.emplace(to + it->first.mid(from.size()), it->second);
                it = _nodes.erase(it);
            } else {
                ++it;
            }
        }
        _nodes.insert(moved.begin(), moved.end());
        return true;
    }

    bool copy(const QString&, const QString&) override { return false; }
    bool setModificationTime(const QString&, quint64) override { return false; }

    bool mkfile(const QString& path, bool) override
    {
        QMutexLocker locker(&_mutex);
        _calls << "mkfile " + path;
        return !refuseMkfile && make(normal(path), false);
    }

    bool writable(const QString&) const override { return !readOnly; }

    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override
    {
        QMutexLocker locker(&_mutex);
        // The flags are recorded but not enforced.
        _calls << QStringLiteral("open %1 %2 %3").arg(path).arg(handle).arg(int(flags));
        const auto found = _nodes.find(normal(path));
        if (found == _nodes.end() || found->second.dir || _handles.count(handle) != 0)
            return false;
        _handles.emplace(handle, found->first);
        return true;
    }

    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override
    {
        QMutexLocker locker(&_mutex);
        // Counted before the handle check, so a read with an unknown handle uses up an index as
        // well.
        const int index = _reads++;
        _calls << QStringLiteral("read %1 %2 %3").arg(handle).arg(offset).arg(length);
        const auto open = _handles.find(handle);
        if (open == _handles.end())
            throw RuntimeException(QStringLiteral("no such handle"), {}, HERE);
        if (index == throwReadAt)
            throw RuntimeException(QStringLiteral("disk gone"), {}, HERE);
        const QByteArray& content = _nodes.at(open->second).content;
        const quint64 size = std::min(quint64(content.size()), visibleBytes);
        // Reading at or past the end gives 0. It also keeps the subtraction below from wrapping
        // around.
        if (offset >= size)
            return 0;
        quint64 count = std::min(length, size - offset);
        if (readStep != 0)
            count = std::min(count, readStep);
        // Applied after the step limit: with a step of 4 the short read gives 3. The check on
        // count stops an unsigned wrap at 0.
        if (index == shortReadAt && count > 0)
            --count;
        std::copy_n(content.constData() + offset, count, data);
        return qint64(count);
    }

    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override
    {
        QMutexLocker locker(&_mutex);
        const int index = _writes++;
        _calls << QStringLiteral("write %1 %2 %3").arg(handle).arg(offset).arg(length);
        const auto open = _handles.find(handle);
        if (open == _handles.end())
            throw RuntimeException(QStringLiteral("no such handle"), {}, HERE);
        const quint64 count = index == shortWriteAt ? length - 1 : length;
        QByteArray& content = _nodes.at(open->second).content;
        // Grows the file only when the write ends past it: 4 bytes at offset 3 of a 5-byte file
        // make it 7 long, while 2 bytes at offset 0 leave it at 5.
        if (quint64(content.size()) < offset + count)
            content.resize(int(offset + count));
        std::copy_n(data, count, content.data() + offset);
        return qint64(count);
    }

    bool truncate(const Mountable::FileHandle&, quint64) override { return false; }

    bool close(const Mountable::FileHandle& handle) override
    {
        QMutexLocker locker(&_mutex);
        _calls << QStringLiteral("close %1").arg(handle);
        // False for a handle that is not open, so a second close shows up as a failure.
        return _handles.erase(handle) != 0;
    }

private:
    // Only the empty path is mapped. A trailing slash stays, so "/a/" and "/a" are different keys.
    static QString normal(const QString& path) { return path.isEmpty() ? QStringLiteral("/") : path; }
    bool parentIsDir(const QString& path) const
    {
        // "/a/b" has the parent "/a"; for "/a" the slash is at 0, and the parent is the root.
        const int slash = path.lastIndexOf('/');
        const QString parent = slash <= 0 ? QStringLiteral("/") : path.left(slash);
        const auto found = _nodes.find(parent);
        return found != _nodes.end() && found->second.dir;
    }
    // Expects a normalised path and the mutex held by the caller, as do the other private helpers
    // that read the nodes.
    bool make(const QString& path, bool dir)
    {
        if (_nodes.count(path) != 0 || !parentIsDir(path))
            return false;
        _nodes.emplace(path, Node{dir, {}});
        return true;
    }
    QStringList children(const QString& dir) const
    {
        // The root already ends in a slash; adding another would give "//", which matches nothing.
        const QString prefix = dir == "/" ? dir : dir + "/";
        QStringList names;
        for (const auto& node : _nodes)
            if (node.first != "/" && node.first.startsWith(prefix) && !node.first.mid(prefix.size()).contains('/'))
                names << node.first;
        return names;
    }

    // Mutable, like the log and the read counter, because const methods such as read() lock and
    // record too.
    mutable QMutex _mutex;
    std::map<QString, Node> _nodes;
    std::map<Mountable::FileHandle, QString> _handles;
    mutable QStringList _calls;
    mutable int _reads = 0;
    int _writes = 0;
};

} // namespace MountTesting
