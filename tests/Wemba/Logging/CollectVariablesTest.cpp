/*
 * Checks how a string of comma-separated expressions is split into names and paired by position
 * with a list of values, giving a map from name to QVariant. The first call takes the names, the
 * second the values, or call() takes them as a ready list. The last test feeds such maps into
 * LogEvent and checks how numbers and durations read in the message text.
 */
#include "Wemba/Logging/CollectVariables.h"
#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Logging/LogValues.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <limits>
#include <vector>

namespace CollectVariablesTestLocal {

namespace {
// C has the value 2, which is what ValuesKeepTheirTypes expects back as an int.
enum class Plain { A, B, C };
}

TEST(CollectVariablesTest, NamesAreSplitAtTopLevelCommas)
{
    // Four commas, but only two of them split: the one inside the parentheses and the one inside
    // the quotes belong to their names. The quotes stay part of the key.
    const QMap<QString, QVariant> map =
        _CollectVariables(R"(a, f(b, c), "x,y")")(1, 2, QStringLiteral("s"));
    ASSERT_EQ(map.size(), 3);
    EXPECT_EQ(map.value("a"), QVariant(1));
    EXPECT_EQ(map.value("f(b, c)"), QVariant(2));
    EXPECT_EQ(map.value(R"("x,y")"), QVariant(QStringLiteral("s")));
}

TEST(CollectVariablesTest, ScannerCases)
{
    // One scanner input; the values passed are the integers from 0 up to values - 1.
    struct Case {
        const char* names;
        int values;
        QStringList expected; // names, in map order
    };
    // Expected names are in key order, not source order: "x[1, 2]" splits into "x[1" and "2]", and
    // the digit sorts before the letter. An escaped quote does not end a string, and a backslash
    // as the very last character must not carry the scanner past the end.
    const QList<Case> cases = {
        {"", 0, {}},
        {"  one  ", 1, {"one"}},
        {"a.b(), c", 2, {"a.b()", "c"}},
        {"f(g(1, 2), 3), x", 2, {"f(g(1, 2), 3)", "x"}},
        {R"("a\",b", z)", 2, {R"("a\",b")", "z"}},
        {"a), b", 2, {"a)", "b"}},                 // a stray ")" does not go below 0
        {"x[1, 2]", 2, {"2]", "x[1"}},             // square brackets are not tracked
        {R"("unterminated\)", 1, {R"("unterminated\)"}},
        {"a, b, c", 1, {"a"}},                     // more names than values: extras ignored
        {"a, b, c", 0, {}},
        {"a", 3, {"a"}},                           // more values than names
    };
    for (const Case& c : cases) {
        QList<QVariant> values;
        for (int i = 0; i < c.values; ++i)
            values << i;
        // call() takes the values as a list, since their number differs from case to case and is
        // not fixed at compile time.
        const QMap<QString, QVariant> map = _CollectVariables(c.names).call(values);
        EXPECT_EQ(map.keys(), c.expected) << c.names;
    }
}

TEST(CollectVariablesTest, LastOfEqualNamesWins)
{
    // Both values are stored under the same key in turn, so the second replaces the first.
    const QMap<QString, QVariant> map = _CollectVariables("x, x")(1, 2);
    ASSERT_EQ(map.size(), 1);
    EXPECT_EQ(map.value("x"), QVariant(2));
}

TEST(CollectVariablesTest, ValuesKeepTheirTypes)
{
    const char* pointer = "pointer";
    const char* none = nullptr;
    // C strings and literals become QString, an enum becomes its integer, and a QVariant is taken
    // as it is and not wrapped in another one.
    const QMap<QString, QVariant> map = _CollectVariables("a, b, c, d, e, f, g, h")(
        "literal", pointer, QStringLiteral("q"), 5u, QByteArray("b"), Plain::C, none, QVariant(2.5));
    EXPECT_EQ(map.value("a").userType(), QMetaType::QString);
    EXPECT_EQ(map.value("a").toString(), QStringLiteral("literal"));
    EXPECT_EQ(map.value("b").toString(), QStringLiteral("pointer"));
    EXPECT_EQ(map.value("c").userType(), QMetaType::QString);
    EXPECT_EQ(map.value("d").userType(), QMetaType::UInt);
    EXPECT_EQ(map.value("e").userType(), QMetaType::QByteArray);
    EXPECT_EQ(map.value("f").userType(), QMetaType::Int);
    EXPECT_EQ(map.value("f").toInt(), 2);
    // A null char pointer is accepted and gives a null string, not merely an empty one.
    EXPECT_TRUE(map.value("g").toString().isNull());
    EXPECT_EQ(map.value("h").userType(), QMetaType::Double);
}

// A count or a duration in a log line's text reads as words do: its decimal
// form alone, a duration with its unit, as a plain integer shows too.
TEST(CollectVariablesTest, NumbersAndDurationsShowAsTextInTheMessage)
{
    using namespace std::chrono_literals;
    struct Case {
        QMap<QString, QVariant> values;
        QString expected;
    };
    const qint64 seconds = 15;
    // The unit follows the duration's type and is not converted: 15000ms stays "15000 ms" and does
    // not become "15 s". The largest qint64 has to appear with every digit, which would fail if it
    // went through a double.
    const std::vector<Case> cases = {
        {_CollectVariables("seconds")(seconds), "for 15"},
        {_CollectVariables("seconds")(std::chrono::seconds(15)), "for 15 s"},
        {_CollectVariables("seconds")(15000ms), "for 15000 ms"},
        {_CollectVariables("seconds")(std::chrono::milliseconds(1500)), "for 1500 ms"},
        {_CollectVariables("seconds")(std::chrono::seconds(-3)), "for -3 s"},
        {_CollectVariables("seconds")(LogValue::Number{15}), "for 15"},
        {_CollectVariables("seconds")(LogValue::Number{0}), "for 0"},
        {_CollectVariables("seconds")(LogValue::Number{-7}), "for -7"},
        {_CollectVariables("seconds")(LogValue::Number{std::numeric_limits<qint64>::max()}),
         "for 9223372036854775807"},
    };
    for (const Case& c : cases) {
        // The template names the one value there is, so it goes into the text and fullMessage()
        // has nothing to append.
        const LogEvent event(Severity::Warning, QStringLiteral("for {seconds}"), QStringLiteral("f"), 1, c.values);
        EXPECT_EQ(event.message(), c.expected);
        EXPECT_EQ(event.fullMessage(), c.expected);
    }
    // A value the template does not name shows the same on its own line.
    const LogEvent unnamed(Severity::Warning, QStringLiteral("waited"), QStringLiteral("f"), 1,
                           _CollectVariables("waited, bytes")(std::chrono::seconds(15), LogValue::Number{4096}));
    // The appended lines follow the map's key order, so bytes comes before waited although it was
    // passed second. The word "waited" in the text has no braces and therefore does not count as
    // naming the value.
    EXPECT_EQ(unnamed.fullMessage(), "waited\n\tbytes = 4096\n\twaited = 15 s");
}

} // namespace CollectVariablesTestLocal
