#pragma once

#include "Wemba/Cryptography/PrivateKey.h"

#include <QByteArray>
#include <QDir>
#include <QString>

class Settings;

// The steps of the program entry that decide who this device is.
namespace Startup {

// The device key from the secret store "private" in the data directory. While
// the store holds no secret, the legacy setting "customDevicePrivateKeyBase64"
// or the legacy file "encryptedPrivateKey" is moved into it; without either a
// new key is generated and stored. A damaged store throws: a key is never
// generated over a store that exists.
PrivateKey getPrivateKey(const QDir& dataDirectory, const Settings& settings);

// The legacy key bytes, empty when neither legacy source exists.
QByteArray getLegacySecret(const QDir& dataDirectory, const Settings& settings);

// "Pylvan", or "Pylvan-<tag of the device key>" when the node runs in a jail.
QString instanceName(const QString& jailPath, const PrivateKey& deviceKey);

} // namespace Startup
