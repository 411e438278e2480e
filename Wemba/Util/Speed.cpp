/*
 * Picks the largest binary unit the rate reaches: 1536 gives "1.50 KiB/s", 1023 stays in whole
 * bytes.
 */
#include "Speed.h"

QString Speed::toString() const
{
    const double rate = static_cast<double>(_bytesPerSecond);
    if (rate >= 1048576.0)
        return QStringLiteral("%L1 MiB/s").arg(rate / 1048576.0, 0, 'f', 2);
    if (rate >= 1024.0)
        return QStringLiteral("%L1 KiB/s").arg(rate / 1024.0, 0, 'f', 2);
    return QStringLiteral("%L1 B/s").arg(_bytesPerSecond);
}
