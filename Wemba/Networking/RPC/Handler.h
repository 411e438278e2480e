#pragma once

#include <QByteArray>
#include <QFuture>

namespace RPC {

class Connection;

namespace Protocol {

// The server side of one procedure: request bytes in, the future of the
// response bytes out. A request that does not decode may throw out of
// dispatch; the session answers with its message.
class Handler {
public:
    virtual ~Handler();
    virtual QFuture<QByteArray> dispatch(Connection& connection, const QByteArray& request) = 0;
};

} // namespace Protocol
} // namespace RPC
