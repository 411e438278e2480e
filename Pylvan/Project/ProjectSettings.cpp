#include "Pylvan/Project/ProjectSettings.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Util/DurableFile.h"

#include <QFile>
#include <QFileInfo>

ProjectSettings::ProjectSettings(const QDir& dir, const PrivateKey& privateKey) : _dir(dir), _privateKey(privateKey) {}

QString ProjectSettings::filePath(const QString& key) const
{
    return _dir.filePath(key);
}

bool ProjectSettings::set(const QString& key, const QByteArray& value)
{
    if (!_dir.exists()) {
        _log->log(::Severity::Bug, QStringLiteral("Dir for project meta value does not exist, key = \"%1\".").arg(key),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }
    if (QFileInfo(filePath(key)).isDir()) {
        const QFile saveFile(filePath(key));
        LOG_ERROR("Could not open project meta file for writing.", saveFile.fileName());
        return false;
    }
    const QByteArray sealed = _privateKey.encrypt(_privateKey.publicKey(), value);
    // Every write checked, synced before the rename, the directory after it:
    // a failure (a full disk) leaves the old value.
    const QString error = DurableFile::replace(filePath(key), sealed, 0666);
    if (!error.isEmpty()) {
        const QFile saveFile(filePath(key));
        // The temporary file beside the target could not be made: the file
        // could not be opened for writing; anything later is a failed write.
        if (error.startsWith(QLatin1String("Could not create")))
            LOG_ERROR("Could not open project meta file for writing.", saveFile.fileName());
        else
            LOG_ERROR("Writing to file failed.", saveFile.fileName(), error);
        return false;
    }
    return true;
}

QByteArray ProjectSettings::get(const QString& key) const
{
    if (!_dir.exists()) {
        LOG_BUG("Dir for project meta value does not exist.");
        return {};
    }
    QFile file(filePath(key));
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("Could not open project meta file.", file.fileName());
        return {};
    }
    const QByteArray sealed = file.readAll();
    if (sealed.isEmpty()) {
        LOG_ERROR("No content for project meta file.", file.fileName());
        return {};
    }
    return _privateKey.decrypt(sealed, _privateKey.publicKey());
}

bool ProjectSettings::has(const QString& key) const
{
    return QFile::exists(filePath(key));
}

bool ProjectSettings::remove(const QString& key)
{
    return QFile::remove(filePath(key));
}
