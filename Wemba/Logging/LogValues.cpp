/*
 * Converts variants to the text shown in log lines. text() picks the form by the variant's type:
 * integers become plain decimals, containers are taken apart and their elements go through text()
 * again, and the rest is left to prettyPrint. Number and the durations are not in that switch;
 * they get their form from the converters that registerTextForms() installs, which must therefore
 * run before such a value is shown.
 */
#include "LogValues.h"

#include "Wemba/Util/PrettyPrint.h"

#include <QMultiHash>
#include <QMultiMap>
#include <QStringList>

namespace LogValue {

namespace {

// T must be exactly the type stored in the variant, because constData() gives an untyped pointer
// that is read as a T.
template <typename T>
QString decimal(const QVariant& value)
{
    return QString::number(*static_cast<const T*>(value.constData()));
}

// "key: [values]" per key, as prettyPrint shows a map or a hash: a map's keys
// in order, a hash's in its own order.
template <typename Multi>
QString entries(const Multi& multi)
{
    QStringList keys;
    for (auto it = multi.constBegin(); it != multi.constEnd(); ++it) {
        // Equal keys stand next to each other in the iteration, so a look at the last key
        // collected is enough to list each key once.
        if (keys.isEmpty() || keys.last() != it.key())
            keys << it.key();
    }
    QStringList parts;
    // The values of a key are shown as a list even when there is only one: a map of a to 1 and b
    // to 2 reads "{a: [1], b: [2]}".
    for (const QString& key : keys)
        parts << key + QStringLiteral(": ") + text(QVariant(multi.values(key)));
    return parts.join(QStringLiteral(", "));
}

} // namespace

QString text(const QVariant& value)
{
    // A variant may have a number's type and still be null. Tested first, it does not show as an
    // ordinary number.
    if (value.isNull())
        return prettyPrint(value);
    switch (value.userType()) {
    case QMetaType::SChar:
        // Widening keeps the sign: the byte 0xFD reads "-3" here, but "253" as an unsigned char.
        return QString::number(int(*static_cast<const signed char*>(value.constData())));
    case QMetaType::UChar:
        return QString::number(unsigned(*static_cast<const unsigned char*>(value.constData())));
    case QMetaType::Short:
        return decimal<short>(value);
    case QMetaType::UShort:
        return decimal<ushort>(value);
    case QMetaType::Int:
        return decimal<int>(value);
    case QMetaType::UInt:
        return decimal<uint>(value);
    case QMetaType::Long:
        return decimal<long>(value);
    case QMetaType::ULong:
        return decimal<ulong>(value);
    case QMetaType::LongLong:
        return decimal<qlonglong>(value);
    case QMetaType::ULongLong:
        return decimal<qulonglong>(value);
    // Nested lists recurse, so a list of 1 and a list of 2 and 3 reads "[1, [2, 3]]"; an empty one
    // reads "[]".
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& element : value.toList())
            parts << text(element);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap:
        return QLatin1Char('{') + entries(QMultiMap<QString, QVariant>(value.toMap())) + QLatin1Char('}');
    case QMetaType::QVariantHash:
        return QStringLiteral("H{") + entries(QMultiHash<QString, QVariant>(value.toHash())) + QLatin1Char('}');
    default:
        return prettyPrint(value);
    }
}

bool registerTextForms()
{
    // The initialiser of a local static runs once, even with several threads; later calls just
    // return the stored result.
    static const bool registered = [] {
        QMetaType::registerConverter<Number, QString>(
            [](const Number& number) { return QString::number(number.value); });
        QMetaType::registerConverter<std::chrono::seconds, QString>(
            [](const std::chrono::seconds& duration) { return QString::number(duration.count()) + QStringLiteral(" s"); });
        QMetaType::registerConverter<std::chrono::milliseconds, QString>([](const std::chrono::milliseconds& duration) {
            return QString::number(duration.count()) + QStringLiteral(" ms");
        });
        return true;
    }();
    return registered;
}

} // namespace LogValue
