/*
 * Turns a QVariant into text by trying rules in a fixed order: nulls, a switch over built-in meta
 * types, QObject pointers, Qt's conversion to QString, registered formatters, and last the type
 * name. Lists, maps and hashes call prettyPrint() again for their values, so nesting follows the
 * data. Formatters live in one process-wide registry behind a reader-writer lock; a type without a
 * rule above them prints differently once its formatter is registered, so registration belongs
 * before the first use.
 */
#include "PrettyPrint.h"

#include <QChar>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QStringList>
#include <QUrl>

#include <shared_mutex>
#include <type_traits>
#include <vector>

namespace {

const QChar zeroWidthSpace(0x200B);
const QChar quote('"');

struct Registered {
    int metaTypeId; // -1 when the matcher decides
    PrettyPrint::Matcher matcher;
    PrettyPrint::Place place;
    PrettyPrint::Formatter formatter;
};

// The lock guards the vector: shared for look-ups, exclusive for registration. Entries are only
// ever appended.
struct Registry {
    std::shared_mutex lock;
    std::vector<Registered> formatters;
};

Registry& registry()
{
    // Never destroyed: values may still be printed while the process exits.
    static Registry* instance = new Registry;
    return *instance;
}

// Puts a zero-width space after each percent sign, so that a "%1" inside a value is not taken for
// a place marker if the result later passes through QString::arg().
QString escape(QString text)
{
    return text.replace(QLatin1Char('%'), QString(QLatin1Char('%')) + zeroWidthSpace);
}

QString chars(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        const auto code = static_cast<unsigned char>(c);
        text += (code >= 32 && code <= 126) ? QChar(code) : QChar('.');
    }
    return text;
}

// T must be the C++ type behind the meta type id, as the casts are unchecked. A value of another
// type is converted in a copy, and the fallback is returned when that fails.
template <typename T>
T read(const QVariant& value, int type, T fallback = T())
{
    if (value.userType() == type)
        return *static_cast<const T*>(value.constData());
    QVariant copy = value;
    if (!copy.convert(type))
        return fallback;
    return *static_cast<const T*>(copy.constData());
}

// Lowercase hexadecimal digits, zero-padded to the width; a negative value is
// a minus sign and its magnitude (the sign counts towards the width).
template <typename T>
QString hex(T value, int width)
{
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            // Negated as unsigned, because the smallest 64-bit value has no positive counterpart.
            // With width 8, -1 gives "-0000001"; the width is only a minimum, so -128 with width 2
            // gives "-80".
            const qulonglong magnitude = 0ull - static_cast<qulonglong>(static_cast<qlonglong>(value));
            return QLatin1Char('-') + QStringLiteral("%1").arg(magnitude, width - 1, 16, QLatin1Char('0'));
        }
    }
    return QStringLiteral("%1").arg(static_cast<qulonglong>(value), width, 16, QLatin1Char('0'));
}

// With width 8, 5 gives "+5 0x00000005" and -5 gives "-5 0x-0000005"; zero gets no sign.
template <typename T>
QString signedNumber(T value, int width)
{
    const QString format = value > 0 ? QStringLiteral("+%1 0x%2") : QStringLiteral("%1 0x%2");
    return format.arg(QString::number(value), hex(value, width));
}

template <typename T>
QString unsignedNumber(T value, int width)
{
    return QStringLiteral("%1 0x%2").arg(QString::number(value), hex(value, width));
}

// Code 65 with width 2 gives "'A' +65 0x41", and -1 gives "'.' -1 0x-1". The shown character is
// joined on, not passed through arg(), so a percent sign there cannot act as a place marker.
QString character(int code, int width)
{
    const QChar shown = (code >= 32 && code <= 126) ? QChar(code) : QChar('.');
    QString text = QStringLiteral("'") + shown + QStringLiteral("' ");
    if (code > 0)
        text += QLatin1Char('+');
    return text + QStringLiteral("%1 0x%2").arg(QString::number(code), hex(code, width));
}

QString pointer(const QVariant& value)
{
    const void* address = read<void*>(value, QMetaType::VoidStar);
    return QStringLiteral("*0x%1").arg(hex(static_cast<qulonglong>(reinterpret_cast<quintptr>(address)), 16));
}

