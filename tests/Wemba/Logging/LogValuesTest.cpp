/*
 * Checks that a logged value reads the same wherever it appears. A table pairs values, most of
 * them converted by LogValue::toVariant as in a log call, with their expected text. The first test
 * compares that text with LogValue::text, then builds events at each severity and looks for it in
 * the message, on a separate value line and in a formatted line. The second test goes through the
 * macros and a LogCapture instead, so that argument capture is covered too.
 */
#include "Wemba/Logging/CollectVariables.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogTextFormatter.h"
#include "Wemba/Logging/LogValues.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace LogValuesTestLocal {

namespace {

// Has no meta type that could supply enumerator names, so its number is what gets logged.
enum class Unregistered { A = 7 };

// The type is only a label that identifies the row when a check fails.
struct Case {
    const char* type;
    QVariant value;
    QString expected;
};

// What a log call captures of each value (as the LOG macros do), and the text
// every severity shows for it.
QList<Case> cases()
{
    using namespace std::chrono_literals;
    using LogValue::toVariant;
    // The extreme values show that nothing is narrowed on the way: 18446744073709551615 doesn't
    // fit a qint64, and 4000000000 would turn negative as an int. The 8-bit integers must print as
    // numbers, whereas a char prints as a character with its codes. Maps and hashes list the
    // values under each key, so 1 becomes [1] and the list 2, 3 becomes [[2, 3]]; a hash is marked
    // with H. A variant that has a type but no value prints as null, not as 0.
    return {
        {"qint64", toVariant(qint64(2000)), "2000"},
        {"qint64 negative", toVariant(qint64(-2000)), "-2000"},
        {"qint64 largest", toVariant(std::numeric_limits<qint64>::max()), "9223372036854775807"},
        {"qint64 smallest", toVariant(std::numeric_limits<qint64>::min()), "-9223372036854775808"},
        {"quint64 largest", toVariant(std::numeric_limits<quint64>::max()), "18446744073709551615"},
        {"int", toVariant(2000), "2000"},
        {"int zero", toVariant(0), "0"},
        {"int smallest", toVariant(std::numeric_limits<int>::min()), "-2147483648"},
        {"quint32", toVariant(quint32(4000000000u)), "4000000000"},
        {"qint16", toVariant(qint16(-300)), "-300"},
        {"quint16", toVariant(quint16(65535)), "65535"},
        {"qint8", toVariant(qint8(-8)), "-8"},
        {"quint8", toVariant(quint8(200)), "200"},
        {"long", toVariant(long(-70000)), "-70000"},
        {"unsigned long", toVariant(static_cast<unsigned long>(70000)), "70000"},
        {"enum without a meta type", toVariant(Unregistered::A), "7"},
        {"LogValue::Number", toVariant(LogValue::Number{4096}), "4096"},
        {"double", toVariant(2.5), "2.5"},
        {"double negative", toVariant(-0.125), "-0.125"},
        {"float", toVariant(0.25f), "0.25"},
        {"bool", toVariant(true), "true"},
        {"std::chrono::seconds", toVariant(15s), "15 s"},
        {"std::chrono::seconds negative", toVariant(std::chrono::seconds(-3)), "-3 s"},
        {"std::chrono::milliseconds", toVariant(2000ms), "2000 ms"},
        {"list of integers", QVariant(QVariantList{1, qint64(-2), 3u}), "[1, -2, 3]"},
        {"map of integers", QVariant(QVariantMap{{"a", 1}, {"b", QVariantList{2, 3}}}), "{a: [1], b: [[2, 3]]}"},
        {"hash of a duration", QVariant(QVariantHash{{"t", toVariant(2000ms)}}), "H{t: [2000 ms]}"},
        // Not numbers: shown as ever.
        {"QString", toVariant(QStringLiteral("2000")), "\"2000\""},
        {"char", toVariant('a'), "'a' +97 0x61"},
        {"null int", QVariant(QVariant::Int), "null of int"},
    };
}

// Nothing compares this list with the enum, so a new severity is covered only once it is added
// here.
const QList<Severity> severities = {Severity::Trace,   Severity::Debug, Severity::Verbose,  Severity::Info,
                                    Severity::Notice,  Severity::Warning, Severity::Error, Severity::Critical,
                                    Severity::Alert,   Severity::Bug,   Severity::Emergency};

} // namespace

// Every severity shows a value alike: in the message, on its own value line,
// and in the line a sink writes.
TEST(LogValuesTest, EverySeverityShowsNumbersAndDurationsAsWords)
{
    for (const Case& c : cases()) {
        // Strings are compared as std::string because gtest prints those readably when they
        // differ.
        EXPECT_EQ(LogValue::text(c.value).toStdString(), c.expected.toStdString()) << c.type;
        for (const Severity severity : severities) {
            SCOPED_TRACE(std::string(c.type) + " at " + Enum::toString(severity).toStdString());
            // The key matches the placeholder, so the value goes into the sentence and the full
            // message has no extra line for it.
            const LogEvent named(severity, QStringLiteral("Retrying in {retry}."), QStringLiteral("f"), 3,
                                 {{QStringLiteral("retry"), c.value}});
            EXPECT_EQ(named.message().toStdString(), ("Retrying in " + c.expected + ".").toStdString());
            EXPECT_EQ(named.fullMessage().toStdString(), named.message().toStdString());
            // Without a placeholder the same value must appear on its own indented line, as in
            // "Retrying." followed by "retry = 2000 ms".
            const LogEvent unnamed(severity, QStringLiteral("Retrying."), QStringLiteral("f"), 3,
                                   {{QStringLiteral("retry"), c.value}});
            EXPECT_EQ(unnamed.fullMessage().toStdString(), ("Retrying.\n\tretry = " + c.expected).toStdString());
            // A new formatter each time keeps one case's time from affecting the next. Only the
            // end of the line is compared, as its beginning depends on the current time.
            LogTextFormatter formatter(LogTextFormatter::Compact);
            EXPECT_TRUE(formatter.format(named).endsWith(" Retrying in " + c.expected + "."))
                << formatter.format(named).toStdString();
        }
    }
}

// Through the log macros themselves, at the severities whose lines printed
// integers in hex before: "Retrying ... in 2000 ms".
TEST(LogValuesTest, VerboseAndDebugLinesPrintIntegersPlainly)
{
    TestSupport::LogCapture capture;
    const qint64 retryMs = 2000;
    const int attempt = 3;
    const quint32 bytes = 4096;
    // retryMs is used up by its placeholder, while attempt has none and is appended as "attempt =
    // 3".
    LOG_VERBOSE("Retrying to get the head state in {retryMs} ms.", retryMs, attempt);
    LOG_DEBUG("Read {bytes} bytes", bytes);
    // A placeholder may hold a whole expression, provided it repeats the argument's source text.
    // The unit in the output comes from the duration type, unlike the first message, which spells
    // out "ms" itself.
    LOG_TRACE("Waited {std::chrono::milliseconds(retryMs)}", std::chrono::milliseconds(retryMs));
    const QList<LogEvent> events = capture.events();
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].fullMessage().toStdString(), "Retrying to get the head state in 2000 ms.\n\tattempt = 3");
    EXPECT_EQ(events[1].fullMessage().toStdString(), "Read 4096 bytes");
    EXPECT_EQ(events[2].fullMessage().toStdString(), "Waited 2000 ms");
}

} // namespace LogValuesTestLocal
