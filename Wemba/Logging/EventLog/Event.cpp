/*
 * Converts events to and from JSON and defines their equality and order. Reading checks presence
 * and then type of each key before using it, and leaves the frames to Frame::fromJson. The order
 * compares time first, then severity, category and frames, the same four fields that equality
 * uses.
 */
#include "Event.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QJsonArray>

namespace EventLog {

namespace {
[[noreturn]] void fail(const char* message)
{
    throw RuntimeException(QString::fromLatin1(message), {}, HERE);
}
} // namespace

Event::Event() : _timestamp(QDateTime::currentDateTimeUtc())
{
}

// A throw leaves no half-read event behind, since the constructor never completes. Checks run in
// the order frames, timestamp, severity, category, so with several bad keys the first of these is
// reported.
Event::Event(const QJsonObject& json)
{
    if (!json.contains("frames"))
        fail("Json Event does not contain frames");
    if (!json.value("frames").isArray())
        fail("Json Event frames are not an array");
    const QJsonArray frames = json.value("frames").toArray();
    for (const QJsonValue& frame : frames) {
        if (!frame.isObject())
            fail("Json Event frame is not an object");
        // Appending keeps the array's order, which toJson() also writes, so the newest context
        // stays in front.
        _frames.append(Frame::fromJson(frame.toObject()));
    }

    if (!json.contains("timestamp"))
        fail("Json Event does not contain timestamp");
    if (!json.value("timestamp").isString())
        fail("Json Event does not have a string timestamp");
    _timestamp = QDateTime::fromString(json.value("timestamp").toString(), Qt::ISODateWithMs);

    if (!json.contains("severity"))
        fail("Json Event does not contain severity");
    if (!json.value("severity").isString())
        fail("Json Event does not have a string severity");
    const QString severityName = json.value("severity").toString();
    std::optional<Severity> severity = Enum::fromString<Severity>(severityName);
    // Throws directly instead of through fail() so that the rejected name travels with the
    // exception as a parameter.
    if (!severity)
        throw RuntimeException("Json Event has an unknown severity", {{"severity", severityName}}, HERE);
    _severity = *severity;

    // The one optional key: when absent, the category stays unset, but when present it must be a
    // string.
    if (json.contains("category")) {
        if (!json.value("category").isString())
            fail("Json Event category is not a string");
        _category = Category(json.value("category").toString());
    }
}

QJsonObject Event::toJson() const
{
    QJsonArray frames;
    for (const Frame& frame : _frames)
        frames.append(frame.toJson());
    // The time is written with milliseconds, the same format the JSON constructor parses, so the
    // fraction of a second survives a round trip.
    QJsonObject json{
        {"frames", frames},
        {"timestamp", _timestamp.toString(Qt::ISODateWithMs)},
        {"severity", Enum::toString(_severity)},
    };
    // The key is left out rather than written as null, because the reader rejects a category that
    // is not a string.
    if (_category)
        json.insert("category", _category->toString());
    return json;
}

bool Event::operator==(const Event& other) const
{
    return _timestamp == other._timestamp && _severity == other._severity
           && _category == other._category && _frames == other._frames;
}

bool Event::operator<(const Event& other) const
{
    if (_timestamp != other._timestamp)
        return _timestamp < other._timestamp;
    if (_severity != other._severity)
        return _severity < other._severity;
    if (_category != other._category) {
        // An event without a category sorts before one with a category. Both cannot be unset here,
        // as they would have compared equal, so the dereferences below have values.
        if (!_category)
            return true;
        if (!other._category)
            return false;
        return *_category < *other._category;
    }
    // Frames are compared pairwise with Frame's operator<; if one list is the beginning of the
    // other, the shorter comes first.
    return std::lexicographical_compare(_frames.begin(), _frames.end(), other._frames.begin(),
                                        other._frames.end());
}

} // namespace EventLog
