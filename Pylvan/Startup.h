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

//
// A first start is marked by the file "firstStart" in the data directory,
// written before the new key and removed by finishFirstStart once the
// identity store holds the device's identity. A start that finds the mark
// of a first start that did not finish (a full disk, a crash) and no
// complete key and identity store sets the unfinished "private" and
// "identities" aside (as "private.unfinished" and "identities.unfinished",
// with a Warning) and starts as a new device: nothing was sealed to that key
// yet, and without this no later start would accept the data directory.
//
// Checks, before the node starts, that the identity store of a device whose
// key existed before this start opens and holds the device's own identity.
// A store missing (the whole "identities" folder included), emptied or
// damaged throws ConfigurationException (with what is wrong and what to do)
// and nothing is written: a new identity over it would lose the device's
// identity and every peer's.
void checkIdentityStore(const QDir& dataDirectory, const PrivateKey& deviceKey);

// Whether the mark of a first start is present: the identity store is made
// in this start, and checkIdentityStore does not apply yet.
bool firstStartPending(const QDir& dataDirectory);

// Ends the first start: once the identity store holds the device's identity,
// removes the mark of the first start. Without the mark it does nothing. An
// identity store without the device's identity (it could not be stored: a
// full disk) throws ConfigurationException with what is wrong and what to
// do, and leaves the mark, so that the daemon stops instead of running
// without an identity, and the next start takes the first start up.
void finishFirstStart(const QDir& dataDirectory, const PrivateKey& deviceKey);

// The legacy key bytes, empty when neither legacy source exists.
QByteArray getLegacySecret(const QDir& dataDirectory, const Settings& settings);

// "Pylvan", or "Pylvan-<tag of the device key>" when the node runs in a jail.
QString instanceName(const QString& jailPath, const PrivateKey& deviceKey);

} // namespace Startup
