#pragma once

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <type_traits>

namespace LogValue {

template <typename T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool isCharText = std::is_same_v<std::decay_t<Plain<T>>, const char*>
                            || std::is_same_v<std::decay_t<Plain<T>>, char*>;

// A captured value as a variant of its own type. C strings (and string
// literals) become QStrings; enums without a registered meta type their number.
template <typename T>
QVariant toVariant(const T& value)
{
    if constexpr (std::is_array_v<T> && isCharText<T>) {
        return QVariant(QString::fromUtf8(value));
    } else if constexpr (isCharText<T>) {
        return value ? QVariant(QString::fromUtf8(value)) : QVariant(QString());
    } else if constexpr (std::is_same_v<T, QVariant>) {
        return value;
    } else if constexpr (std::is_enum_v<T> && !QMetaTypeId2<T>::Defined) {
        return QVariant::fromValue(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return QVariant::fromValue(value);
    }
}

} // namespace LogValue

// Pairs the source text of a log call's value expressions with their values.
class _CollectVariables {
public:
    explicit _CollectVariables(const char* names) : _names(QString::fromLatin1(names)) {}

    template <typename... Values>
    QMap<QString, QVariant> operator()(const Values&... values) const
    {
        return call(QList<QVariant>{LogValue::toVariant(values)...});
    }

    // Scans the names text (commas inside parentheses or double quotes do not
    // separate names) and pairs the names with the values in order; the last of
    // two equal names wins. Names beyond the number of values are ignored.
    QMap<QString, QVariant> call(const QList<QVariant>& values) const;

private:
    QString _names;
};
