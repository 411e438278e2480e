#include "Startup.h"

#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Util/Utilities.h"

#include <QFile>
#include <QTextStream>

namespace Startup {

QByteArray getLegacySecret(const QDir& dataDirectory, const Settings& settings)
{
    if (settings.contains("customDevicePrivateKeyBase64"))
        return fromBase64Url(settings.value("customDevicePrivateKeyBase64", QString()).toString());
    QFile file(dataDirectory.filePath("encryptedPrivateKey"));
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            throw ConfigurationException("Can't open key file for reading.", {}, HERE);
        return fromBase64Url(QTextStream(&file).readAll());
    }
    return {};
}

PrivateKey getPrivateKey(const QDir& dataDirectory, const Settings& settings)
{
    const QString storePath = dataDirectory.filePath("private");
    SecureStorePlaintext values(storePath);
    SecretStore store(storePath, values);
    if (store.hasSecret())
        return PrivateKey(ByteArray(store.getSecret(QString())));

    const QByteArray legacy = getLegacySecret(dataDirectory, settings);
    if (legacy.isEmpty()) {
        PrivateKey key = PrivateKey::random();
        if (!store.storeSecret(key.key().toQByteArray(), QString()))
            throw ConfigurationException("Can't store the newly generated private key in the secret store.", {},
                                         HERE);
        LOG_NOTICE("Generated and stored a new private key.");
        return key;
    }
    PrivateKey key{ByteArray(legacy)};
    if (!store.storeSecret(legacy, QString()))
        throw ConfigurationException("Can't store the legacy secret in the secret store.", {}, HERE);
    LOG_NOTICE("The legacy secrets Setting::customDevicePrivateKeyBase64 and/or File::encryptedPrivateKey may be "
               "removed.");
    return key;
}

QString instanceName(const QString& jailPath, const PrivateKey& deviceKey)
{
    if (jailPath.isEmpty())
        return QStringLiteral("Pylvan");
    return QStringLiteral("Pylvan-%1").arg(deviceKey.publicKey().toTag());
}

} // namespace Startup
