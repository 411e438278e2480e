/*
 * Puts JSON on both sides of the base router: body text is parsed before a caller's function sees
 * it, and documents are turned into bytes with their Content-Type before the base class builds the
 * response. The three overloads that take a body hand a lambda to the base router and differ in
 * what their function returns. Errors go through handleError instead, which builds a problem
 * document from the error itself.
 */
#include "Wemba/HTTP/JSONRouter.h"

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/JSONError.h"

#include <QJsonObject>
#include <QJsonValue>

namespace HTTP {
namespace JSON {

Response::Triplet Router::handleError(const HTTP::Error& error) const
{
    QJsonObject problem;
    problem.insert(QStringLiteral("status"), error.status().code());
    if (const auto* json = dynamic_cast<const JSON::Error*>(&error)) {
        const QMap<QString, QVariant>& elements = json->elements();
        // Insert replaces an equal key, so an element named "status" changes the number in the
        // body but not the status of the response. A JSON::Error without a "title" element gets no
        // title here.
        for (auto it = elements.begin(); it != elements.end(); ++it)
            problem.insert(it.key(), QJsonValue::fromVariant(it.value()));
    } else {
        problem.insert(QStringLiteral("title"), error.description());
    }
    return Response::Triplet(error.status(),
                             error.headers() + Header::ContentType(QByteArrayLiteral("application/problem+json")),
                             QJsonDocument(problem).toJson(QJsonDocument::Indented));
}

Headers Router::jsonHeaders(const Headers& headers)
{
    return headers + Header::ContentType(QByteArrayLiteral("application/json"));
}

QJsonDocument Router::parse(const QByteArray& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // fromJson gives a null document for empty or malformed text; "{}" and "[]" are not null and
    // pass.
    if (document.isNull())
        throw Status::BadRequest;
    return document;
}

qunique_ptr<Response> Router::response(const Status& status, const Headers& headers,
                                       const QJsonDocument& document) const
{
    return HTTP::Router::response(status, jsonHeaders(headers), document.toJson(QJsonDocument::Indented));
}

qunique_ptr<Response>
Router::response(QIODevice& body,
                 const std::function<std::tuple<Status, Headers>(const QJsonDocument&)>& function) const
{
    // Captured by copy, because the lambda may run after this call has returned and the caller's
    // reference has ended.
    return HTTP::Router::response(body, [function](const QByteArray& bytes) {
        const std::tuple<Status, Headers> answer = function(parse(bytes));
        return Response::Triplet(std::get<0>(answer), std::get<1>(answer), QByteArray());
    });
}

qunique_ptr<Response>
Router::response(QIODevice& body,
                 const std::function<std::tuple<Status, Headers, QJsonDocument>(const QJsonDocument&)>& function) const
{
    return HTTP::Router::response(body, [function](const QByteArray& bytes) {
        const std::tuple<Status, Headers, QJsonDocument> answer = function(parse(bytes));
        return Response::Triplet(std::get<0>(answer), jsonHeaders(std::get<1>(answer)),
                                 std::get<2>(answer).toJson(QJsonDocument::Indented));
    });
}

qunique_ptr<Response> Router::asyncResponse(QIODevice& body,
                                            std::function<QFuture<Response::Triplet>(const QJsonDocument&)> function) const
{
    return HTTP::Router::response(body, [function](const QByteArray& bytes) {
        // The Triplet goes out as the function built it: no JSON Content-Type is added here.
        QFuture<Response::Triplet> future = function(parse(bytes));
        future.waitForFinished();
        return future.result();
    });
}

} // namespace JSON
} // namespace HTTP
