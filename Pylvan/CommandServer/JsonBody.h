#pragma once

#include <QJsonDocument>
#include <QJsonObject>

namespace CommandServer {

// The object a route expects as its request body. The JSON router's body
// readers answer 400 "Bad Request" for a body that is empty or not JSON; Qt's
// reader takes only an object or an array as a document, so a string, a
// number, true, false or null alone is refused there too. An array is
// refused here the same way, with a title that says so, instead of being
// read as an empty object.
//
//   return response(request.body(), [this](const QJsonDocument& document) {
//       const QJsonObject body = JsonBody::object(document);
//       ...
class JsonBody {
public:
    // The document's object; throws HTTP::Status::BadRequest "The request
    // body is not a JSON object" for any other document.
    static QJsonObject object(const QJsonDocument& document);
};

} // namespace CommandServer
