#include "Wemba/Util/Speed.h"

#include <gtest/gtest.h>

#include <QLocale>

namespace SpeedTestLocal {

TEST(SpeedTest, TextChoosesTheUnit)
{
    const QLocale saved;
    QLocale::setDefault(QLocale::c());
    struct Case {
        quint64 rate;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B/s"},
        {1023, "1023 B/s"},
        {1024, "1.00 KiB/s"},
        {1536, "1.50 KiB/s"},
        {1048575, "1024.00 KiB/s"},
        {1048576, "1.00 MiB/s"},
        {10 * 1048576ull + 524288, "10.50 MiB/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Speed(c.rate).toString(), QString::fromLatin1(c.text)) << c.rate;
        EXPECT_EQ(Speed(c.rate).toBytesPerSecond(), c.rate);
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Speed(1536).toString(), QStringLiteral("1,50 KiB/s"));
    QLocale::setDefault(saved);
}

} // namespace SpeedTestLocal
