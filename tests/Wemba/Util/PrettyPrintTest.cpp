#include "Wemba/Util/PrettyPrint.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QUrl>
#include <QUuid>

#include <limits>

namespace {

struct Opaque {
    int x = 0;
};

struct Tagged {
    QString tag;
};

struct Framed {
    int n = 0;
};

} // namespace

Q_DECLARE_METATYPE(Opaque)
Q_DECLARE_METATYPE(Tagged)
Q_DECLARE_METATYPE(Framed)

namespace PrettyPrintTestLocal {

TEST(PrettyPrintTest, Table)
{
    struct Case {
        QVariant value;
        QString expected;
    };
    QVariantMap map{{"a", 1}};
    QVariantMap nested{{"l", QVariantList{QStringLiteral("s"), 2}}, {"b", true}};
    const QList<Case> cases = {
        {5, "+5 0x00000005"},
        {0, "0 0x00000000"},
        {-5, "-5 0x-0000005"},
        {QVariant::fromValue(static_cast<unsigned char>(255)), "255 0xff"},
        {QVariant::fromValue('A'), "'A' +65 0x41"},
        {QVariant::fromValue('\0'), "'.' 0 0x00"},
        {QVariant::fromValue(static_cast<signed char>(10)), "'.' +10 0x0a"},
        {QVariant::fromValue(static_cast<short>(7)), "+7 0x0007"},
        {QVariant::fromValue(static_cast<unsigned short>(7)), "7 0x0007"},
        {QVariant::fromValue(7u), "7 0x00000007"},
        {QVariant::fromValue(7l), "+7 0x0000000000000007"},
        {QVariant::fromValue(7ll), "+7 0x0000000000000007"},
        {QVariant::fromValue(7ul), "7 0x0000000000000007"},
        {QVariant::fromValue(18446744073709551615ull), "18446744073709551615 0xffffffffffffffff"},
        {QVariant::fromValue(QChar(0x41)), "'A' U+0041"},
        {QStringLiteral("100%"), QString("\"100%") + QChar(0x200B) + "\""},
        {QString(), "null of QString"},
        {QVariant(), "null of "},
        {QUrl("http://user:secret@host/path"), "http://user@host/path"},
        {QStringList(), "[]"},
        {QStringList{"a", "b"}, "[\"a\", \"b\"]"},
        {QByteArray("abc"), "616263 \"abc\""},
        {QByteArray("a\x01\x7f", 3), "61017f \"a..\""},
        {QVariantList{QStringLiteral("s"), 1}, "[\"s\", +1 0x00000001]"},
        {map, "{a: [+1 0x00000001]}"},
        {nested, "{b: [true], l: [[\"s\", +2 0x00000002]]}"},
        {QVariantHash{{"k", 0}}, "H{k: [0 0x00000000]}"},
        {true, "true"},
        {2.5, "2.5"},
        {QPoint(1, -2), "QPoint(1, -2)"},
        {QPointF(1.5, 1234567.0), "QPointF(1.5, 1.23457e+06)"},
        {QSize(3, 4), "QSize(3, 4)"},
        {QSizeF(0.5, 2), "QSizeF(0.5, 2)"},
        {QRect(1, 2, 3, 4), "QRect(QPoint(1, 2), QSize(3, 4))"},
        {QRectF(1, 2, 3.5, 4), "QRectF(QPointF(1, 2), QSizeF(3.5, 4))"},
        {QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC), "2024-01-02T03:04:05.000Z"},
        {QVariant::fromValue(Opaque()), "Instance of Opaque"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prettyPrint(c.value), c.expected) << c.expected.toStdString();
}

TEST(PrettyPrintTest, LongByteArrayElidesItsMiddle)
{
    QByteArray bytes(1000, 'x');
    bytes[0] = 'A';
    bytes[999] = 'Z';
    const QString text = prettyPrint(bytes);
    const QString first = "41" + QString("78").repeated(199);
    const QString last = QString("78").repeated(199) + "5a";
    const QString expected = first + " ...(600)... " + last + "\"A" + QString(199, 'x') + "\" ... \""
                             + QString(199, 'x') + "Z\"";
    EXPECT_EQ(text, expected);

    EXPECT_TRUE(prettyPrint(QByteArray(999, 'y')).endsWith(QString(999, 'y') + "\""));
    EXPECT_TRUE(prettyPrint(QByteArray(5000, 'y')).contains(" ...(4600)... "));
}

TEST(PrettyPrintTest, Pointers)
{
    QObject object;
    const QString address = QStringLiteral("%1").arg(reinterpret_cast<quintptr>(&object), 16, 16, QLatin1Char('0'));
    EXPECT_EQ(prettyPrint(QVariant::fromValue(&object)), "QObject *0x" + address);
    EXPECT_EQ(prettyPrint(QVariant::fromValue(static_cast<void*>(&object))), "*0x" + address);
}

TEST(PrettyPrintTest, RegisteredFormattersStandAfterTextConversion)
{
    PrettyPrint::registerFormatter(qMetaTypeId<Tagged>(), PrettyPrint::Place::Key,
                                   [](const QVariant& v) { return v.value<Tagged>().tag; });
    PrettyPrint::registerFormatter([](const QVariant& v) { return v.userType() == qMetaTypeId<Framed>(); },
                                   PrettyPrint::Place::Record, [](const QVariant& v) {
                                       // Nested values print through prettyPrint again.
                                       return QStringLiteral("Framed{%1}").arg(prettyPrint(v.value<Framed>().n));
                                   });
    // A formatter for a type that Qt converts to text never runs.
    PrettyPrint::registerFormatter(QMetaType::Bool, PrettyPrint::Place::Key,
                                   [](const QVariant&) { return QStringLiteral("wrong"); });

    EXPECT_EQ(prettyPrint(QVariant::fromValue(Tagged{QStringLiteral("abcdefgh")})), "abcdefgh");
    EXPECT_EQ(prettyPrint(QVariant::fromValue(Framed{3})), "Framed{+3 0x00000003}");
    EXPECT_EQ(prettyPrint(QVariantList{QVariant::fromValue(Framed{0})}), "[Framed{0 0x00000000}]");
    EXPECT_EQ(prettyPrint(false), "false");
    EXPECT_EQ(prettyPrint(QVariant::fromValue(Opaque())), "Instance of Opaque");
}

TEST(PrettyPrintTest, HexOfBytes)
{
    EXPECT_EQ(prettyPrintHex(QByteArray("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(prettyPrintHex(QByteArray()), "");
}

TEST(PrettyPrintTest, NegativeNumbersShowSignAndMagnitude)
{
    EXPECT_EQ(prettyPrint(-1), "-1 0x-0000001");
    EXPECT_EQ(prettyPrint(QVariant::fromValue(static_cast<short>(-300))), "-300 0x-12c");
    EXPECT_EQ(prettyPrint(QVariant::fromValue(std::numeric_limits<qlonglong>::min())),
              "-9223372036854775808 0x-8000000000000000");
    EXPECT_EQ(prettyPrint(QVariant::fromValue('\xff')), "'.' -1 0x-1");
}

} // namespace PrettyPrintTestLocal
