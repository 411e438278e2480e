#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <chrono>

// How a log line shows its values, at every severity alike, in the message
// and on the value lines. A number reads as words do: an integer of any width
// and sign in decimal alone ("2000", "-3"), a duration with its unit, also
// inside lists, maps and hashes of variants; every other value as prettyPrint
// shows it (strings quoted, byte arrays as hex and characters):
//   const qint64 count = 3;
//   const std::chrono::seconds waited(15);
//   const std::chrono::milliseconds deadline(30000);
//   LOG_VERBOSE("Closed {count} connections after {waited}", count, waited);  // "... 3 ... 15 s"
namespace LogValue {

// A count or a size: its decimal form alone, as any integer shows.
struct Number {
    qint64 value = 0;
};

// The text of one value in a log line. A plain char stays a character; the
// signed and unsigned chars (qint8, quint8) are numbers.
QString text(const QVariant& value);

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
