#pragma once

#include <QDir>
#include <QString>

#include <cstddef>

// The log files of a directory: "<application>-yyyy-MM-dd-hh-mm-ss-<pid>.log".
class LogDir {
public:
    // The size past which the daemon's log file is cut over to a new one,
    // which counts among the files kept.
    static constexpr qint64 maximumFileBytes = qint64(64) * 1024 * 1024;

    // Deletes the oldest log files of the directory so that, with the new one,
    // at most keep remain, and returns the path of the new file (not created).
    static QString nextFile(const QDir& dir, size_t keep);

    // The path of a new log file of this process, deleting nothing.
    static QString newFile(const QDir& dir);
    // Like newFile, but the path of no existing file: a later second is
    // named when the file of this one exists (a cut-over within a second).
    static QString freeFile(const QDir& dir);
    // Deletes the oldest log files of the directory, never the file current,
    // so that at most keep remain with it. A process calls this only while it
    // is the one that writes to the directory, so that no other process's
    // open log file goes.
    static void prune(const QDir& dir, size_t keep, const QString& current);
};
