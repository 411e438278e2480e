#pragma once

#include "Pylvan/FileLock/RPCServer.h"

namespace FileLock {

class ProjectRealms;

// The process's one file-lock service: a lock change that a realm pushes
// ("FileLockService::Update" with a lock and "version": "1") goes to the
// lock client of the realm that owns the lock's project, and only when the
// caller is that realm. Made by NetworkStack::addServer.
class ClientRPCServer : public RPCServer {
    Q_OBJECT
public:
    explicit ClientRPCServer(const ProjectRealms& projects, QObject* parent = nullptr);
    ~ClientRPCServer() override;

    // Throws RuntimeException "Incorrect version" unless "version" is the
    // text "1". Answers {} without touching any cache when the "uuid" names
    // no project of a realm, or when the caller is not that project's realm;
    // otherwise the realm's client answers.
    QJsonObject handleUpdateRequest(const PeerKey& caller, const QJsonObject& request) override;

private:
    const ProjectRealms& _projects;
};

} // namespace FileLock
