#pragma once

#include "Pylvan/Mount/Mountable.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QHash>
#include <QMutex>
#include <QPair>
#include <QSharedPointer>
#include <QString>

#include <map>

class MountableProject;
class MountableVersion;

// Whether the path is the history folder or lies inside it
// (MountableHistory::historyFolderPath, then "/"); case-sensitive.
bool isHistoryPath(const QString& path);

// The writable view of a project with one read-only folder more at its top
// level, ".pylvanhistory", which holds a folder per version of the project,
// each shown through a MountableVersion made on first use and kept. Such a
// folder is named by the version's time in UTC and the start of its id:
// "2021-03-04 05.06.07 AbCdEf". Copying a file out of a history folder into
// the project restores it with the same content key (no data moves).
//
//   MountableHistory mount(std::move(projectView), parent);
//   QByteArray old = mount.readFile("/.pylvanhistory/2021-03-04 05.06.07 AbCdEf/plan.txt");
//   mount.copy("/.pylvanhistory/2021-03-04 05.06.07 AbCdEf/plan.txt", "/plan.txt");
//
// A process-wide switch (enable) shows and hides the history for every
// project at once; while it is off, every operation goes to the project
// view unchanged. Changes inside the history are refused without a log
// line. Handles keep going to the view that opened them.
//
// The wrapper lives on the thread of the mount root. Its lock guards the
// version views and the handle table and is always taken before the locks
// of the views it wraps.
class MountableHistory : public Mountable {
    Q_OBJECT

public:
    static const QString historyFolderName;
    static const QString historyFolderPath;

    // Takes the project view and becomes its parent; throws RuntimeException
    // "Parent project is null." for a null view.
    MountableHistory(qunique_ptr<MountableProject> project, QObject* parent = nullptr);
    ~MountableHistory() override;

    static void enable(bool enabled);
    static bool enabled();
    void enableHistory(bool enabled);

    // The version's time (UTC, "yyyy-MM-dd HH.mm.ss ") followed by the
    // first 6 base64url characters of its id; just those characters for a
    // version without a time.
    static QString folderNameFromVersion(const QSharedPointer<ProjectVersion>& version);
    // The head and all its ancestors, walked afresh at every call; empty
    // (logged) when the project, its head or its graph cannot be had.
    Set<QSharedPointer<ProjectVersion>> allVersions() const;
    // The version view of a path inside the history and the rest of the path
    // within that version ("" for the version folder itself); (null, "")
    // when the path names no version.
    QPair<MountableVersion*, QString> mountableVersionByPath(const QString& path) const;
    // The project view's open files (handles of version views are not
    // counted).
    QList<QString> openFiles() const;

    void onMount() override;
    void onUnmount() override;
    QString name() const override;
    bool setName(const QString& name) override;
    std::optional<Stat> statEntry(const QString& path) const override;
    // The root listing ends with the history folder.
    std::optional<Mountable::Listing> listEntries(const QString& path) const override;
    bool remove(const QString& path) override;
    bool mkdir(const QString& path) override;
    bool rename(const QString& oldPath, const QString& newPath) override;
    // From inside the history: restores the file (false for a folder, a
    // missing entry or a target whose parent is not a folder).
    bool copy(const QString& from, const QString& to) override;
    bool setModificationTime(const QString& path, quint64 time) override;
    bool mkfile(const QString& path, bool flag) override;
    bool writable(const QString& path) const override;
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override;
    // Throws RuntimeException for a handle not opened through the wrapper.
    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override;
    // Throws RuntimeException for a handle not opened through the wrapper.
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override;
    bool truncate(const Mountable::FileHandle& handle, quint64 size) override;
    bool close(const Mountable::FileHandle& handle) override;
    bool flush() override;

private:
    // Announces the new head's folder and the changed history folder.
    void onHeadUpdated();
    // The history folder's description: one child per version.
    std::optional<Stat> historyFolderStat() const;

    static bool _historyEnabled;

    qunique_ptr<MountableProject> _project;
    mutable QMutex _mutex;
    mutable QHash<QString, MountableVersion*> _versionViews;
    std::map<Mountable::FileHandle, Mountable*> _handles;
};
