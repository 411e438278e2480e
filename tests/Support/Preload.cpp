/*
 * Builds the LD_PRELOAD value for a child process from the libraries mapped into this process, its
 * own LD_PRELOAD and the library a test asks for.
 */
#include "Support/Preload.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace TestSupport {

QString sanitizerRuntime()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // The path is the last field of a mapping and starts at the first slash; lines without
        // one, such as [heap], name no file.
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QByteArray path = line.mid(slash);
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        if (name.startsWith("libasan.so") || name.startsWith("libtsan.so"))
            return QString::fromLocal8Bit(path);
    }
    return QString();
}

QString preloadList(const QString& library)
{
    QStringList list;
    const QString runtime = sanitizerRuntime();
    if (!runtime.isEmpty())
        list << runtime;
    // What this process preloads stays: under ThreadSanitizer that is the Qt
    // annotation layer, without which the child reports Qt's own hand-overs.
    const QString inherited = qEnvironmentVariable("LD_PRELOAD");
    // The loader accepts colons and spaces as separators. Duplicates are dropped, and the
    // requested library is held back so that it comes last.
    for (const QString& entry : inherited.split(QRegularExpression(QStringLiteral("[: ]")), Qt::SkipEmptyParts))
        if (!list.contains(entry) && entry != library)
            list << entry;
    list << library;
    return list.join(QLatin1Char(':'));
}

QString probePipeLibrary()
{
#ifdef PROBE_PIPE_LIBRARY
    return QStringLiteral(PROBE_PIPE_LIBRARY);
#else
    return QString();
#endif
}

} // namespace TestSupport
