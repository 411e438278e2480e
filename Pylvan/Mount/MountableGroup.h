#pragma once

#include "Pylvan/Mount/Mountable.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QMutex>
#include <QPair>

#include <map>

// Shows child mountables as top-level folders under their mount names: the
// path /Docs/a/b reaches the child mounted as Docs at /a/b. It routes path
// operations by the first component, keeps which child serves each open
// handle, lists its root as one folder per child, passes the children's
// change signals on with the mount name in front ("Docs/a/b"), and moves
// entries between two children by copying and removing them.
//
//   MountableGroup group("root");
//   group.addMountable("Docs", std::move(view));
//   QByteArray bytes = group.readFile("/Docs/plan.txt");
//
// One non-recursive lock guards the name, the children and the handle table;
// it is held while a child opens, reads, writes, truncates or closes, while
// the root is listed and while a child is renamed, so a child must never
// call back into its group. Any thread may call the group.
class MountableGroup : public Mountable {
    Q_OBJECT

public:
    // An empty name becomes "MountableGroup.default" (logged).
    explicit MountableGroup(const QString& name, QObject* parent = nullptr);
    ~MountableGroup() override;

    // False (logged) when the name is mounted already; the child passed in is
    // then deleted. Emits entryAdded with the bare name.
    bool addMountable(const QString& name, qunique_ptr<Mountable> mountable);
    // The child, handed to the caller with its handles dropped from the
    // table; null (logged) when nothing is mounted under the name.
    qunique_ptr<Mountable> removeMountable(const QString& name);
    // Moves the child to another mount name, its handles kept; emits
    // entryRemoved(name) and entryAdded(newName).
    bool renameMountable(const QString& name, const QString& newName);
    // The child serving the path and the rest of the path for it;
    // (null, "") when none does.
    QPair<Mountable*, QString> selectMountable(const QString& path) const;
    // The mount name of the child; empty (logged) for null or a stranger.
    QString getMountedPath(const Mountable* mountable) const;

    void onMount() override;
    void onUnmount() override;
    QString name() const override;
    bool setName(const QString& name) override;
    std::optional<Stat> statEntry(const QString& path) const override;
    std::optional<Mountable::Listing> listEntries(const QString& path) const override;
    bool remove(const QString& path) override;
    bool mkdir(const QString& path) override;
    // Inside one child, the child's rename; between two children a copy and
    // a removal (the copy removed again when the removal fails); /A to /B
    // renames the mount (the child's setName, no signal).
    bool rename(const QString& oldPath, const QString& newPath) override;
    // Inside one child only.
    bool copy(const QString& from, const QString& to) override;
    bool setModificationTime(const QString& path, quint64 time) override;
    bool mkfile(const QString& path, bool flag) override;
    bool writable(const QString& path) const override;
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override;
    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override;
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override;
    bool truncate(const Mountable::FileHandle& handle, quint64 size) override;
    // The handle leaves the table even when the child's close fails.
    bool close(const Mountable::FileHandle& handle) override;
    // Every child's flush, in name order; true when all gave true.
    bool flush() override;

protected:
    // selectMountable with the lock held.
    QPair<Mountable*, QString> selectMountableLocked(const QString& path) const;
    // getMountedPath with the lock held.
    QString mountedPathLocked(const Mountable* mountable) const;

    QString _name;
    std::map<QString, qunique_ptr<Mountable>> _mountables;
    std::map<Mountable::FileHandle, Mountable*> _handles;
    mutable QMutex _mutex;

private slots:
    void onEntryAdded(QString path);
    void onEntryRemoved(QString path);
    void onEntryChanged(QString path);
};
