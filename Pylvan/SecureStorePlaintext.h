#pragma once

#include "Pylvan/SecureStoreInterface.h"

// Keeps each value as a checksummed file in a directory, named by the
// base64url Keccak-256 of its key id (43 characters). The files are readable
// by their owner only.
class SecureStorePlaintext : public SecureStoreInterface {
public:
    explicit SecureStorePlaintext(const QString& directory);

    QString keyPath(const QByteArray& key) const;

    // Throws RuntimeException for a missing, unreadable or corrupt value.
    QByteArray getSecret(const QByteArray& key) const override;
    bool putSecret(const QByteArray& key, const QByteArray& value) override;
    // True when the file is gone afterwards.
    bool deleteSecret(const QByteArray& key) override;
    // Whether the key's file exists; its content is not checked.
    bool hasSecret(const QByteArray& key) const override;
    QString name() const override;

private:
    QString _directory;
};
