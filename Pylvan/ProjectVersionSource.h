#pragma once

#include <QByteArray>
#include <QSharedPointer>

class ProjectVersion;

// Where versions come from: the project's store, which hands out one shared
// ProjectVersion per version id, so that versions can be compared by the
// identity of that object.
class ProjectVersionSource {
public:
    virtual ~ProjectVersionSource() = default;

    // The shared version of the id. Throws RuntimeException "Version id is
    // empty." for an empty id and NotFoundException "ProjectVersion is not
    // found." for an id the source does not hold.
    virtual QSharedPointer<ProjectVersion> getVersionById(const QByteArray& id) = 0;
};
