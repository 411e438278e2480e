#pragma once

#include "Wemba/HTTP/Parser.h"
#include "Wemba/HTTP/Request.h"
#include "Wemba/HTTP/Response.h"

#include <QHostAddress>

namespace HTTP {

// Observes what a server's connections serve. Its owner deletes it through
// the base. The connection calls request() just before dispatching and
// response() when the answer is ready; the two connection events are there
// for observers that other code drives.
class Logger {
public:
    virtual ~Logger() = default;

    virtual void connectionOpened(const QHostAddress& remote) const = 0;
    virtual void connectionClosed(const QHostAddress& remote) const = 0;
    virtual void request(const Request& request) const = 0;
    virtual void response(const Response& response, const Parser::Result& head) const = 0;
};

} // namespace HTTP
