#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// The byte sizes of directory trees, each kept between changes: a tree is
// walked once, every directory of it is watched with inotify, and the next
// walk happens only after a change in one of them (an entry created,
// deleted, moved, written, truncated or changed in its attributes). The
// kernel queues an event before the changing call returns, and every
// refresh() reads the queue first, so a size asked after a change always
// counts it.
//
// A tree's size is that of its root: a file counts its size, a directory the
// sum of its entries (files and directories, hidden ones and those whose
// names begin with "." skipped), anything else, a symbolic link too, 0; an
// unreadable entry counts 0. Changes to hidden entries are ignored, as they
// count nothing.
//
// A tree whose directories cannot all be watched (no inotify, the kernel's
// or this watcher's limit of 50000 directories reached, the root missing) is
// walked on every request instead.
// Thread-safe; one watcher serves the process (instance()).
class TreeSizeWatcher {
public:
    class Tree;

    static TreeSizeWatcher& instance();

    TreeSizeWatcher();
    ~TreeSizeWatcher();
    TreeSizeWatcher(const TreeSizeWatcher&) = delete;
    TreeSizeWatcher& operator=(const TreeSizeWatcher&) = delete;

    // The tree rooted at the path; walked at its first size.
    std::shared_ptr<Tree> watch(const QString& root);

    // Reads the changes queued so far. size(false) of many trees after one
    // refresh costs no system call for the unchanged ones.
    void refresh();
    // The same, and a number that changes whenever a refresh has found a
    // change in some tree, or a tree was added or has gone: sizes read after
    // this call, each kept (Tree::size's kept), stay right while a later call
    // gives the same number.
    quint64 refreshGeneration();

    // The directories watched at the moment, of all trees.
    std::size_t watchedDirectories() const;

private:
    struct TreeState;
    friend class Tree;

    void refreshLocked();
    qint64 sizeLocked(TreeState& state);
    qint64 walkLocked(TreeState& state, const QString& path, std::vector<int>& watches, bool& watchable);
    void unwatchLocked(TreeState& state);
    void forget(TreeState* state);
    void markAllDirtyLocked();

    mutable std::mutex _mutex;
    int _fd = -1;
    // Every watch descriptor with the trees whose walk added it (two trees
    // may share a directory, and the kernel gives one descriptor per inode).
    std::unordered_map<int, std::vector<TreeState*>> _watchers;
    std::vector<TreeState*> _trees;
    // Raised by every change found and every tree added or gone.
    quint64 _generation = 0;
};

// One watched tree; its watches end with it.
class TreeSizeWatcher::Tree {
public:
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The tree's bytes; with refresh false the watcher's queue is not read
    // first (the caller called refresh()). kept, when given, says whether the
    // size stays kept until a change (false for a tree walked every time).
    qint64 size(bool refresh = true, bool* kept = nullptr);
    const QString& root() const;

private:
    friend class TreeSizeWatcher;
    Tree(TreeSizeWatcher& watcher, std::unique_ptr<TreeSizeWatcher::TreeState> state);

    TreeSizeWatcher& _watcher;
    std::unique_ptr<TreeSizeWatcher::TreeState> _state;
};
