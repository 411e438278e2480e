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
};
