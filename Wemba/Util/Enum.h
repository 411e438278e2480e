#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <type_traits>

// Name tables of enums that are shown or stored by name. The names are in
// value order: a value is its index. Declare a table once, next to the enum,
// at namespace scope outside any namespace:
//
//   WEMBA_ENUM_NAMES(EventLog::Severity, "Undefined", "Trace", ...)
//
// and use Enum::names<T>(), Enum::toString(value), Enum::fromString<T>(text).
namespace Enum {

template <typename T>
struct NameTable; // specialised by WEMBA_ENUM_NAMES

// The process-wide list of names of T, built once by its first user.
template <typename T>
const QStringList& names()
{
    static const QStringList table = NameTable<T>::make();
    return table;
}

// The name of a value; the name of value 0 for a value outside the list.
template <typename T>
QString toString(T value)
{
    const QStringList& table = names<T>();
    const auto index = static_cast<long long>(value);
    if (index < 0 || index >= table.size())
        return table.isEmpty() ? QString() : table.first();
    return table.at(static_cast<int>(index));
}

// The value whose name equals the text exactly, or nothing.
template <typename T>
std::optional<T> fromString(const QString& text)
{
    const int index = names<T>().indexOf(text);
    if (index < 0)
        return std::nullopt;
    return static_cast<T>(index);
}

} // namespace Enum

#define WEMBA_ENUM_NAMES(Type, ...)                                                        \
    template <>                                                                            \
    struct Enum::NameTable<Type> {                                                         \
        static QStringList make() { return QStringList{__VA_ARGS__}; }                     \
    };
