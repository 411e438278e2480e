#pragma once

#include <QByteArray>

namespace FileLock {

class Client;

// What the file-lock service needs of the project database: the lock client
// of the realm that a project belongs to. The daemon answers it from
// ProjectDatabase::projectDescriptorByUuid and the descriptor's realm.
class ProjectRealms {
public:
    virtual ~ProjectRealms();

    // The lock client of the realm of the project with the 16-byte uuid;
    // null when the project is unknown, still loading or in no realm. The
    // client stays valid until shutdown (realms are never removed while the
    // process runs). Called on RPC pool threads.
    virtual Client* lockClientOf(const QByteArray& projectUuid) const = 0;
};

} // namespace FileLock
