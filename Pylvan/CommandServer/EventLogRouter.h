#pragma once

#include "Wemba/HTTP/JSONRouter.h"

#include <QDateTime>
#include <QString>

#include <optional>

class PylvanEventLog;

namespace CommandServer {

// The application's event log, under "eventlog":
//   GET ""[?start=<time>][&end=<time>]
// answers the events strictly after start and strictly before end (an absent
// bound leaves that side open), each under its time in whole seconds as ISO
// 8601 text: of several events in one second the last stays. Times are read
// in QDateTime's ISO form, without zone as local time; a start that does not
// parse restricts nothing, an end that does not parse leaves the answer
// empty.
class EventLogRouter : public HTTP::JSON::Router {
public:
    explicit EventLogRouter(PylvanEventLog& eventLog);

    // The bound of a query text: none when absent, an invalid time when it
    // does not parse.
    static std::optional<QDateTime> parseBound(const std::optional<QString>& text);

private:
    qunique_ptr<HTTP::Response> getEventLog(const Request& request);

    PylvanEventLog& _eventLog;
};

} // namespace CommandServer
