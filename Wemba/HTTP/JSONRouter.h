#pragma once

#include "Wemba/HTTP/Router.h"

#include <QFuture>
#include <QJsonDocument>

#include <functional>
#include <tuple>

namespace HTTP {
namespace JSON {

// A router that reads request bodies as JSON documents, answers with indented
// JSON text and renders every error as an "application/problem+json"
// document: "status" with the code, then "title" with the description, or
// the members of a JSON::Error.
class Router : public HTTP::Router {
public:
    using HTTP::Router::asyncResponse;
    using HTTP::Router::response;

    Response::Triplet handleError(const HTTP::Error& error) const override;

    // The document as body, with the headers plus Content-Type
    // "application/json".
    qunique_ptr<Response> response(const Status& status, const Headers& headers,
                                   const QJsonDocument& document) const;
    // Once the whole body has arrived it is parsed (400 when empty or not
    // JSON) and the function called; the answer has the returned status and
    // headers and an empty body.
    qunique_ptr<Response> response(QIODevice& body,
                                   const std::function<std::tuple<Status, Headers>(const QJsonDocument&)>& function) const;
    // The same, answering with the returned document as JSON.
    qunique_ptr<Response>
    response(QIODevice& body,
             const std::function<std::tuple<Status, Headers, QJsonDocument>(const QJsonDocument&)>& function) const;
    // The same with a function whose future gives the answer; the future is
    // waited for on this thread, so it must not need this thread to finish.
    qunique_ptr<Response> asyncResponse(QIODevice& body,
                                        std::function<QFuture<Response::Triplet>(const QJsonDocument&)> function) const;

    // Throws HTTP::Status::BadRequest for empty or malformed text.
    static QJsonDocument parse(const QByteArray& bytes);
    static Headers jsonHeaders(const Headers& headers);
};

} // namespace JSON
} // namespace HTTP
