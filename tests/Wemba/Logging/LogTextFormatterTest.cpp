/*
 * Compares the formatter's output, character by character in most checks, for events with fixed
 * times. A formatter remembers the previous event's time and may shorten the next line
 * accordingly, so the order of format calls within a test is part of what it expects. Each test
 * therefore starts with a formatter of its own, whose first line shows the full date.
 */
#include "Wemba/Logging/LogTextFormatter.h"

#include <gtest/gtest.h>

namespace LogTextFormatterTestLocal {

namespace {

// Fixed in UTC, so the expected text doesn't depend on the machine's time zone.
const QDateTime t0(QDate(2024, 3, 4), QTime(10, 20, 30, 100), Qt::UTC);

LogEvent at(const QDateTime& time, Severity severity = Severity::Warning, const QString& thread = "Main Thread",
            const QString& function = "f", const QMap<QString, QVariant>& variables = {})
{
    LogEvent event(severity, QStringLiteral("msg"), function, 12, variables);
    event.time = time;
    event.thread = thread;
    return event;
}

// Combining enumerators with | gives an int, which has to be cast back; 0 selects no option.
LogTextFormatter::Option options(int bits)
{
    return static_cast<LogTextFormatter::Option>(bits);
}

const QString esc = QString(QChar(0x1B));

} // namespace

TEST(LogTextFormatterTest, PlainLine)
{
    LogTextFormatter formatter(options(0));
    EXPECT_EQ(formatter.format(at(t0)), "2024-03-04 10:20:30.100 Warning [Main Thread] f:12 msg");
    EXPECT_EQ(formatter.format(at(t0.addMSecs(5))), "2024-03-04 10:20:30.105 Warning [Main Thread] f:12 msg");
    EXPECT_EQ(formatter.format(at(t0, Severity::Info, "", "")), "2024-03-04 10:20:30.100 Info msg");
    // A value outside the enum is shown as Trace.
    EXPECT_EQ(formatter.format(at(t0, static_cast<Severity>(42))), "2024-03-04 10:20:30.100 Trace [Main Thread] f:12 msg");
    // The variables are in a QMap, so their lines come in key order.
    EXPECT_EQ(formatter.format(at(t0, Severity::Error, "T", "g", {{"a", 1}, {"b", QStringLiteral("x")}})),
              "2024-03-04 10:20:30.100 Error [T] g:12 msg\n\ta = 1\n\tb = \"x\"");
}

TEST(LogTextFormatterTest, ElidedDateAndColours)
{
    LogTextFormatter formatter(options(LogTextFormatter::Color | LogTextFormatter::ElideDate));
    // The time is written in the default colour, the rest in the severity's colour, and a reset
    // ends the line.
    EXPECT_EQ(formatter.format(at(t0)),
              esc + "[0;0m2024-03-04 10:20:30.100" + esc + "[0;1;33m Warning [Main Thread] f:12 msg" + esc + "[0;0m");
    EXPECT_EQ(formatter.format(at(t0.addSecs(60), Severity::Bug)),
              esc + "[0;0m10:21:30.100" + esc + "[0;1;41;33m Bug [Main Thread] f:12 msg" + esc + "[0;0m");

    struct Case {
        Severity severity;
        QString colour;
    };
    const QList<Case> cases = {
        {Severity::Trace, "[0;1;30m"},    {Severity::Debug, "[0;1;30m"},  {Severity::Verbose, "[0;37m"},
        {Severity::Info, "[0;37m"},       {Severity::Notice, "[0;1;37m"}, {Severity::Warning, "[0;1;33m"},
        {Severity::Error, "[0;1;31m"},    {Severity::Critical, "[0;1;41;33m"},
        {Severity::Alert, "[0;1;41;33m"}, {Severity::Bug, "[0;1;41;33m"}, {Severity::Emergency, "[0;1;41;33m"},
        {static_cast<Severity>(-3), "[0;1;41;33m"},
    };
    // The previous event was at 10:21:30. These go back to 10:20:30 but stay within the same day,
    // so the date is still left out.
    for (const Case& c : cases) {
        const QString line = formatter.format(at(t0, c.severity));
        EXPECT_TRUE(line.startsWith(esc + "[0;0m10:20:30.100" + esc + c.colour + " "))
            << static_cast<int>(c.severity) << " " << line.toStdString();
    }
    // A new UTC day shows the date again.
    EXPECT_TRUE(formatter.format(at(t0.addDays(1))).startsWith(esc + "[0;0m2024-03-05 10:20:30.100"));
    // The day is compared with that of the previous event, not the first one, so the date
    // disappears again.
    EXPECT_TRUE(formatter.format(at(t0.addDays(1).addSecs(3600))).startsWith(esc + "[0;0m11:20:30.100"));
}

TEST(LogTextFormatterTest, CompactTimesAndPlaces)
{
    LogTextFormatter formatter(options(LogTextFormatter::Compact | LogTextFormatter::ElideDate));
    EXPECT_EQ(formatter.format(at(t0)), "2024-03-04 10:20:30.100 [Main Thread] msg");
    // Within the same second two spaces stand in for the seconds, which keeps the milliseconds
    // aligned with a form such as "31.100".
    EXPECT_EQ(formatter.format(at(t0.addMSecs(20))), "  .120 [Main Thread] msg");
    // Second 30 became 31 within the same minute, so the seconds are enough.
    EXPECT_EQ(formatter.format(at(t0.addSecs(1), Severity::Error)), "31.100 [Main Thread] f:12 msg");
    EXPECT_EQ(formatter.format(at(t0.addSecs(61), Severity::Info)), "10:21:31.100 [Main Thread] msg");
    // From 10:21:31 to 11:21:31 minute and second are equal, yet the whole time is shown because
    // the hour differs.
    EXPECT_EQ(formatter.format(at(t0.addSecs(3661), Severity::Trace)), "11:21:31.100 [Main Thread] f:12 msg");
    EXPECT_EQ(formatter.format(at(t0.addDays(1), Severity::Notice)), "2024-03-05 10:20:30.100 [Main Thread] msg");
    // Compact lines name the place only for Trace, Debug and Error upwards; the four severities
    // between go without it.
    for (Severity quiet : {Severity::Verbose, Severity::Info, Severity::Notice, Severity::Warning})
        EXPECT_FALSE(formatter.format(at(t0, quiet)).contains("f:12"));
    for (Severity loud : {Severity::Trace, Severity::Debug, Severity::Error, Severity::Critical, Severity::Alert,
                          Severity::Bug, Severity::Emergency})
        EXPECT_TRUE(formatter.format(at(t0, loud)).contains("f:12"));
}

} // namespace LogTextFormatterTestLocal
