/*
 * Forwards error rendering and dispatch to the wrapped handler, which it owns and uses without a
 * null test.
 */
#include "Wemba/HTTP/Middleware.h"

namespace HTTP {

Middleware::Middleware(std::unique_ptr<Handler> handler) : _handler(std::move(handler))
{
}

Response::Triplet Middleware::handleError(const Error& error) const
{
    return _handler->handleError(error);
}

qunique_ptr<Response> Middleware::redispatch(const Request& request)
{
    return _handler->dispatch(request);
}

} // namespace HTTP
