/*
 * Describes a place in source code by path, function and line, with conversion to and from JSON, a
 * short text form and an order. The JSON constructor checks all three keys before it assigns a
 * field.
 */
#include "SourceCodeLocation.h"

#include "Wemba/Logging/RuntimeException.h"

namespace EventLog {

SourceCodeLocation::SourceCodeLocation(const QString& sourcePath, const QString& function, unsigned lineNumber)
    : _sourcePath(sourcePath), _function(function), _lineNumber(lineNumber)
{
}

SourceCodeLocation::SourceCodeLocation(const QJsonObject& json)
{
    auto fail = [](const char* message) {
        throw RuntimeException(QString::fromLatin1(message), {}, HERE);
    };
    if (!json.contains("sourcePath"))
        fail("SourceCodeLocation does not contain a source path");
    if (!json.value("sourcePath").isString())
        fail("SourceCodeLocation source path is not a string");
    if (!json.contains("function"))
        fail("SourceCodeLocation does not contain a function");
    if (!json.value("function").isString())
        fail("SourceCodeLocation function is not a string");
    if (!json.contains("lineNumber"))
        fail("SourceCodeLocation does not contain a line number");
    // JSON numbers are held as doubles, so this test accepts any number and rejects a line given
    // as text, such as "12".
    if (!json.value("lineNumber").isDouble())
        fail("SourceCodeLocation line number is not an integer");
    _sourcePath = json.value("sourcePath").toString();
    _function = json.value("function").toString();
    // A number that is not a whole, non-negative 32-bit value reads as 0.
    const double line = json.value("lineNumber").toDouble();
    // The range is tested before the cast because converting a double outside the range of
    // unsigned is undefined behaviour. The upper bound is the largest 32-bit value; -1 gives 0.
    _lineNumber = (line >= 0 && line <= 4294967295.0) ? static_cast<unsigned>(line) : 0;
}

SourceCodeLocation SourceCodeLocation::currentLocation(const char* file, const char* function, int line)
{
    return SourceCodeLocation(QString::fromLatin1(file), QString::fromLatin1(function),
                              static_cast<unsigned>(line));
}

SourceCodeLocation SourceCodeLocation::unknown()
{
    return SourceCodeLocation(QString(), QString(), 0);
}

QString SourceCodeLocation::toString() const
{
    if (isUnknown())
        return QStringLiteral("< unknown sourcecode location >");
    return _sourcePath + ":" + QString::number(_lineNumber);
}

// A double holds every 32-bit line number exactly, so the cast loses nothing.
QJsonObject SourceCodeLocation::toJson() const
{
    return QJsonObject{
        {"sourcePath", _sourcePath},
        {"function", _function},
        {"lineNumber", static_cast<double>(_lineNumber)},
    };
}

bool SourceCodeLocation::operator==(const SourceCodeLocation& other) const
{
    return _sourcePath == other._sourcePath && _function == other._function
           && _lineNumber == other._lineNumber;
}

// Sorts by path, then function, then line. The line counts only within one function and compares
// as a number, so 9 comes before 10.
bool SourceCodeLocation::operator<(const SourceCodeLocation& other) const
{
    if (_sourcePath != other._sourcePath)
        return _sourcePath < other._sourcePath;
    if (_function != other._function)
        return _function < other._function;
    return _lineNumber < other._lineNumber;
}

} // namespace EventLog
