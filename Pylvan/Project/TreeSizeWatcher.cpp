#include "Pylvan/Project/TreeSizeWatcher.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The changes that can alter a watched directory's sum: entries created,
// deleted or moved in or out, a file written or truncated, permissions
// changed (an unreadable entry counts 0), and the directory itself removed
// or moved away.
constexpr uint32_t treeSizeWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// At most this many directories are watched in all: the kernel's watches
// are shared by every process of the user. A tree that would need more is
// walked on every request instead.
constexpr std::size_t treeSizeWatchedDirectoryLimit = 50000;

} // namespace

struct TreeSizeWatcher::TreeState {
    QString root;
    qint64 size = 0;
    // True once a walk watched every directory of the tree and no change
    // came since.
    bool known = false;
    std::vector<int> watches;
};

TreeSizeWatcher& TreeSizeWatcher::instance()
{
    // Never destroyed: trees held by objects that outlive static destruction
    // still unregister from it.
    static TreeSizeWatcher* const watcher = new TreeSizeWatcher;
    return *watcher;
}

TreeSizeWatcher::TreeSizeWatcher() : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
}

TreeSizeWatcher::~TreeSizeWatcher()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::shared_ptr<TreeSizeWatcher::Tree> TreeSizeWatcher::watch(const QString& root)
{
    auto state = std::make_unique<TreeState>();
    state->root = root;
    TreeState* raw = state.get();
    std::shared_ptr<Tree> tree(new Tree(*this, std::move(state)));
    std::lock_guard<std::mutex> lock(_mutex);
    _trees.push_back(raw);
    ++_generation;
    return tree;
}

void TreeSizeWatcher::refresh()
{
    std::lock_guard<std::mutex> lock(_mutex);
    refreshLocked();
}

quint64 TreeSizeWatcher::refreshGeneration()
{
    std::lock_guard<std::mutex> lock(_mutex);
    refreshLocked();
    return _generation;
}

std::size_t TreeSizeWatcher::watchedDirectories() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _watchers.size();
}

void TreeSizeWatcher::markAllDirtyLocked()
{
    for (TreeState* state : _trees)
        state->known = false;
    ++_generation;
}

void TreeSizeWatcher::refreshLocked()
{
    if (_fd < 0)
        return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                markAllDirtyLocked();
                continue;
            }
            // A hidden entry counts nothing, so its changes change nothing
            // (a hidden directory is neither counted nor watched).
            if (event->len > 0 && event->name[0] == '.' && !(event->mask & IN_IGNORED))
                continue;
            const auto it = _watchers.find(event->wd);
            if (it == _watchers.end())
                continue;
            for (TreeState* state : it->second)
                state->known = false;
            ++_generation;
            if (event->mask & IN_IGNORED) {
                // The kernel dropped the watch (its directory is gone); the
                // descriptor may be given out again.
                for (TreeState* state : it->second)
                    state->watches.erase(std::remove(state->watches.begin(), state->watches.end(), event->wd),
                                         state->watches.end());
                _watchers.erase(it);
            }
        }
    }
}

void TreeSizeWatcher::unwatchLocked(TreeState& state)
{
    for (int wd : state.watches) {
        const auto it = _watchers.find(wd);
        if (it == _watchers.end())
            continue;
        it->second.erase(std::remove(it->second.begin(), it->second.end(), &state), it->second.end());
        if (it->second.empty()) {
            inotify_rm_watch(_fd, wd);
            _watchers.erase(it);
        }
    }
    state.watches.clear();
}

qint64 TreeSizeWatcher::walkLocked(TreeState& state, const QString& path, std::vector<int>& watches, bool& watchable)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return 0;
    if (info.isFile())
        return info.size();
    if (!info.isDir())
        return 0;
    // Watched before it is listed: a change during the listing is seen by
    // the next refresh.
    if (watchable && _fd >= 0 && _watchers.size() >= treeSizeWatchedDirectoryLimit)
        watchable = false;
    if (watchable && _fd >= 0) {
        const int wd = inotify_add_watch(_fd, QFile::encodeName(path).constData(), treeSizeWatchMask);
        if (wd < 0) {
            watchable = false;
        } else if (std::find(watches.begin(), watches.end(), wd) == watches.end()) {
            watches.push_back(wd);
            std::vector<TreeState*>& trees = _watchers[wd];
            if (std::find(trees.begin(), trees.end(), &state) == trees.end())
                trees.push_back(&state);
        }
    }
    qint64 sum = 0;
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        if (entry.isSymLink())
            continue;
        if (entry.isFile())
            sum += entry.size();
        else if (entry.isDir())
            sum += walkLocked(state, entry.filePath(), watches, watchable);
    }
    return sum;
}

qint64 TreeSizeWatcher::sizeLocked(TreeState& state)
{
    if (state.known)
        return state.size;
    unwatchLocked(state);
    const QFileInfo root(state.root);
    // Only a directory is watched: a root that is missing, a file or a link
    // may become something else without an event in a watched directory.
    bool watchable = _fd >= 0 && !root.isSymLink() && root.isDir();
    std::vector<int> watches;
    const qint64 size = walkLocked(state, state.root, watches, watchable);
    state.watches = std::move(watches);
    if (!watchable) {
        unwatchLocked(state);
        return size;
    }
    state.size = size;
    state.known = true;
    return size;
}

void TreeSizeWatcher::forget(TreeState* state)
{
    std::lock_guard<std::mutex> lock(_mutex);
    unwatchLocked(*state);
    _trees.erase(std::remove(_trees.begin(), _trees.end(), state), _trees.end());
    ++_generation;
}

// Tree

TreeSizeWatcher::Tree::Tree(TreeSizeWatcher& watcher, std::unique_ptr<TreeSizeWatcher::TreeState> state)
    : _watcher(watcher), _state(std::move(state))
{
}

TreeSizeWatcher::Tree::~Tree()
{
    _watcher.forget(_state.get());
}

qint64 TreeSizeWatcher::Tree::size(bool refresh, bool* kept)
{
    std::lock_guard<std::mutex> lock(_watcher._mutex);
    if (refresh)
        _watcher.refreshLocked();
    const qint64 size = _watcher.sizeLocked(*_state);
    if (kept)
        *kept = _state->known;
    return size;
}

const QString& TreeSizeWatcher::Tree::root() const
{
    return _state->root;
}
