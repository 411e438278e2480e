#pragma once

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/SingleProcess.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QDir>
#include <QString>

#include <memory>
#include <optional>

class NetworkStack;
class ProjectDatabase;
class ProjectDescriptor;
class StatisticsCollector;

namespace Realm {
class Database;
}

// The data directory of a daemon that is not running, opened as the daemon
// opens it: its lock ("pylvanLock") is held for as long as this object
// lives, so the daemon cannot start meanwhile; the device key comes from the
// secret store "private"; the settings from "Pylvan/Pylvan.ini". A device
// key is never made here: a directory whose daemon never started is refused.
//
// projects() builds what the daemon builds around its projects, without any
// transport (the network stack is never configured, nothing listens or
// connects): the realm database over "realms" and the project database,
// loaded as at start-up.
//
//   StoppedJail jail("/tmp/a");
//   ProjectDatabase& projects = jail.projects();
//   ProjectDescriptor& descriptor = jail.descriptor(uuidText);
//
// Every refusal throws RuntimeException with a message for the user.
class StoppedJail {
public:
    explicit StoppedJail(const QString& path);
    ~StoppedJail();
    StoppedJail(const StoppedJail&) = delete;
    StoppedJail& operator=(const StoppedJail&) = delete;

    const QDir& dataDirectory() const { return _dataDirectory; }
    const PrivateKey& deviceKey() const { return *_deviceKey; }

    // Loads the projects on the first call and waits for the load.
    ProjectDatabase& projects();
    Realm::Database& realms();
    // The project of the base64url uuid. Throws "No project <uuid> in <jail>".
    ProjectDescriptor& descriptor(const QString& uuidText);

private:
    QDir _dataDirectory;
    std::unique_ptr<SingleProcess> _lock;
    std::unique_ptr<Settings> _settings;
    // Read once the lock is held.
    std::optional<PrivateKey> _deviceKey;
    // Built by projects(), in this order; destroyed the other way.
    std::unique_ptr<StatisticsCollector> _statistics;
    std::unique_ptr<PylvanEventLog> _eventLog;
    std::unique_ptr<NetworkStack> _network;
    std::unique_ptr<Realm::Database> _realms;
    std::unique_ptr<ProjectDatabase> _projects;
};
