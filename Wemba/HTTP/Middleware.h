#pragma once

#include "Wemba/HTTP/Handler.h"

#include <memory>

namespace HTTP {

// Wraps one inner handler; its own errors are rendered in the inner
// handler's style.
class Middleware : public Handler {
public:
    explicit Middleware(std::unique_ptr<Handler> handler);

    Response::Triplet handleError(const Error& error) const override;

protected:
    // The inner handler's dispatch of the request.
    qunique_ptr<Response> redispatch(const Request& request);

private:
    std::unique_ptr<Handler> _handler;
};

} // namespace HTTP
