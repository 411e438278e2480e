/*
 * Keeps a status and a map of members for an error; the title is looked up in that map on each
 * call.
 */
#include "Wemba/HTTP/JSONError.h"

namespace HTTP {
namespace JSON {

Error::Error(const Status& status, const QMap<QString, QVariant>& elements) : _status(status), _elements(elements) {}

Error::Error(const QMap<QString, QVariant>& elements) : Error(Status::InternalServerError, elements) {}

QString Error::description() const
{
    return _elements.value(QStringLiteral("title")).toString();
}

} // namespace JSON
} // namespace HTTP
