#pragma once

#include <QDir>
#include <QString>

#include <cstddef>

// The log files of a directory: "<application>-yyyy-MM-dd-hh-mm-ss-<pid>.log".
class LogDir {
public:
    // Deletes the oldest log files of the directory so that, with the new one,
    // at most keep remain, and returns the path of the new file (not created).
    static QString nextFile(const QDir& dir, size_t keep);

    // The path of a new log file of this process, deleting nothing.
    static QString newFile(const QDir& dir);
    // Deletes the oldest log files of the directory, never the file current,
    // so that at most keep remain with it. A process calls this only while it
    // is the one that writes to the directory, so that no other process's
    // open log file goes.
    static void prune(const QDir& dir, size_t keep, const QString& current);
};
