/*
 * Feeds version texts through VersionNumber::fromString and checks what comes back: the printed
 * form, null, or null plus a logged error. Text that does not have the shape of a version is
 * refused silently, while text of the right shape with an unusable number also logs one Error
 * event. The ordering checks build their operands with the same parser, so they rely on it
 * working.
 */
#include "Pylvan/VersionNumber.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace VersionNumberTestLocal {

TEST(VersionNumberTest, Parses)
{
    struct Case {
        QString text;
        QString printed; // empty: null
    };
    const QList<Case> cases = {
        {"1.2.3", "1.2.3"},
        {"1.2.3-beta", "1.2.3-beta"},
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.34", "1.2.34"},
        {"0.2.3", "0.2.3"},
        {"0.0.0", "0.0.0"},
        {"4294967295.0.1", "4294967295.0.1"},
        {"1.2.3 with text", "1.2.3 with text"},
        {"1.2.3-x\nsecond line", "1.2.3-x"},
        {"1.2", ""},
        {"v1.2.3", ""},
        {" 1.2.3", ""},
        {"", ""},
        {"a.b.c", ""},
        {"1..3", ""},
        {"١.٢.٣", ""}, // only ASCII digits
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        const std::unique_ptr<VersionNumber> version = VersionNumber::fromString(c.text);
        if (c.printed.isEmpty()) {
            EXPECT_EQ(version, nullptr) << c.text.toStdString();
        } else {
            // Fatal on null, since the next line dereferences the pointer.
            ASSERT_NE(version, nullptr) << c.text.toStdString();
            EXPECT_EQ(version->toString(), c.printed);
        }
        // Holds for the refused texts too: a null from this table comes without a log line.
        EXPECT_TRUE(capture.events().isEmpty()) << c.text.toStdString();
    }
    // The suffix passed to the constructor includes its hyphen.
    EXPECT_EQ(*VersionNumber::fromString("1.2.3-beta"), VersionNumber(1, 2, 3, "-beta"));
}

TEST(VersionNumberTest, BadNumbersGiveNullAndOneErrorLine)
{
    struct Case {
        QString text;
        QString message;
    };
    // A lone 0 is a valid number but "00" is not. 4294967296 is one more than a 32-bit unsigned
    // int can hold.
    const QList<Case> cases = {
        {"01.2.3", "failed to parse version number from string: \"Leading 0 present in version number: 01\""},
        {"1.02.3", "failed to parse version number from string: \"Leading 0 present in version number: 02\""},
        {"1.2.00", "failed to parse version number from string: \"Leading 0 present in version number: 00\""},
        {"4294967296.0.0",
         "failed to parse version number from string: \"Failed to convert version: 4294967296 to unsigned int\""},
        {"1.2.99999999999999999999",
         "failed to parse version number from string: \"Failed to convert version: 99999999999999999999 to "
         "unsigned int\""},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        EXPECT_EQ(VersionNumber::fromString(c.text), nullptr) << c.text.toStdString();
        const QList<LogEvent> events = capture.events();
        // Must stop the test here on a wrong count, because events[0] is read below.
        ASSERT_EQ(events.size(), 1) << c.text.toStdString();
        EXPECT_EQ(events[0].severity, Severity::Error);
        EXPECT_EQ(events[0].message(), c.message);
        EXPECT_EQ(events[0].fullMessage(), c.message);
        EXPECT_EQ(events[0].function, "VersionNumber::fromString");
    }
}

TEST(VersionNumberTest, Ordering)
{
    // Dereferences without a null check, so pass only text that parses.
    auto v = [](const char* text) { return *VersionNumber::fromString(text); };
    EXPECT_TRUE(v("1.2.3-alpha") < v("1.2.3-beta"));
    // No suffix ranks above any suffix tried here, the reverse of plain string order, where the
    // empty string comes first.
    EXPECT_TRUE(v("1.2.3-beta") < v("1.2.3"));
    EXPECT_FALSE(v("1.2.3") < v("1.2.3-beta"));
    EXPECT_TRUE(v("1.9.0") < v("1.10.0"));
    EXPECT_FALSE(v("1.10.0") < v("1.9.0"));
    // The numbers decide first; the suffix counts only when all three are equal.
    EXPECT_TRUE(v("1.2.3") < v("2.0.0-rc1"));
    EXPECT_TRUE(v("0.9.9") < v("1.0.0"));
    EXPECT_TRUE(v("4294967294.0.0") < v("4294967295.0.0"));
    // Free text compared by UTF-16 code units: not semantic-versioning precedence.
    EXPECT_TRUE(v("1.0.0-rc.10") < v("1.0.0-rc.9"));
    EXPECT_TRUE(v("1.0.0-Z") < v("1.0.0-a"));
    // Both have the numbers 1, 0, 0, so the suffixes decide: '-' is 0x2D and '.' is 0x2E.
    EXPECT_TRUE(v("1.0.0-") < v("1.0.0.1"));
    EXPECT_FALSE(v("1.0.0.1") < v("1.0.0-"));

    const VersionNumber a = v("3.4.5-x");
    const VersionNumber b(3, 4, 5, "-x");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(v("1.2.3") < v("1.2.3"));
    EXPECT_FALSE(v("1.2.3") == v("1.2.3-a"));
}

} // namespace VersionNumberTestLocal
