#include "Pylvan.h"

#include "Pylvan/About.h"
#include "Wemba/Logging/Log.h"

#include <QMetaObject>

Pylvan::Pylvan(PrivateKey deviceKey, const QDir& dataDirectory, std::unique_ptr<Settings> settings,
               bool platformFlag, const QString& instanceName, QObject* parent)
    : QObject(parent),
      _settings(std::move(settings)),
      _dataDir(dataDirectory),
      _statistics(*_settings, platformFlag),
      _eventLog(this),
      _deviceKey(std::move(deviceKey)),
      _trustedKeys(TrustedServicePublicKeys::fromSettings(*_settings)),
      _instanceName(instanceName),
      _identityDatabase(QDir(_dataDir.filePath(QStringLiteral("identities"))), _deviceKey, *_settings, _trustedKeys,
                        &_statistics, this)
{
    _statistics.setStringStatistic("general.revision.pylvan", About::pylvanGitHash());
    _statistics.setStringStatistic("general.revision.wemba", About::wembaGitHash());
}

Pylvan::~Pylvan() = default;

PublicKey Pylvan::devicePublicKey() const
{
    return _deviceKey.publicKey();
}

void Pylvan::start()
{
    QMetaObject::invokeMethod(this, "onStart", Qt::QueuedConnection);
}

void Pylvan::onStart()
{
    if (_started) {
        LOG_BUG("Already started.");
        return;
    }
    // No projects to load yet: the node is loaded at once.
    loaded();
}

void Pylvan::loaded()
{
    if (_started)
        return;
    _started = true;
    emit started();
}
