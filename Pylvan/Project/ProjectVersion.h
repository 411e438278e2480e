#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Model/ProjectVersionObject.h"
#include "Pylvan/Project/ProjectVersionSource.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QSharedPointer>

#include <atomic>
#include <memory>
#include <optional>

class Dir;
class File;
class ProjectVersion;
// Versions are shared, one object per version id; sets and maps of them
// compare by the identity of that object.
using ProjectVersionPtr = QSharedPointer<ProjectVersion>;

// The loaded form of one version of a project's history: its signed record,
// its decrypted details (name, description, root key) where this device holds
// the content key, its access-control list, its root directory once asked
// for, and the graph around it, read through the store that made it.
//
// The version does not keep its store alive: every operation that needs the
// store takes it for the length of the call, and once it is gone the
// operations that must produce a value throw RuntimeException while those
// with a neutral answer log at Error and give it.
class ProjectVersion {
public:
    enum ValidationState { Unvalidated = 0, Valid = 1, Invalid = 2 };

    // Reads the details when the store holds the content key. Throws
    // RuntimeException "Could not get pointer back to Project", "Could not
    // load project details", "Could not load project details from empty PV
    // Info", "Could not load project details from invalid PV Info" or "Empty
    // version ID."; failures of the store's read pass through.
    ProjectVersion(std::weak_ptr<ProjectVersionSource> store, const ProjectVersionObject& object,
                   const std::shared_ptr<const AccessControl>& accessControl);
    ProjectVersion(const ProjectVersion&) = delete;
    ProjectVersion& operator=(const ProjectVersion&) = delete;

    const AccessControl& accessControl() const { return *_accessControl; }
    ProjectVersionObject projectVersionObject() const { return _projectVersionObject; }
    QByteArray versionId() const { return _projectVersionObject.id(); }
    Set<QByteArray> parentIds() const { return _projectVersionObject.parentIds(); }
    // The signing device's key; empty for an unsigned record.
    std::optional<PublicKey> deviceKey() const { return _projectVersionObject.deviceKey(); }
    // The details; empty where the project could not be read at construction.
    std::optional<QString> name() const;
    std::optional<QString> description() const;
    std::optional<QByteArray> rootKey() const;
    const std::optional<ProjectVersionInfo>& versionInfo() const { return _versionInfo; }

    // The project uuid; empty (logged) when the store is gone.
    QByteArray projectUuid() const;
    // Whether the store holds the content key now. Throws when it is gone.
    bool isDecryptable() const;
    // The root directory, loaded once. Throws RuntimeException "Could not get
    // pointer back to ProjectStore", "Unable to decrypt project" (checked on
    // every call), "Root key is empty", or the store's load failures.
    std::shared_ptr<const Dir> root() const;
    // The files of this version below the project's available-offline paths.
    QList<std::shared_ptr<const File>> markedOfflineFiles() const;
    // Whether the file's content is stored here; false when the store is gone.
    bool hasFileInLocalStorage(const File& file) const;

    // The parent versions, each asked of the store anew; empty for a
    // project's first version. Throws RuntimeException "Could not get pointer
    // back to ProjectStore." when the store is gone and "Parent count doesn't
    // match." when it gives fewer versions than there are parent ids; the
    // store's own failures (a parent it does not hold) pass through.
    Set<ProjectVersionPtr> parents() const;
    // Every version below this one (itself not included).
    Set<ProjectVersionPtr> ancestors() const;
    // Every version below the given ones; a given version is part of the
    // result only when it lies below another given one.
    static Set<ProjectVersionPtr> ancestors(const Set<ProjectVersionPtr>& versions);
    // Whether this version lies on the history of the other; never of itself.
    // False (logged) when the store is gone.
    bool isAncestorOf(const ProjectVersionPtr& other) const;
    static ProjectVersionPtr lowestSingleCommonAncestor(const Set<ProjectVersionPtr>& versions);

    // The number of versions on the longest line from this version down to a
    // version without parents, itself included: 1 for a first version, one
    // more than the highest of its parents' otherwise, so that a version's
    // generation exceeds that of every version below it. Worked out once per
    // object (the parent ids never change), with a stack of its own, over
    // the versions below whose generation is not known yet. Failures of
    // parents() pass through and leave the unfinished versions to the next
    // call; a history that leads back to a version above throws
    // RuntimeException "Version history has a cycle.".
    quint64 generation() const;

    // The signing time of a root version or an edit (when after 2014), or 1 ms
    // after the latest parent of a merge; null (logged) when it cannot be told.
    QDateTime timestamp() const;

    // Whether the version may enter the project's history: its record, its
    // list, its details and tree (with the content key), its list against its
    // parents', its author's role for what it changed, a merge version's
    // rebuild (with the content key) and its time. The answer is kept per
    // object, except a failure for want of the store or of a parent, which is
    // checked again on the next call; the reason of a failure is logged;
    // never throws.
    //
    // A merge version's rebuild checks its parents first, which may be merge
    // versions in turn: the merge versions below are checked first, oldest
    // first, so that a long history never nests these checks.
    bool isValid() const;

    // Logs the version's history, newest first, at Trace.
    void printTree(const QString& prefix) const;

    bool operator==(const ProjectVersion& other) const { return versionId() == other.versionId(); }
    bool operator!=(const ProjectVersion& other) const { return !(*this == other); }
    bool operator<(const ProjectVersion& other) const { return timestamp() < other.timestamp(); }

private:
    std::shared_ptr<ProjectVersionSource> lockStore() const { return _projectStore.lock(); }
    // One line of printTree: the version's tag and those of its parents.
    QString treeLine() const;
    // The time of a version with at most one parent, logged when unusable.
    QDateTime signingTime() const;
    // The checks; sets transient for a failure that does not lie in the
    // version itself and may pass later (the store gone, a parent missing).
    bool isValidPrivate(bool& transient) const;
    ValidationState validationState() const;
    // Checks the merge versions among the ancestors that a rebuild of this
    // one would check, bottom-up, each before the merges above it.
    void validateMergeAncestors() const;

    std::weak_ptr<ProjectVersionSource> _projectStore;
    ProjectVersionObject _projectVersionObject;
    std::optional<ProjectVersionInfo> _versionInfo;
    std::shared_ptr<const AccessControl> _accessControl;
    mutable QMutex _rootMutex;
    mutable std::shared_ptr<const Dir> _root;
    mutable QMutex _validationMutex;
    mutable ValidationState _validationState = Unvalidated;
    // 0 until worked out.
    mutable std::atomic<quint64> _generation{0};
};

Q_DECLARE_METATYPE(ProjectVersionPtr)