// From 1000 bytes on, only the first and last 200 are shown, with the number left out between
// them: 1000 bytes print "...(600)...". The two ends cannot overlap at that size.
QString byteArray(const QByteArray& bytes)
{
    if (bytes.size() < 1000)
        return prettyPrintHex(bytes) + QLatin1Char(' ') + quote + chars(bytes) + quote;
    const QByteArray first = bytes.left(200);
    const QByteArray last = bytes.right(200);
    return prettyPrintHex(first) + QStringLiteral(" ...(%1)... ").arg(bytes.size() - 400) + prettyPrintHex(last)
           + quote + chars(first) + quote + QStringLiteral(" ... ") + quote + chars(last) + quote;
}

// A key may hold several values, so each key is printed once with a list of its values, even for a
// single one: a map from "a" to the int 1 gives "a: [+1 0x00000001]".
QString mapEntries(const QVariantMap& plainMap)
{
    const QMultiMap<QString, QVariant> map(plainMap);
    QStringList entries;
    for (const QString& key : map.uniqueKeys()) {
        const QList<QVariant> values = map.values(key);
        entries << key + QStringLiteral(": ") + prettyPrint(QVariant(values));
    }
    return entries.join(QStringLiteral(", "));
}

// As mapEntries(), but the keys are not sorted, so equal hashes may print in different orders.
QString hashEntries(const QVariantHash& plainHash)
{
    const QMultiHash<QString, QVariant> hash(plainHash);
    // In the hash's own key order.
    QStringList keys;
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
        if (!keys.contains(it.key()))
            keys << it.key();
    }
    QStringList entries;
    for (const QString& key : keys)
        entries << key + QStringLiteral(": ") + prettyPrint(QVariant(hash.values(key)));
    return entries.join(QStringLiteral(", "));
}

// Six significant digits: 1234567.0 becomes "1.23457e+06".
QString real(double value)
{
    return QString::number(value, 'g', 6);
}

// Finds the first entry of the place that applies, in order of registration; a later one for the
// same values has no effect. Leaves the text alone when it returns false.
bool registered(const QVariant& value, PrettyPrint::Place place, QString* text)
{
    Registry& r = registry();
    PrettyPrint::Formatter formatter;
    {
        std::shared_lock<std::shared_mutex> lock(r.lock);
        for (const Registered& entry : r.formatters) {
            if (entry.place != place)
                continue;
            // Matchers run while the shared lock is held, so they must neither register formatters
            // nor print values: either would lock again on the same thread. An empty matcher
            // applies to nothing.
            const bool applies = entry.metaTypeId >= 0 ? entry.metaTypeId == value.userType()
                                                      : entry.matcher && entry.matcher(value);
            if (applies) {
                // Copied, since a registration after the lock is released may move the vector's
                // entries.
                formatter = entry.formatter;
                break;
            }
        }
    }
    // Called without the lock: a formatter may print nested values.
    if (!formatter)
        return false;
    *text = formatter(value);
    return true;
}

} // namespace

