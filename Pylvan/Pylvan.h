#pragma once

#include "Pylvan/IdentityDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/StatisticsCollector.h"
#include "Pylvan/TrustedServicePublicKeys.h"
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
// projects, synchronization, HTTP servers) take their places in the
// constructor's order as they are built. Until the network stack holds the
// device key, the application object keeps it, in the network stack's place.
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
    const TrustedServicePublicKeys& trustedKeys() const { return _trustedKeys; }
    IdentityDatabase& identityDatabase() { return _identityDatabase; }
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
    // In construction order; destruction runs the other way.
    std::unique_ptr<Settings> _settings;
    QDir _dataDir;
    StatisticsCollector _statistics;
    PylvanEventLog _eventLog;
    PrivateKey _deviceKey;
    TrustedServicePublicKeys _trustedKeys;
    QString _instanceName;
    IdentityDatabase _identityDatabase;
    bool _started = false;
};
