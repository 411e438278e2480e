#pragma once

#include <QString>

namespace EventLog {

// The category of an event, a plain text.
class Category {
public:
    explicit Category(const QString& text) : _text(text) {}

    const QString& toString() const { return _text; }

    bool operator==(const Category& other) const { return _text == other._text; }
    bool operator!=(const Category& other) const { return _text != other._text; }
    bool operator<(const Category& other) const { return _text < other._text; }

private:
    QString _text;
};

} // namespace EventLog
