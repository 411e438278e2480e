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
// generated over a store that exists. Nor is one generated while the data
// directory holds stores sealed to the device key ("identities"): that throws
// ConfigurationException saying what is missing and what to do, and nothing
// is written. generated, when given, tells whether the key is new.
PrivateKey getPrivateKey(const QDir& dataDirectory, const Settings& settings, bool* generated = nullptr);

// Checks, before the node starts, that the identity store of a device whose
// key existed before this start opens and holds the device's own identity.
// A store missing, emptied or damaged throws ConfigurationException (with
// what is wrong and what to do) and nothing is written: a new identity over
// it would lose the device's identity and every peer's. A data directory
// without "identities" (the device's first start did not get that far) passes.
void checkIdentityStore(const QDir& dataDirectory, const PrivateKey& deviceKey);

// The legacy key bytes, empty when neither legacy source exists.
QByteArray getLegacySecret(const QDir& dataDirectory, const Settings& settings);

// "Pylvan", or "Pylvan-<tag of the device key>" when the node runs in a jail.
QString instanceName(const QString& jailPath, const PrivateKey& deviceKey);

} // namespace Startup
