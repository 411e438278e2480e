/*
 * Turns URL path text into segments and back, and finds a mount prefix by searching for the joined
 * segments in the URL's decoded path.
 */
#include "Wemba/HTTP/Path.h"

#include "Wemba/HTTP/Status.h"
#include "Wemba/Logging/RuntimeException.h"

namespace HTTP {

Path::Path(const QString& path)
{
    if (!path.isEmpty())
        _segments = path.mid(1).split(QLatin1Char('/'));
}

Path::Path(const QUrl& url) : Path(url.path(QUrl::FullyDecoded))
{
}

QString Path::toString() const
{
    if (_segments.isEmpty())
        return QString();
    return QLatin1Char('/') + _segments.join(QLatin1Char('/'));
}

const QString& Path::operator[](int index) const
{
    // Checked first because QStringList::at() needs a valid index and does not throw.
    if (index < 0 || index >= _segments.size())
        throw RuntimeException(QStringLiteral("Invalid path index"),
                               {{QStringLiteral("index"), QString::number(index)},
                                {QStringLiteral("path"), toString()}},
                               HERE);
    return _segments.at(index);
}

QString Path::getPrefix(const QUrl& url) const
{
    const QString full = url.path(QUrl::FullyDecoded);
    // With the URL path "/a/x/a" and this path "/a", the last occurrence is at 4 and the prefix is
    // "/a/x".
    const int at = full.lastIndexOf(toString());
    if (at < 0)
        throw Status::NotFound;
    return full.left(at);
}

} // namespace HTTP
