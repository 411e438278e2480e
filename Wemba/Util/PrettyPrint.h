#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>

// The readable text of any value, as the text log shows named values: numbers
// in decimal and hexadecimal, strings quoted, byte arrays as hex and printable
// characters, containers recursively. Never fails.
QString prettyPrint(QVariant value);

// The lowercase hexadecimal digits of every byte.
QString prettyPrintHex(const QByteArray& bytes);

namespace PrettyPrint {

// Where a registered formatter stands among the built-in rules. Both places
// come after the conversion to text that Qt offers, so a type that Qt can turn
// into a QString never reaches them; keys are tried before records.
enum class Place {
    Key,
    Record,
};

using Formatter = std::function<QString(const QVariant& value)>;
// Tells whether a formatter applies to a value (for families of types).
using Matcher = std::function<bool(const QVariant& value)>;

// Formats values of exactly the given meta type with the formatter.
void registerFormatter(int metaTypeId, Place place, Formatter formatter);
// Formats every value the matcher accepts with the formatter.
void registerFormatter(Matcher matcher, Place place, Formatter formatter);

} // namespace PrettyPrint
