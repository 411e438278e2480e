#include "Startup.h"

#include "Pylvan/ChecksummedFile.h"
#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTextStream>

namespace Startup {

namespace {

// The stores of the data directory that only the device key opens.
const QStringList sealedStores{QStringLiteral("identities")};

// The mark of a first start that has not finished.
const QString firstStartMark = QStringLiteral("firstStart");

// Writes the mark durably: the file and its directory entry are on disk
// before the new key is.
void markFirstStart(const QDir& dataDirectory)
{
    const QString path = dataDirectory.filePath(firstStartMark);
    if (!ChecksummedFile::writeFile(path, QByteArrayLiteral("first start")))
        throw ConfigurationException(
            QStringLiteral("Can't store the newly generated private key: its first start's mark \"%1\" could not be "
                           "written.")
                .arg(path),
            {}, HERE);
}

// Removes the mark durably; false when it stays.
bool unmarkFirstStart(const QDir& dataDirectory)
{
    if (!QFile::remove(dataDirectory.filePath(firstStartMark)))
        return false;
    return ChecksummedFile::syncDirectory(dataDirectory.absolutePath());
}

// Whether a directory holds any file, at any depth.
bool holdsFiles(const QString& directory)
{
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return it.hasNext();
}

// Refuses a new device key while data sealed to the old one is present.
void refuseNewKeyOverSealedData(const QDir& dataDirectory)
{
    for (const QString& name : sealedStores) {
        const QString path = dataDirectory.filePath(name);
        if (!holdsFiles(path))
            continue;
        throw ConfigurationException(
            QStringLiteral("The device key is missing: \"%1\" holds none, but \"%2\" holds data sealed to it. "
                           "Restore \"%1\" from a backup of this data directory; to start as a new device "
                           "instead, move the data directory \"%3\" aside.")
                .arg(dataDirectory.filePath(QStringLiteral("private")), path, dataDirectory.absolutePath()),
            {}, HERE);
    }
}

// Moves the store of an unfinished first start aside; its path there.
QString setAside(const QDir& dataDirectory, const QString& name)
{
    const QString path = dataDirectory.filePath(name);
    const QString aside = path + QStringLiteral(".unfinished");
    if (QFileInfo::exists(aside) && !QDir(aside).removeRecursively())
        throw ConfigurationException(
            QStringLiteral("Can't remove \"%1\" to set an unfinished first start aside.").arg(aside), {}, HERE);
    if (!QFile::rename(path, aside))
        throw ConfigurationException(QStringLiteral("Can't set \"%1\" of an unfinished first start aside.").arg(path),
                                     {}, HERE);
    ChecksummedFile::syncDirectory(dataDirectory.absolutePath());
    return aside;
}

// Takes up a first start that did not finish. A readable key stays: a
// complete identity store ends the first start, an incomplete one is set
// aside for this start to make anew. An unreadable key store is set aside
// with the identity store, and this start makes a new key: nothing was
// sealed to the old one yet.
void recoverUnfinishedFirstStart(const QDir& dataDirectory)
{
    if (!QFileInfo::exists(dataDirectory.filePath(firstStartMark)))
        return;
    const QString identities = dataDirectory.filePath(QStringLiteral("identities"));
    QStringList names;
    QString reason;
    try {
        const QString storePath = dataDirectory.filePath("private");
        SecureStorePlaintext values(storePath);
        SecretStore store(storePath, values);
        if (store.hasSecret()) {
            const PrivateKey key(ByteArray(store.getSecret(QString())));
            if (!QFileInfo::exists(identities))
                return;
            try {
                checkIdentityStore(dataDirectory, key);
                unmarkFirstStart(dataDirectory);
                return;
            } catch (const Exception& e) {
                reason = e.message();
                names << QStringLiteral("identities");
            }
        } else {
            reason = QStringLiteral("no device key was stored");
            names << QStringLiteral("private") << QStringLiteral("identities");
        }
    } catch (const Exception& e) {
        reason = e.message();
        names << QStringLiteral("private") << QStringLiteral("identities");
    }
    QStringList moved;
    for (const QString& name : names) {
        if (QFileInfo::exists(dataDirectory.filePath(name)))
            moved << setAside(dataDirectory, name);
    }
    if (moved.isEmpty())
        return;
    const QString list = moved.join(QStringLiteral(", "));
    LOG_WARNING("The first start in this data directory did not finish ({reason}); what it left was set aside and "
                "is made anew: {list}",
                reason, list);
}

} // namespace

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

PrivateKey getPrivateKey(const QDir& dataDirectory, const Settings& settings, bool* generated)
{
    if (generated)
        *generated = false;
    recoverUnfinishedFirstStart(dataDirectory);
    const QString storePath = dataDirectory.filePath("private");
    SecureStorePlaintext values(storePath);
    SecretStore store(storePath, values);
    if (store.hasSecret())
        return PrivateKey(ByteArray(store.getSecret(QString())));

    const QByteArray legacy = getLegacySecret(dataDirectory, settings);
    if (legacy.isEmpty()) {
        refuseNewKeyOverSealedData(dataDirectory);
        if (generated)
            *generated = true;
        markFirstStart(dataDirectory);
        PrivateKey key = PrivateKey::random();
        if (!store.storeSecret(key.key().toQByteArray(), QString()))
            throw ConfigurationException("Can't store the newly generated private key in the secret store.", {},
                                         HERE);
        LOG_NOTICE("Generated and stored a new private key.");
        return key;
    }
    PrivateKey key{ByteArray(legacy)};
    // A device of a release without identity stores gets its identity now,
    // as in a first start.
    if (!QFileInfo(dataDirectory.filePath(QStringLiteral("identities"))).isDir())
        markFirstStart(dataDirectory);
    if (!store.storeSecret(legacy, QString()))
        throw ConfigurationException("Can't store the legacy secret in the secret store.", {}, HERE);
    LOG_NOTICE("The legacy secrets Setting::customDevicePrivateKeyBase64 and/or File::encryptedPrivateKey may be "
               "removed.");
    return key;
}

namespace {

// What is wrong with the identity store for the device key ("is missing",
// "does not hold this device's identity", ...); empty when it holds the
// device's identity.
QString identityStoreProblem(const QDir& dataDirectory, const PrivateKey& deviceKey)
{
    const QString directory = dataDirectory.filePath(QStringLiteral("identities"));
    const QString path = QDir(directory).filePath(QStringLiteral("identity"));
    if (!QFileInfo(directory).isDir())
        return QStringLiteral("is missing with its folder");
    const QFileInfo file(path);
    if (!file.exists())
        return QStringLiteral("is missing");
    if (file.size() == 0)
        return QStringLiteral("is empty");
    const QByteArray uuid = deviceKey.publicKey().encode();
    try {
        PrivateKeyValueStore store(path, deviceKey, nullptr);
        if (!store.has(uuid))
            return QStringLiteral("does not hold this device's identity");
        const ModelObject record = ModelFromBix::read(Identity::objectInfo(), store.get(uuid), true);
        if (record.constData()->typeId() != Identity::Type
            || Identity(static_cast<const Identity::Data*>(record.constData().get())).isEmpty())
            return QStringLiteral("holds a damaged identity of this device");
    } catch (const Exception& e) {
        return QStringLiteral("cannot be read (%1)").arg(e.message());
    }
    return QString();
}

QString identityStorePath(const QDir& dataDirectory)
{
    return QDir(dataDirectory.filePath(QStringLiteral("identities"))).filePath(QStringLiteral("identity"));
}

} // namespace

void checkIdentityStore(const QDir& dataDirectory, const PrivateKey& deviceKey)
{
    const QString problem = identityStoreProblem(dataDirectory, deviceKey);
    if (problem.isEmpty())
        return;
    throw ConfigurationException(
        QStringLiteral("The identity store \"%1\" %2, but the device key exists: it held this device's "
                       "identity. Restore \"%3\" from a backup of this data directory; to start with a new "
                       "identity instead, move \"%3\" aside.")
            .arg(identityStorePath(dataDirectory), problem, dataDirectory.filePath(QStringLiteral("identities"))),
        {}, HERE);
}

bool firstStartPending(const QDir& dataDirectory)
{
    return QFileInfo::exists(dataDirectory.filePath(firstStartMark));
}

void finishFirstStart(const QDir& dataDirectory, const PrivateKey& deviceKey)
{
    if (!QFileInfo::exists(dataDirectory.filePath(firstStartMark)))
        return;
    const QString problem = identityStoreProblem(dataDirectory, deviceKey);
    if (!problem.isEmpty()) {
        // A device without an identity of its own cannot be a member of
        // anything: the start stops, and the mark stays for the next.
        const qint64 freeKiB = QStorageInfo(dataDirectory).bytesAvailable() / 1024;
        throw ConfigurationException(
            QStringLiteral("The first start could not store this device's identity: the identity store \"%1\" %2 "
                           "(%3 KiB free on its disk). Make room and start again: the next start takes the first "
                           "start up.")
                .arg(identityStorePath(dataDirectory), problem)
                .arg(freeKiB),
            {}, HERE);
    }
    if (!unmarkFirstStart(dataDirectory))
        LOG_WARNING("Could not remove the mark of the first start.");
}

QString instanceName(const QString& jailPath, const PrivateKey& deviceKey)
{
    if (jailPath.isEmpty())
        return QStringLiteral("Pylvan");
    return QStringLiteral("Pylvan-%1").arg(deviceKey.publicKey().toTag());
}

} // namespace Startup
