#pragma once

#include "SourceCodeLocation.h"

#include <QJsonObject>
#include <QString>

#include <map>

namespace EventLog {

// One frame of an event: a description, its named values and where it was made.
class Frame {
public:
    Frame(const QString& description, const std::map<QString, QString>& parameters,
          const SourceCodeLocation& location);

    const QString& description() const { return _description; }
    const SourceCodeLocation& location() const { return _location; }
    const std::map<QString, QString>& parameters() const { return _parameters; }

    QJsonObject toJson() const;
    // Throws RuntimeException on the first bad key.
    static Frame fromJson(const QJsonObject& json);

    bool operator==(const Frame& other) const;
    bool operator!=(const Frame& other) const { return !(*this == other); }
    bool operator<(const Frame& other) const;

private:
    QString _description;
    SourceCodeLocation _location;
    std::map<QString, QString> _parameters;
};

} // namespace EventLog
