#pragma once

#include "Pylvan/ProjectVersion.h"
#include "Wemba/Logging/NotFoundException.h"

#include <QHash>
#include <QList>

#include <memory>

namespace TestSupport {

// A version graph in memory, in place of a project's store: records by id,
// and one shared ProjectVersion per id, made on first request.
//
//   auto source = MemoryVersionSource::create();
//   ProjectVersionPtr root = source->add("r", {});
//   ProjectVersionPtr edit = source->add("e", {root});
class MemoryVersionSource : public ProjectVersionSource, public std::enable_shared_from_this<MemoryVersionSource> {
public:
    static std::shared_ptr<MemoryVersionSource> create() { return std::shared_ptr<MemoryVersionSource>(new MemoryVersionSource); }

    // Records a version with the given parent ids (which need not be
    // recorded) and returns its shared object.
    ProjectVersionPtr addIds(const QByteArray& id, const Set<QByteArray>& parentIds)
    {
        ProjectVersionObject record;
        record.uuid(QByteArray(16, 'u'));
        record.id(id);
        record.parentIds(parentIds);
        _records.insert(id, record);
        return getVersionById(id);
    }

    ProjectVersionPtr add(const QByteArray& id, const QList<ProjectVersionPtr>& parents)
    {
        Set<QByteArray> parentIds;
        for (const ProjectVersionPtr& parent : parents)
            parentIds.insert(parent->versionId());
        return addIds(id, parentIds);
    }

    ProjectVersionPtr getVersionById(const QByteArray& id) override
    {
        ++lookups;
        if (id.isEmpty())
            throw RuntimeException("Version id is empty.", {}, HERE);
        const auto made = _versions.constFind(id);
        if (made != _versions.constEnd())
            return *made;
        const auto record = _records.constFind(id);
        if (record == _records.constEnd())
            throw NotFoundException("ProjectVersion is not found.", {}, HERE);
        ProjectVersionPtr version(new ProjectVersion(weak_from_this(), *record));
        _versions.insert(id, version);
        return version;
    }

    // The number of getVersionById calls so far.
    long long lookups = 0;

private:
    MemoryVersionSource() = default;

    QHash<QByteArray, ProjectVersionObject> _records;
    QHash<QByteArray, ProjectVersionPtr> _versions;
};

} // namespace TestSupport
