#pragma once

#include "Pylvan/ProjectVersionObject.h"
#include "Pylvan/ProjectVersionSource.h"

#include <QSharedPointer>

#include <memory>

class ProjectVersion;
// Versions are shared, one object per version id; sets and maps of them
// compare by the identity of that object.
using ProjectVersionPtr = QSharedPointer<ProjectVersion>;

// The loaded form of one version of a project's history: its record, and
// the graph around it, read through the source that made it.
class ProjectVersion {
public:
    // The version does not keep its source alive. Throws RuntimeException
    // "Empty version ID." for a record without id.
    ProjectVersion(std::weak_ptr<ProjectVersionSource> source, const ProjectVersionObject& object);
    ProjectVersion(const ProjectVersion&) = delete;
    ProjectVersion& operator=(const ProjectVersion&) = delete;

    ProjectVersionObject projectVersionObject() const { return _projectVersionObject; }
    QByteArray versionId() const { return _projectVersionObject.id(); }
    Set<QByteArray> parentIds() const { return _projectVersionObject.parentIds(); }

    // The parent versions, each asked of the source anew; empty for a
    // project's first version. Throws RuntimeException "Could not get pointer
    // back to ProjectStore." when the source is gone and "Parent count doesn't
    // match." when the source gives fewer versions than there are parent ids;
    // the source's own failures (a parent it does not hold) pass through.
    Set<ProjectVersionPtr> parents() const;

private:
    std::weak_ptr<ProjectVersionSource> _source;
    ProjectVersionObject _projectVersionObject;
};
