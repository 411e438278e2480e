#include "Pylvan/ProjectVersion.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QObject>

ProjectVersion::ProjectVersion(std::weak_ptr<ProjectVersionSource> source, const ProjectVersionObject& object)
    : _source(std::move(source)), _projectVersionObject(object)
{
    if (_projectVersionObject.id().isEmpty())
        throw RuntimeException("Empty version ID.", {}, HERE);
}

Set<ProjectVersionPtr> ProjectVersion::parents() const
{
    const std::shared_ptr<ProjectVersionSource> source = _source.lock();
    if (!source)
        throw RuntimeException("Could not get pointer back to ProjectStore.", {}, HERE);
    const Set<QByteArray> ids = parentIds();
    Set<ProjectVersionPtr> result;
    result.reserve(ids.size());
    for (const QByteArray& id : ids)
        result.insert(source->getVersionById(id));
    if (result.size() < ids.size())
        throw RuntimeException(QObject::tr("Parent count doesn't match."), {}, HERE);
    return result;
}
