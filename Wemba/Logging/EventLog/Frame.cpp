/*
 * Reads and writes a frame as a JSON object with description, parameters and location, and defines
 * how frames compare. fromJson() runs one parse helper per key; each checks that its key exists
 * and has the right type before it converts, and throws otherwise. Nothing is built until all
 * three have succeeded.
 */
#include "Frame.h"

#include "Wemba/Logging/RuntimeException.h"

namespace EventLog {

namespace {
// Marked noreturn because the helpers rely on it: the code after a failed check is never reached.
[[noreturn]] void failFrame(const char* message)
{
    throw RuntimeException(QString::fromLatin1(message), {}, HERE);
}

QString parseDescription(const QJsonObject& json)
{
    if (!json.contains("description"))
        failFrame("Json Frame does not contain description");
    if (!json.value("description").isString())
        failFrame("Json Frame description is not a string");
    return json.value("description").toString();
}

// The key is required even for a frame without parameters; an empty object then gives an empty
// map.
std::map<QString, QString> parseParameters(const QJsonObject& json)
{
    if (!json.contains("parameters"))
        failFrame("Json Frame does not contain parameters");
    if (!json.value("parameters").isObject())
        failFrame("Json Frame parameters is not an object");
    std::map<QString, QString> parameters;
    const QJsonObject object = json.value("parameters").toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Numbers, booleans and nulls are refused, not converted: {"n": "5"} is read, {"n": 5}
        // throws.
        if (!it.value().isString())
            failFrame("Json Frame parameter value is not a string");
        parameters[it.key()] = it.value().toString();
    }
    return parameters;
}

SourceCodeLocation parseLocation(const QJsonObject& json)
{
    if (!json.contains("location"))
        failFrame("Json Frame does not contain location");
    if (!json.value("location").isObject())
        failFrame("Json Frame location is not an object");
    // Checks only that the value is an object; the SourceCodeLocation constructor tests the keys
    // inside and may throw as well.
    return SourceCodeLocation(json.value("location").toObject());
}
} // namespace

Frame::Frame(const QString& description, const std::map<QString, QString>& parameters,
             const SourceCodeLocation& location)
    : _description(description), _location(location), _parameters(parameters)
{
}

// Writes all three keys even when they are empty, since fromJson() requires each of them.
QJsonObject Frame::toJson() const
{
    QJsonObject parameters;
    for (const auto& [name, value] : _parameters)
        parameters.insert(name, value);
    return QJsonObject{
        {"location", _location.toJson()},
        {"description", _description},
        {"parameters", parameters},
    };
}

Frame Frame::fromJson(const QJsonObject& json)
{
    // The order of these calls decides which error is reported when several keys are bad:
    // description, then parameters, then location.
    QString description = parseDescription(json);
    std::map<QString, QString> parameters = parseParameters(json);
    SourceCodeLocation location = parseLocation(json);
    return Frame(description, parameters, location);
}

bool Frame::operator==(const Frame& other) const
{
    return _description == other._description && _location == other._location
           && _parameters == other._parameters;
}

bool Frame::operator<(const Frame& other) const
{
    if (_description != other._description)
        return _description < other._description;
    if (_location != other._location)
        return _location < other._location;
    // The maps compare as sorted name and value pairs, so the order in which parameters were
    // inserted has no effect.
    return _parameters < other._parameters;
}

} // namespace EventLog
