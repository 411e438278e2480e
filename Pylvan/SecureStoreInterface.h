#pragma once

#include <QByteArray>
#include <QString>

// A back end that keeps stored values by key id for the SecretStore.
class SecureStoreInterface {
public:
    virtual ~SecureStoreInterface() = default;
    virtual QByteArray getSecret(const QByteArray& key) const = 0;
    virtual bool putSecret(const QByteArray& key, const QByteArray& value) = 0;
    virtual bool deleteSecret(const QByteArray& key) = 0;
    virtual bool hasSecret(const QByteArray& key) const = 0;
    virtual QString name() const = 0;
};
