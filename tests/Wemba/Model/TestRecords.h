/*
 * Declares an enum and three records, each built by passing a list of name and type pairs to
 * WEMBA_RECORD. Inner occurs in Everything as a field, in a union, in a list and in a set, so one
 * record can hold equal nested values in several places.
 */
#pragma once

#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"

// Records used by the record framework's tests.

enum class Color : unsigned { Red, Green, Blue };
// The names follow the order of the enumerators.
WEMBA_ENUM_NAMES(Color, "Red", "Green", "Blue")
Q_DECLARE_METATYPE(Color)

#define INNER_FIELDS(F) F(value, qint64)
class Inner : public Record<Inner> {
    WEMBA_RECORD(Inner, INNER_FIELDS)
public:
    explicit Inner(qint64 v) { value(v); }
};
Q_DECLARE_METATYPE(Inner)

#define NOTHING_FIELDS(F)
class Nothing : public Record<Nothing> {
    // An empty field list is valid too.
    WEMBA_RECORD(Nothing, NOTHING_FIELDS)
};
Q_DECLARE_METATYPE(Nothing)

#define EVERYTHING_FIELDS(F)              \
    F(integer, qint64)                    \
    F(text, QString)                      \
    F(bytes, QByteArray)                  \
    F(when, QDateTime)                    \
    F(color, Color)                       \
    F(inner, Inner)                       \
    F(either, Union<Inner, Extension>)    \
    F(byteSet, Set<QByteArray>)           \
    F(innerList, List<Inner>)             \
    F(innerSet, Set<Inner>)               \
    F(stringList, List<QString>)          \
    F(integerSet, Set<qint64>)
class Everything : public Record<Everything> {
    WEMBA_RECORD(Everything, EVERYTHING_FIELDS)
};
Q_DECLARE_METATYPE(Everything)
