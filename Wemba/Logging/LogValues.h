#pragma once

#include <QMetaType>
#include <QtGlobal>

#include <chrono>

// Values that a log line's text reads as words. prettyPrint shows an integer
// in decimal and hexadecimal ("+15 0x000000000000000f"), which suits a value
// to debug but not a count or a duration in a sentence; these types show as
// plain text in a message and on the value lines alike:
//   const LogValue::Number closed{count};            // "3"
//   const std::chrono::seconds waited(15);            // "15 s"
//   const std::chrono::milliseconds deadline(30000);  // "30000 ms"
//   LOG_NOTICE("Closed {closed} connections after {waited}", closed, waited);
namespace LogValue {

// A count or a size: its decimal form alone.
struct Number {
    qint64 value = 0;
};

// Registers the text forms of the types above with the variant's conversion
// to QString (which prettyPrint uses, unquoted). Once per process, however
// often it is called.
bool registerTextForms();

// Done at the start by every program that includes this header.
inline const bool textFormsRegistered = registerTextForms();

} // namespace LogValue

Q_DECLARE_METATYPE(LogValue::Number)
Q_DECLARE_METATYPE(std::chrono::seconds)
Q_DECLARE_METATYPE(std::chrono::milliseconds)
