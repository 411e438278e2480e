#pragma once

#include <QJsonObject>
#include <QString>

namespace EventLog {

// Where in the source a frame of an event (or an exception) was made.
class SourceCodeLocation {
public:
    SourceCodeLocation(const QString& sourcePath, const QString& function, unsigned lineNumber);
    // Reads the JSON form; throws RuntimeException on the first bad key.
    explicit SourceCodeLocation(const QJsonObject& json);

    static SourceCodeLocation currentLocation(const char* file, const char* function, int line);
    static SourceCodeLocation unknown();

    bool isUnknown() const { return _sourcePath.isEmpty(); }
    const QString& sourcePath() const { return _sourcePath; }
    const QString& function() const { return _function; }
    unsigned lineNumber() const { return _lineNumber; }

    // "path:line", or "< unknown sourcecode location >".
    QString toString() const;
    QJsonObject toJson() const;

    bool operator==(const SourceCodeLocation& other) const;
    bool operator!=(const SourceCodeLocation& other) const { return !(*this == other); }
    bool operator<(const SourceCodeLocation& other) const;

private:
    QString _sourcePath;
    QString _function;
    unsigned _lineNumber = 0;
};

} // namespace EventLog

// The location of the code that uses it: file, function and line.
#define HERE ::EventLog::SourceCodeLocation::currentLocation(__FILE__, __func__, __LINE__)
