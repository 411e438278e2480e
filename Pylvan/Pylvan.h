#pragma once

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QDir>
#include <QObject>

#include <memory>

// The application object of a node: it builds every long-lived service from
// the settings in a fixed order, loads the projects on start, brings the
// network up once they are loaded, and takes everything down in reverse.
//
// The services of subsystems that do not exist yet (network stack, realms,
// projects, identities, synchronization, HTTP servers) take their places in
// the constructor's order as they are built.
class Pylvan : public QObject {
    Q_OBJECT

public:
    Pylvan(PrivateKey deviceKey, const QDir& dataDirectory, std::unique_ptr<Settings> settings, bool platformFlag,
           const QString& instanceName, QObject* parent);
    ~Pylvan() override;

    // The device's public key.
    PublicKey devicePublicKey() const;

    Settings& settings() { return *_settings; }
    const QDir& dataDirectory() const { return _dataDir; }
    StatisticsCollector& statistics() { return _statistics; }
    PylvanEventLog& eventLog() { return _eventLog; }
    const QString& instanceName() const { return _instanceName; }
    bool isStarted() const { return _started; }

public slots:
    // Queues onStart and returns at once.
    void start();
    void onStart();
    void loaded();

signals:
    // Emitted once, when the node is up after its projects were loaded.
    void started();

private:
    std::unique_ptr<Settings> _settings;
    QDir _dataDir;
    StatisticsCollector _statistics;
    PylvanEventLog _eventLog;
    PrivateKey _deviceKey;
    QString _instanceName;
    bool _started = false;
};