QString prettyPrintHex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString prettyPrint(QVariant value)
{
    // Tested before the switch, so a null QString prints "null of QString" while an empty one
    // prints a pair of quotes.
    if (value.isNull())
        return QStringLiteral("null of %1").arg(QString::fromLatin1(value.typeName()));
    if (!value.isValid())
        return QStringLiteral("invalid");

    const int type = value.userType();
    switch (type) {
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& element : value.toList())
            parts << prettyPrint(element);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap:
        return QLatin1Char('{') + mapEntries(value.toMap()) + QLatin1Char('}');
    case QMetaType::QVariantHash:
        return QStringLiteral("H{") + hashEntries(value.toHash()) + QLatin1Char('}');
    case QMetaType::Char:
        // Whether char is signed depends on the platform; the cast makes byte 0xff print as -1
        // everywhere.
        return character(static_cast<signed char>(read<char>(value, type)), 2);
    case QMetaType::SChar:
        return character(read<signed char>(value, type), 2);
    case QMetaType::UChar:
        return unsignedNumber(static_cast<unsigned>(read<unsigned char>(value, type)), 2);
    case QMetaType::Short:
        return signedNumber(static_cast<int>(read<short>(value, type)), 4);
    case QMetaType::UShort:
        return unsignedNumber(static_cast<unsigned>(read<unsigned short>(value, type)), 4);
    case QMetaType::Int:
        return signedNumber(read<int>(value, type), 8);
    case QMetaType::UInt:
        return unsignedNumber(read<unsigned>(value, type), 8);
    case QMetaType::Long:
        // The size of long differs between platforms; widening it gives 16 digits on each.
        return signedNumber(static_cast<qlonglong>(read<long>(value, type)), 16);
    case QMetaType::LongLong:
        return signedNumber(read<qlonglong>(value, type), 16);
    case QMetaType::ULong:
        return unsignedNumber(static_cast<qulonglong>(read<unsigned long>(value, type)), 16);
    case QMetaType::ULongLong:
        return unsignedNumber(read<qulonglong>(value, type), 16);
    case QMetaType::VoidStar:
        return pointer(value);
    case QMetaType::QChar: {
        const QChar c = read<QChar>(value, type);
        return QStringLiteral("'%1' U+%2").arg(QString(c), hex(static_cast<unsigned>(c.unicode()), 4));
    }
    case QMetaType::QString:
        return quote + escape(value.toString()) + quote;
    case QMetaType::QUrl:
        // Keeps a password in the URL out of the text.
        return value.toUrl().toString(QUrl::RemovePassword);
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        // Without this case the quotes below would show an empty list as one empty string.
        if (list.isEmpty())
            return QStringLiteral("[]");
        return QStringLiteral("[") + quote + list.join(quote + QStringLiteral(", ") + quote) + quote
               + QStringLiteral("]");
    }
    case QMetaType::QByteArray:
        return byteArray(value.toByteArray());
    case QMetaType::QPoint: {
        const QPoint p = read<QPoint>(value, type);
        return QStringLiteral("QPoint(%1, %2)").arg(p.x()).arg(p.y());
    }
    case QMetaType::QPointF: {
        const QPointF p = read<QPointF>(value, type);
        return QStringLiteral("QPointF(%1, %2)").arg(real(p.x()), real(p.y()));
    }
    case QMetaType::QSize: {
        const QSize s = read<QSize>(value, type, QSize(-1, -1));
        return QStringLiteral("QSize(%1, %2)").arg(s.width()).arg(s.height());
    }
    case QMetaType::QSizeF: {
        const QSizeF s = read<QSizeF>(value, type, QSizeF(-1.0, -1.0));
        return QStringLiteral("QSizeF(%1, %2)").arg(real(s.width()), real(s.height()));
    }
    case QMetaType::QRect: {
        const QRect r = read<QRect>(value, type);
        return QStringLiteral("QRect(QPoint(%1, %2), QSize(%3, %4))")
            .arg(QString::number(r.left()), QString::number(r.top()), QString::number(r.width()),
                 QString::number(r.height()));
    }
    case QMetaType::QRectF: {
        const QRectF r = read<QRectF>(value, type);
        return QStringLiteral("QRectF(QPointF(%1, %2), QSizeF(%3, %4))")
            .arg(real(r.x()), real(r.y()), real(r.width()), real(r.height()));
    }
    default:
        break;
    }

    if (type == QMetaType::QObjectStar || (QMetaType::typeFlags(type) & QMetaType::PointerToQObject)) {
        // Only the address is printed; the object itself is not accessed.
        const QObject* object = *static_cast<QObject* const*>(value.constData());
        return QStringLiteral("QObject *0x%1")
            .arg(hex(static_cast<qulonglong>(reinterpret_cast<quintptr>(object)), 16));
    }

    if (value.canConvert(QMetaType::QString)) {
        // canConvert() judges by type alone, so converting this value can still fail. Types
        // without a case above, such as bool and double, end here.
        QVariant text = value;
        if (!text.convert(QMetaType::QString))
            return QStringLiteral("unknown");
        return escape(text.toString());
    }

    QString text;
    // Key formatters win over record formatters whatever the order of registration.
    if (registered(value, PrettyPrint::Place::Key, &text))
        return text;
    if (registered(value, PrettyPrint::Place::Record, &text))
        return text;

    return QStringLiteral("Instance of %1").arg(QString::fromLatin1(value.typeName()));
}

namespace PrettyPrint {

// The id must not be negative: the look-up would then ask the matcher, which is empty here.
void registerFormatter(int metaTypeId, Place place, Formatter formatter)
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.lock);
    r.formatters.push_back(Registered{metaTypeId, {}, place, std::move(formatter)});
}

// The id -1 sends the look-up to the matcher. Within a place, register a formatter for one type
// before a matcher that also accepts it, or the matcher's formatter is used.
void registerFormatter(Matcher matcher, Place place, Formatter formatter)
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.lock);
    r.formatters.push_back(Registered{-1, std::move(matcher), place, std::move(formatter)});
}

} // namespace PrettyPrint
