#pragma once

#include "Wemba/HTTP/Headers.h"
#include "Wemba/HTTP/Method.h"
#include "Wemba/HTTP/Path.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

class QIODevice;

namespace HTTP {

// A request as a handler sees it: the path is the part below the handler's
// mount point. The body device belongs to the connection and must not be
// used after it.
class Request {
public:
    Request(Method method, const QUrl& url, const Path& path, const Headers& headers, const QHostAddress& remote,
            QIODevice& body);

    const Method& method() const { return _method; }
    const QUrl& url() const { return _url; }
    const Path& path() const { return _path; }
    const Headers& headers() const { return _headers; }
    const QHostAddress& remote() const { return _remote; }
    QIODevice& body() const { return *_body; }
    QUrlQuery query() const { return QUrlQuery(_url); }

private:
    Method _method;
    QUrl _url;
    Path _path;
    Headers _headers;
    QHostAddress _remote;
    QIODevice* _body;
};

} // namespace HTTP
