/*
 * Declares small records that cover the field kinds Bix has to handle. A field-list macro names
 * the fields as F(name, type), and WEMBA_RECORD expands that list inside the class. Nested records
 * are held by type, so BixInner, BixA and BixB come before the records that use them.
 */
#pragma once

#include "Wemba/Model/Extension.h"
#include "Wemba/Model/Record.h"

// Records used by the Bix tests.

#define BIX_INNER_FIELDS(F) F(value, qint64)
class BixInner : public Record<BixInner> {
    WEMBA_RECORD(BixInner, BIX_INNER_FIELDS)
public:
    // Explicit, so a plain integer does not turn into a record unnoticed.
    explicit BixInner(qint64 v) { value(v); }
};
Q_DECLARE_METATYPE(BixInner)

#define BIX_PAIR_FIELDS(F) \
    F(a, BixInner)         \
    F(b, BixInner)
class BixPair : public Record<BixPair> {
    WEMBA_RECORD(BixPair, BIX_PAIR_FIELDS)
public:
    // The setters chain, so both fields are filled in one expression.
    BixPair(const BixInner& first, const BixInner& second) { a(first).b(second); }
};
Q_DECLARE_METATYPE(BixPair)

#define BIX_A_FIELDS(F) F(x, qint64)
class BixA : public Record<BixA> {
    WEMBA_RECORD(BixA, BIX_A_FIELDS)
};
Q_DECLARE_METATYPE(BixA)

#define BIX_B_FIELDS(F) F(y, QString)
class BixB : public Record<BixB> {
    WEMBA_RECORD(BixB, BIX_B_FIELDS)
};
Q_DECLARE_METATYPE(BixB)

#define BIX_CHOICE_FIELDS(F)    \
    F(first, Union<BixA, BixB>) \
    F(second, Union<BixA, BixB>)
class BixChoice : public Record<BixChoice> {
    // Two fields share the same alternatives, so one record can hold a different one in each.
    WEMBA_RECORD(BixChoice, BIX_CHOICE_FIELDS)
};
Q_DECLARE_METATYPE(BixChoice)

#define BIX_NONE_FIELDS(F)
class BixNone : public Record<BixNone> {
    // The empty field list is the edge case of a record without content.
    WEMBA_RECORD(BixNone, BIX_NONE_FIELDS)
};
Q_DECLARE_METATYPE(BixNone)

enum class BixColor : unsigned { Red, Green };
// The names follow the order of the enumerators.
WEMBA_ENUM_NAMES(BixColor, "Red", "Green")
Q_DECLARE_METATYPE(BixColor)

// Every kind of field, for round trips.
#define BIX_ALL_FIELDS(F)             \
    F(when, QDateTime)                \
    F(color, BixColor)                \
    F(text, QString)                  \
    F(bytes, QByteArray)              \
    F(inners, List<BixInner>)         \
    F(innerSet, Set<BixInner>)        \
    F(byteSet, Set<QByteArray>)       \
    F(strings, List<QString>)         \
    F(integers, Set<qint64>)          \
    F(pair, BixPair)                  \
    F(choice, Union<BixA, BixB>)      \
    F(extensions, Set<Extension>)     \
    F(password, QString)
class BixAll : public Record<BixAll> {
    WEMBA_RECORD(BixAll, BIX_ALL_FIELDS)
};
Q_DECLARE_METATYPE(BixAll)
