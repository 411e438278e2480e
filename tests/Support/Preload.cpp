#include "Support/Preload.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace TestSupport {

QString sanitizerRuntime()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : maps.readAll().split('\n')) {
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
    const QString runtime = sanitizerRuntime();
    return runtime.isEmpty() ? library : runtime + QLatin1Char(':') + library;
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
