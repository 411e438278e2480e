/*
 * Turns two optional query parameters into time bounds and answers with the part of the event log
 * between them. Absent and unparsable bounds are kept apart until getEventLog() decides what each
 * means.
 */
#include "Pylvan/CommandServer/EventLogRouter.h"

#include "Pylvan/PylvanEventLog.h"

#include <QJsonObject>
#include <QUrlQuery>

namespace CommandServer {

namespace {

// A parameter given without a value, as in "?end=", yields an empty string and not nullopt; it
// then parses to an invalid time. Decoding fully turns "%3A" back into the colons of a time.
std::optional<QString> eventLogQueryItem(const QUrlQuery& query, const QString& name)
{
    if (!query.hasQueryItem(name))
        return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

EventLogRouter::EventLogRouter(PylvanEventLog& eventLog) : _eventLog(eventLog)
{
    addRoute(HTTP::Method::GET, QString(), this, &EventLogRouter::getEventLog);
}

std::optional<QDateTime> EventLogRouter::parseBound(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return QDateTime::fromString(*text, Qt::ISODate);
}

qunique_ptr<HTTP::Response> EventLogRouter::getEventLog(const Request& request)
{
    const QUrlQuery query = request.query();
    std::optional<QDateTime> start = parseBound(eventLogQueryItem(query, QStringLiteral("start")));
    const std::optional<QDateTime> end = parseBound(eventLogQueryItem(query, QStringLiteral("end")));
    // An invalid time orders before every event: as start it restricts
    // nothing, as end it leaves nothing.
    if (start && !start->isValid())
        start.reset();
    // Answered without asking the log, with an empty object.
    if (end && !end->isValid())
        return response(HTTP::Status::Ok, {}, QJsonDocument(QJsonObject()));
    return response(HTTP::Status::Ok, {}, QJsonDocument(_eventLog.toJson(start, end)));
}

} // namespace CommandServer
