#include "LogDir.h"

#include "Wemba/Logging/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

QString LogDir::nextFile(const QDir& dir, size_t keep)
{
    const QString application = QCoreApplication::applicationName();
    QFileInfoList files =
        dir.entryInfoList(QStringList{application + QStringLiteral("-*-*.log")}, QDir::Files, QDir::Time);
    // Newest first; the oldest go. With keep 0 every old file goes.
    while (!files.isEmpty() && static_cast<size_t>(files.size()) >= keep) {
        const QString lodLogFilePath = files.takeLast().filePath();
        if (!QFile::remove(lodLogFilePath))
            LOG_WARNING("Can't remove old log file.", lodLogFilePath);
    }
    const QString name = QStringLiteral("%1-%2-%3.log")
                             .arg(application,
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")),
                                  QString::number(QCoreApplication::applicationPid()));
    return dir.filePath(name);
}
