#include "LogDir.h"

#include "Wemba/Logging/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

// Deletes the oldest of the files, newest first, until fewer than limit are
// left.
void deleteOldest(QFileInfoList files, size_t limit)
{
    while (!files.isEmpty() && static_cast<size_t>(files.size()) >= limit) {
        const QString lodLogFilePath = files.takeLast().filePath();
        if (!QFile::remove(lodLogFilePath))
            LOG_WARNING("Can't remove old log file.", lodLogFilePath);
    }
}

// The log files of the directory, newest first.
QFileInfoList logFiles(const QDir& dir)
{
    return dir.entryInfoList(QStringList{QCoreApplication::applicationName() + QStringLiteral("-*-*.log")},
                             QDir::Files, QDir::Time);
}

} // namespace

QString LogDir::nextFile(const QDir& dir, size_t keep)
{
    // With keep 0 every old file goes.
    deleteOldest(logFiles(dir), keep);
    return newFile(dir);
}

namespace {

QString fileAt(const QDir& dir, const QDateTime& time)
{
    const QString name = QStringLiteral("%1-%2-%3.log")
                             .arg(QCoreApplication::applicationName(),
                                  time.toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")),
                                  QString::number(QCoreApplication::applicationPid()));
    return dir.filePath(name);
}

} // namespace

QString LogDir::newFile(const QDir& dir)
{
    return fileAt(dir, QDateTime::currentDateTime());
}

QString LogDir::freeFile(const QDir& dir)
{
    QDateTime time = QDateTime::currentDateTime();
    QString path = fileAt(dir, time);
    while (QFile::exists(path)) {
        time = time.addSecs(1);
        path = fileAt(dir, time);
    }
    return path;
}

void LogDir::prune(const QDir& dir, size_t keep, const QString& current)
{
    QFileInfoList files = logFiles(dir);
    const QString currentPath = QFileInfo(current).absoluteFilePath();
    for (int i = files.size() - 1; i >= 0; --i)
        if (files.at(i).absoluteFilePath() == currentPath)
            files.removeAt(i);
    // The current file counts among those kept, whether it exists yet or not.
    deleteOldest(files, keep);
}
