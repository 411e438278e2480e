#pragma once

#include "Pylvan/FileLock/ProjectRealms.h"

class ProjectDatabase;

namespace FileLock {

// The daemon's project look-up of the file-lock service: the project
// database's descriptor of the uuid and the realm it belongs to.
class ProjectDatabaseRealms : public ProjectRealms {
public:
    explicit ProjectDatabaseRealms(const ProjectDatabase& projects);
    ~ProjectDatabaseRealms() override;

    // Null while the projects load, for an unknown project and for a
    // project of no realm (or of a realm known by its key alone).
    Client* lockClientOf(const QByteArray& projectUuid) const override;

private:
    const ProjectDatabase& _projects;
};

} // namespace FileLock
