/*
 * Turns failures met while answering from a request body into answers rendered by the handler, so
 * that they do not escape into the event loop that delivered the body.
 */
#include "Wemba/HTTP/BodyFailure.h"

#include "Wemba/HTTP/Handler.h"
#include "Wemba/Logging/Exception.h"

#include <QException>

#include <exception>

namespace HTTP {

Response::Triplet answerFailure(const Handler& handler, const std::function<Response::Triplet()>& call)
{
    // The order of the clauses matters: an HTTP error keeps its own status, and
    // QUnhandledException, itself a std::exception, must be caught before the general clause. A
    // thrown object of none of these types passes through.
    try {
        return call();
    } catch (const Error& e) {
        return handler.handleError(e);
    } catch (const Exception& e) {
        return handler.handleError(Status::InternalServerError(e.message(), {}));
    } catch (const QUnhandledException&) {
        // A foreign exception that crossed a future: its text is lost.
        return handler.handleError(Status::InternalServerError(QStringLiteral("Unhandled exception"), {}));
    } catch (const std::exception& e) {
        return handler.handleError(Status::InternalServerError(QString::fromUtf8(e.what()), {}));
    }
}

bool bodyTooLarge(const QIODevice& body, qint64 maximumBodySize)
{
    // A body of exactly the maximum is accepted: with a maximum of 100, 100 bytes pass and 101 do
    // not.
    return body.size() > maximumBodySize;
}

Response::Triplet tooLargeAnswer(const Handler& handler, qint64 maximumBodySize)
{
    return handler.handleError(
        Status::PayloadTooLarge(QStringLiteral("Request body larger than %1 bytes").arg(maximumBodySize), {}));
}

} // namespace HTTP
