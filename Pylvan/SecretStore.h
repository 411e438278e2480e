#pragma once

#include "Pylvan/SecureStoreInterface.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

// Keeps one secret for the device, optionally under a password, in a
// directory of checksummed files. "current" names the value in force by a
// random key id and carries the password salt (a zero salt: no password); a
// replacement is staged in "next" and then promoted. The values themselves
// are kept by the back end. An empty password means no password everywhere.
//
// Metadata (49 bytes): format 0 | key id (32) | salt (16).
// Stored value: 0 | secret, or 1 | SymmetricKey::encrypt(secret) under the
// key derived from the password and the salt.
class SecretStore {
public:
    struct KeySalt {
        QByteArray key;
        QByteArray salt;
    };
    struct KeySaltValue : KeySalt {
        QByteArray value;
    };

    static const QByteArray zeroSalt;

    // Promotes a "next" left by an interrupted update.
    SecretStore(const QString& directory, SecureStoreInterface& backEnd);

    // True when "current" or "next" reads as a valid checksummed file; false
    // when neither exists. When they exist but neither reads, throws
    // RuntimeException: a damaged store must never pass for an empty one.
    bool hasSecret() const;
    static bool hasSecret(const QString& directory);

    KeySalt getKeySalt() const;
    KeySaltValue getKeySaltValue() const;
    bool needsPassword() const;
    // The secret; empty when there is none or the password is wrong.
    QByteArray getSecret(const QString& password) const;
    // First storage; false when the secret is empty or one is stored already.
    bool storeSecret(const QByteArray& secret, const QString& password);
    bool updateSecret(const QByteArray& secret, const QString& password);
    bool updatePassword(const QString& oldPassword, const QString& newPassword) const;
    bool deleteSecret();
    // Removes the metadata files, and the directory when it is left empty.
    static bool clear(const QString& directory);
    // Promotes "next" to "current".
    bool updateFiles() const;

private:
    struct NewValue {
        QByteArray keyId;
        QByteArray value;
        QByteArray salt;
    };
    NewValue makeStoredValue(const QByteArray& secret, const QString& password, bool refuseZeroSalt) const;
    static QByteArray metadata(const NewValue& value);
    // Writes a metadata file readable by the owner only.
    static bool writeMetadata(const QString& path, const QByteArray& content);
    void makeDirectory() const;

    mutable QMutex _mutex;
    QString _currentPath;
    QString _nextPath;
    QString _directory;
    SecureStoreInterface& _backEnd;
};
