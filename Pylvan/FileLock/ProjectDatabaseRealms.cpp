/*
 * Finds a project's lock client in three steps, from uuid to descriptor, to realm, to client, and
 * answers null at the first step that gives nothing. It holds only a reference to the database,
 * which must outlive it.
 */
#include "Pylvan/FileLock/ProjectDatabaseRealms.h"

#include "Pylvan/FileLock/Client.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Logging/Exception.h"

FileLock::ProjectDatabaseRealms::ProjectDatabaseRealms(const ProjectDatabase& projects) : _projects(projects) {}

FileLock::ProjectDatabaseRealms::~ProjectDatabaseRealms() = default;

FileLock::Client* FileLock::ProjectDatabaseRealms::lockClientOf(const QByteArray& projectUuid) const
{
    const ProjectDescriptor* descriptor = _projects.projectDescriptorByUuid(projectUuid);
    if (!descriptor)
        return nullptr;
    const std::optional<std::reference_wrapper<Realm::Realm>> realm = descriptor->realm();
    if (!realm)
        return nullptr;
    // An Exception from the realm is turned into null, so callers have a single "no client" case
    // to handle.
    try {
        return &realm->get().fileLockClient();
    } catch (const Exception&) {
        return nullptr;
    }
}
