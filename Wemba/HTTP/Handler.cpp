/*
 * Gives handlers their common ground: helpers that build responses, and dispatch, which runs
 * handle and turns whatever goes wrong into a response. Errors thrown by handle are caught here,
 * while those of a function that runs later, once the body has arrived, are caught by the
 * body-reading responses. Both ways end in handleError, so one handler's failures look alike.
 */
#include "Wemba/HTTP/Handler.h"

#include "Wemba/HTTP/ByteArrayResponse.h"
#include "Wemba/HTTP/FutureResponse.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <exception>

namespace HTTP {

// Sends the status and headers with an empty body, so the error's description does not reach the
// client in this form.
Response::Triplet Handler::handleError(const Error& error) const
{
    return Response::Triplet(error.status(), error.headers(), QByteArray());
}

qunique_ptr<Response> Handler::response(const Status& status, const Headers& headers,
                                        qunique_ptr<QIODevice> body) const
{
    return make_qunique<Response>(status, headers, std::move(body), nullptr);
}

qunique_ptr<Response> Handler::response(const Status& status, const Headers& headers, const QByteArray& body) const
{
    return make_qunique<Response>(status, headers, body, nullptr);
}

qunique_ptr<Response> Handler::response(QIODevice& body,
                                        const std::function<Response::Triplet(const QByteArray&)>& function,
                                        qint64 maximumBodySize) const
{
    // The response keeps references to the body and to this handler, so both must outlive it. It
    // has no parent: the returned pointer owns it.
    return qunique_ptr<Response>(new ByteArrayResponse(body, *this, function, nullptr, maximumBodySize));
}

qunique_ptr<Response> Handler::asyncResponse(QIODevice& body,
                                             std::function<QFuture<Response::Triplet>(const QByteArray&)> function,
                                             qint64 maximumBodySize) const
{
    // The same lifetimes hold here, and for longer: the handler is used again when the future
    // finishes, to render a failure.
    return qunique_ptr<Response>(new FutureResponse(body, *this, std::move(function), nullptr, maximumBodySize));
}

qunique_ptr<Response> Handler::dispatch(const Request& request)
{
    try {
        qunique_ptr<Response> result = handle(request);
        if (result)
            return result;
        // A null result from handle becomes a 500, so the caller gets a response in this case too.
        return make_qunique<Response>(handleError(Status::InternalServerError), nullptr);
    } catch (const Error& e) {
        // An HTTP error is an ordinary way for handle to answer, as with the Dispatcher's 404, and
        // is not logged. The two clauses below log, since those exceptions are unexpected.
        return make_qunique<Response>(handleError(e), nullptr);
    } catch (const Exception& e) {
        // RuntimeException, and any other kind of the family the handler's
        // callees throw (configuration, not found ...).
        LOG_ERROR("Handle returned exception: {e.message()}", e.message());
        return make_qunique<Response>(handleError(Status::InternalServerError(e.message(), {})), nullptr);
    } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        LOG_ERROR("Handle returned exception: {what}", what);
        // The exception's text becomes the description of the 500, so a handleError that renders
        // descriptions shows it to the client.
        return make_qunique<Response>(handleError(Status::InternalServerError(what, {})), nullptr);
    }
}

} // namespace HTTP
