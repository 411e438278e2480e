#pragma once

#include "Wemba/HTTP/Request.h"
#include "Wemba/HTTP/Response.h"
#include "Wemba/HTTP/Status.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QFuture>
#include <QIODevice>

#include <functional>

namespace HTTP {

// Turns a request into a response that is ready at once or later, and
// failures into error answers in its own style. Handlers nest (dispatchers,
// middleware, routers); every hand-over goes through dispatch, so each level
// renders the errors of its own handle.
class Handler {
public:
    // The largest request body the body-reading builders collect by default;
    // a larger declared length is answered 413 before anything is read.
    static constexpr qint64 DefaultMaximumBodySize = 1048576;

    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    // An empty pointer means the handler produced nothing (answered 500).
    virtual qunique_ptr<Response> handle(const Request& request) = 0;
    // The error's status and headers with an empty body.
    virtual Response::Triplet handleError(const Error& error) const;

    virtual qunique_ptr<Response> response(const Status& status, const Headers& headers,
                                           qunique_ptr<QIODevice> body) const;
    virtual qunique_ptr<Response> response(const Status& status, const Headers& headers,
                                           const QByteArray& body) const;
    // Reads the whole request body, calls the function with it and answers
    // with its result; failures are rendered by this handler's handleError.
    virtual qunique_ptr<Response> response(QIODevice& body,
                                           const std::function<Response::Triplet(const QByteArray&)>& function,
                                           qint64 maximumBodySize = DefaultMaximumBodySize) const;
    // The same with a function whose future gives the answer.
    virtual qunique_ptr<Response> asyncResponse(QIODevice& body,
                                                std::function<QFuture<Response::Triplet>(const QByteArray&)> function,
                                                qint64 maximumBodySize = DefaultMaximumBodySize) const;

    // Runs handle and turns its failures into answers: an HTTP::Error through
    // handleError (not logged); any other exception as 500 with its message,
    // logged at Error; an empty response as a bare 500.
    qunique_ptr<Response> dispatch(const Request& request);
};

} // namespace HTTP
