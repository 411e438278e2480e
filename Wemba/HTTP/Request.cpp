/*
 * Copies each argument into the request except the body, of which only the address is kept.
 */
#include "Wemba/HTTP/Request.h"

namespace HTTP {

Request::Request(Method method, const QUrl& url, const Path& path, const Headers& headers,
                 const QHostAddress& remote, QIODevice& body)
    : _method(method), _url(url), _path(path), _headers(headers), _remote(remote), _body(&body)
{
}

} // namespace HTTP
