#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace HTTP {

// The segments of a URL path, without separators, as dispatchers and routers
// consume them one at a time.
class Path {
public:
    // The empty text gives no segments; otherwise the first character (the
    // leading "/") is dropped and the rest split at every "/", keeping empty
    // segments: "/" gives one empty segment, "/a/" gives "a" and "".
    explicit Path(const QString& path);
    // The same from the URL's fully decoded path.
    explicit Path(const QUrl& url);
    explicit Path(const QStringList& segments) : _segments(segments) {}

    // "" for no segments, otherwise "/" and the segments joined with "/".
    QString toString() const;
    int elements() const { return _segments.size(); }
    const QStringList& segments() const { return _segments; }
    // Throws RuntimeException "Invalid path index" outside 0 .. elements() - 1.
    const QString& operator[](int index) const;
    // The URL's decoded path before the last occurrence of this path: the
    // mount prefix. Throws HTTP::Status::NotFound when it does not occur.
    QString getPrefix(const QUrl& url) const;

private:
    QStringList _segments;
};

inline bool operator==(const Path& left, const Path& right)
{
    return left.segments() == right.segments();
}
inline bool operator!=(const Path& left, const Path& right)
{
    return !(left == right);
}
inline bool operator==(const Path& path, const QString& text)
{
    return path.toString() == text;
}
inline bool operator!=(const Path& path, const QString& text)
{
    return !(path == text);
}

} // namespace HTTP
