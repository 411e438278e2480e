#pragma once

#include "Pylvan/Mount/MountableGroup.h"

#include <QByteArray>
#include <QMap>
#include <QRecursiveMutex>

#include <functional>

class ProjectDatabase;
class ProjectDescriptor;
class PylvanEventLog;
class Settings;

namespace Realm {
class DatabaseInterface;
}

// The root of the mountable tree: a group holding one mount per project this
// device can decrypt (Active or Kicked), under the project's mount name, and
// the trash ".Trash-<uid>". Each project mount is a MountableHistory around
// the writable view of the project's head.
//
//   MountableDatabase root("Pylvan", projectDatabase, realmDatabase, settings, eventLog);
//   QByteArray bytes = root.readFile("/Notes/plan.txt");
//
// It follows the project database: after its load it mounts every project
// that qualifies, and on every state change it mounts or unmounts. Mount
// names stay unique: a clash (the trash's name included) takes the first of
// "<name> (2)", "<name> (3)", ... that is free, stored in the project's
// "mountname" setting. At the top level, mkdir can create a project (setting
// "CreateProjectByMkdir", else startNewProjectRequest), and renaming /A to /B
// stores B as the mount name and asks for the project's own name to change.
//
// The root lives on the main thread with the project database; mkdir and
// rename from other threads run there as blocking queued calls. Its
// recursive lock comes before the group's lock.
class MountableDatabase : public MountableGroup {
    Q_OBJECT

public:
    // Reads "MountedHistory" (history folders, default off) and
    // "CreateProjectByMkdir" (default off), mounts the trash and the
    // projects of a loaded database (or waits for its load).
    MountableDatabase(const QString& name, ProjectDatabase& projectDatabase, Realm::DatabaseInterface& realmDatabase,
                      Settings& settings, PylvanEventLog& eventLog, QObject* parent = nullptr);
    ~MountableDatabase() override;

    // ".Trash-" and the process's user id.
    static QString trashName();

    // Mounts the project under its mount name, or moves its mount there.
    bool mountProject(ProjectDescriptor& projectDescriptor);
    // Removes the project's mount, if any.
    void unmountProject(const QByteArray& projectUuid);
    // Stores a mount name unique among the other mounts (and the trash),
    // made from the name; does not re-mount.
    bool setMountName(ProjectDescriptor& projectDescriptor, const QString& name);
    // setMountName, then mountProject.
    bool setProjectMountName(ProjectDescriptor& projectDescriptor, const QString& name);
    QString mountName(const ProjectDescriptor& projectDescriptor) const;
    // The uuid mounted under the name; empty for none.
    QByteArray projectAtMount(const QString& name) const;
    bool projectIsMounted(const QByteArray& projectUuid) const;
    QString projectMountName(const QByteArray& projectUuid) const;
    Mountable* mountableByProjectUuid(const QByteArray& projectUuid) const;
    // The open files of every project mount, in uuid order.
    QList<QString> openFiles() const;
    // Writes "MountedHistory" and switches the history folders.
    Q_INVOKABLE void enableHistory(bool on);
    Q_INVOKABLE bool historyEnabled() const;
    void setReadOnly(bool readOnly);

    // True for the root and every top-level name (unless read-only); below,
    // the project's answer.
    bool writable(const QString& path) const override;

public slots:
    bool mkdir(const QString& path) override;
    bool rename(const QString& oldPath, const QString& newPath) override;

signals:
    void mountRenamed(std::reference_wrapper<ProjectDescriptor> projDesc);
    // A top-level mkdir while projects are not made by mkdir: the path.
    void startNewProjectRequest(QString name);
    void renameProjectRequest(std::reference_wrapper<ProjectDescriptor> projDesc, QString newProjectName);

private slots:
    void projectStateChange(ProjectDescriptor* projectDescriptor, bool isAdded);
    void onProjectDatabaseLoaded();

private:
    bool mkdirHere(const QString& path);
    bool renameHere(const QString& oldPath, const QString& newPath);

    ProjectDatabase& _projectDatabase;
    Realm::DatabaseInterface& _realmDatabase;
    Settings& _settings;
    PylvanEventLog& _eventLog;
    QMap<QByteArray, QString> _mountedProjects;
    mutable QRecursiveMutex _rootMutex;
    bool _createProjectByMkdir = false;
    bool _readOnly = false;
};
