#pragma once

#include "Wemba/Cryptography/PrivateKey.h"

#include <QByteArray>
#include <QDir>
#include <QString>

// A project's small named values on this device, one file per key directly in
// the project directory. A file holds its value sealed in a public-key box from
// the device key to the device's own public key (a 24-byte nonce, fresh for
// every write, then the 16-byte authenticator and the encrypted value: 40 bytes
// more than the value), so only this device reads it. Writes go through a save
// file and replace a value as a whole.
//
// No cache of values and no lock: every call works on one file. The box key
// (the X25519 product of the device key with its own public key) is made once
// per device key and process and shared by every project's settings. The
// device key must outlive the object. Nothing here creates the project
// directory.
class ProjectSettings {
public:
    ProjectSettings(const QDir& dir, const PrivateKey& privateKey);

    // Seals and writes the value; false (logged) when the directory is gone or
    // the file cannot be written, and the previous value stays then.
    bool set(const QString& key, const QByteArray& value);
    // The value; empty when none is stored (silently) or the file cannot be
    // read (logged). Throws the RuntimeException of PrivateKey::decrypt for a
    // file that does not open with the device key.
    QByteArray get(const QString& key) const;
    // Whether the key's file exists; it is not read.
    bool has(const QString& key) const;
    // Deletes the key's file; true when one was deleted.
    bool remove(const QString& key);

private:
    QString filePath(const QString& key) const;
    // The box from the device key to its own public key, and its opening;
    // throw as PrivateKey's encrypt and decrypt do.
    QByteArray seal(const QByteArray& value) const;
    QByteArray open(const QByteArray& box) const;

    QDir _dir;
    const PrivateKey& _privateKey;
};
