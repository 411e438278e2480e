// Helpers shared by the fuzz targets that decode files: an input split into
// the contents of several files, a scratch directory kept for the whole run
// and a log that keeps nothing.
#pragma once

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogInterface.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace FuzzFiles {

// Separates the files within one input; the seeds contain it, so mutations
// keep the parts apart.
inline const QByteArray& separator()
{
    static const QByteArray value("\n--8<--\n");
    return value;
}

// The parts of the input between separators, at most maxParts (the last
// part keeps any further separators).
inline QList<QByteArray> split(const uint8_t* data, size_t size, int maxParts)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> parts;
    int start = 0;
    while (parts.size() + 1 < maxParts) {
        const int at = input.indexOf(separator(), start);
        if (at < 0)
            break;
        parts.append(QByteArray(input.constData() + start, at - start));
        start = at + separator().size();
    }
    parts.append(QByteArray(input.constData() + start, input.size() - start));
    return parts;
}

inline QByteArray join(const QList<QByteArray>& parts)
{
    QByteArray out;
    for (int i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator();
        out += parts.at(i);
    }
    return out;
}

inline void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A scratch directory for the whole run, removed at exit.
inline const QString& scratch()
{
    static QTemporaryDir* directory = [] {
        auto* made = new QTemporaryDir(QDir::temp().filePath(QStringLiteral("pylvan-fuzz-XXXXXX")));
        if (!made->isValid())
            std::abort();
        std::atexit([] { delete directory; });
        return made;
    }();
    static const QString path = directory->path();
    return path;
}

// An empty directory below the scratch directory (emptied when it exists).
inline QString freshDirectory(const QString& name)
{
    const QString path = QDir(scratch()).filePath(name);
    QDir(path).removeRecursively();
    if (!QDir().mkpath(path))
        std::abort();
    return path;
}

// Keeps no message; remembers whether one containing watchedText was written.
class DiscardingLog : public LogInterface {
public:
    void write(const LogEvent& event) override
    {
        if (!watchedText.isEmpty() && event.message().contains(watchedText))
            seen = true;
    }

    QString watchedText;
    bool seen = false;
};

// Installs a DiscardingLog as the process log (before other threads log).
inline DiscardingLog& quietLog()
{
    static DiscardingLog* log = [] {
        auto* made = new DiscardingLog;
        delete Logging::exchangeLog(made);
        return made;
    }();
    return *log;
}

// The start of every file decoder's target: a quiet log and libsodium; with
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> the target writes its seeds there and exits.
inline void initialize(void (*writeSeeds)(const QString& directory))
{
    quietLog();
    if (sodium_init() < 0)
        std::abort();
    if (const char* seeds = std::getenv("PYLVAN_FUZZ_WRITE_SEEDS")) {
        writeSeeds(QString::fromLocal8Bit(seeds));
        std::exit(0);
    }
}

} // namespace FuzzFiles
