/*
 * Checks the store of named statistics: counters, fixed texts and computed values, read singly or
 * listed as JSON or text. Eight counters are persistent: they load from the Settings object when
 * the collector is built and are written back as they change, while other names stay in memory. A
 * counter comes into being on first use, even by a read, and then appears in the listings. Each
 * case makes the settings first and the collector over them, so that the settings outlive it.
 */
#include "Pylvan/Statistics/StatisticsCollector.h"

#include "Wemba/Application/Settings.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QThread>

#include <memory>
#include <vector>

namespace StatisticsCollectorTestLocal {

namespace {

// Held in a map, so no case depends on a settings file. The empty default stands for a first run,
// in which persistent counters begin at zero.
std::unique_ptr<Settings> settingsWith(const QMap<QString, QVariant>& values = {})
{
    return Settings::fromMap(values);
}

} // namespace

TEST(StatisticsCollector, StartCountGoesUpByOneAndIsWrittenThrough)
{
    auto settings = settingsWith({{"startCount", "41"}});
    {
        // Building the collector is what counts a start: the stored 41 becomes 42 at once.
        StatisticsCollector collector(*settings, false);
        EXPECT_EQ(collector.getValue("runtime.startCount"), QStringLiteral("42"));
        // Already in the settings while running: a crash does not lose it.
        EXPECT_EQ(settings->value("startCount", QVariant()).toString(), QStringLiteral("42"));
    }
    EXPECT_EQ(settings->value("startCount", QVariant()).toString(), QStringLiteral("42"));
    // The same settings stand for the next run of the program. 42 becomes 43, so destroying the
    // first collector did not count as another start.
    StatisticsCollector second(*settings, false);
    EXPECT_EQ(second.getValue("runtime.startCount"), QStringLiteral("43"));
}

TEST(StatisticsCollector, CrashCountIsWrittenThroughWhenIncremented)
{
    auto settings = settingsWith({{"crashCount", "5"}});
    auto collector = std::make_unique<StatisticsCollector>(*settings, false);
    // Building the collector left crashCount at 5; only this call raises it.
    collector->incrementCrashcount();
    EXPECT_EQ(collector->getValue("runtime.crashCount"), QStringLiteral("6"));
    EXPECT_EQ(settings->value("crashCount", QVariant()).toString(), QStringLiteral("6"));
}

TEST(StatisticsCollector, PersistentCountersLoadAsSixtyFourBitDecimalText)
{
    // stored is a QVariant because a setting may hold text or a number; loaded is the decimal text
    // that must come out of either.
    struct Case {
        QVariant stored;
        QString loaded;
    };
    // 2147483648 is one more than a signed 32-bit integer can hold, so it shows a parse that is
    // too narrow. The long row of nines exceeds 64 bits and reads as 0, just like text that is no
    // number.
    const std::vector<Case> cases = {
        {QStringLiteral("7"), QStringLiteral("7")},
        {QStringLiteral("abc"), QStringLiteral("0")},
        {QStringLiteral("2147483648"), QStringLiteral("2147483648")},
        {QStringLiteral("9000000000000"), QStringLiteral("9000000000000")},
        {QStringLiteral("99999999999999999999999"), QStringLiteral("0")},
        {QVariant(qint64(5000000000)), QStringLiteral("5000000000")},
    };
    for (const Case& c : cases) {
        auto settings = settingsWith({{"StatKvsAclGetCount", c.stored}});
        StatisticsCollector collector(*settings, false);
        EXPECT_EQ(collector.getValue("StatKvsAclGetCount"), c.loaded) << c.stored.toString().toStdString();
    }
}

TEST(StatisticsCollector, AddValueWritesPersistentCountersAtOnce)
{
    auto settings = settingsWith({{"StatKvsIdentityGetCount", "2147483647"}});
    StatisticsCollector collector(*settings, false);
    // Starts from the largest signed 32-bit value: 2147483647 + 3 must give 2147483650 and not
    // wrap to a negative number.
    collector.addValue("StatKvsIdentityGetCount", 3);
    EXPECT_EQ(settings->value("StatKvsIdentityGetCount", QVariant()).toString(), QStringLiteral("2147483650"));
    collector.addValue("ordinary.counter", 3);
    EXPECT_FALSE(settings->contains("ordinary.counter"));
    EXPECT_EQ(collector.getValue("ordinary.counter"), QStringLiteral("3"));
}

TEST(StatisticsCollector, EveryPersistentCounterIsDumpedUnderItsFlatKey)
{
    auto settings = settingsWith();
    { StatisticsCollector collector(*settings, false); }
    for (const char* key : {"startCount", "crashCount", "StatKvsIdentityGetCount", "StatKvsIdentityDeleteCount",
                            "StatKvsAclGetCount", "StatKvsAclDeleteCount", "StatKvsAvatarGetCount",
                            "StatKvsAvatarDeleteCount"}) {
        EXPECT_TRUE(settings->contains(key)) << key;
    }
    // 1 and not 0, because building the collector over empty settings counted a start.
    EXPECT_EQ(settings->value("startCount", QVariant()).toString(), QStringLiteral("1"));
    // The eight keys above and no others, so nothing is stored under the "runtime." names by which
    // getValue reads two of them.
    EXPECT_EQ(settings->toMap().size(), 8);
}

TEST(StatisticsCollector, RefusedNamesLogTheirInvariantAndCreateNothing)
{
    auto settings = settingsWith();
    StatisticsCollector collector(*settings, false);
    // Taken before the refused calls and compared after them, to show that none of them created an
    // entry.
    const QStringList before = collector.getJsonStatistics().keys();
    struct Case {
        QString name;
        QString condition;
    };
    const std::vector<Case> cases = {
        {QString(), QStringLiteral("name.isEmpty()")},
        {QStringLiteral("a b"), QStringLiteral("name.contains(lit(\" \"))")},
        {QString(81, 'x'), QStringLiteral("name.length() > 80")},
    };
    for (const Case& c : cases) {
        // A new capture in each round, so the message for one condition can't satisfy the check
        // for the next.
        TestSupport::LogCapture capture;
        collector.addValue(c.name, 1);
        EXPECT_EQ(collector.getStatisticByName<StatisticsCollector::IntegerStatistic>(c.name), nullptr);
        EXPECT_EQ(collector.getValue(c.name), QString());
        EXPECT_TRUE(collector.getJsonStatistic(c.name).isNull());
        EXPECT_TRUE(capture.contains(Severity::Bug, QStringLiteral("Invariant \"%1\" failed").arg(c.condition)))
            << capture.messages().join('\n').toStdString();
    }
    EXPECT_EQ(collector.getJsonStatistics().keys(), before);
    // 80 characters is the longest name accepted. This comes after the comparison of keys because
    // the lookup creates the counter.
    EXPECT_NE(collector.getStatisticByName<StatisticsCollector::IntegerStatistic>(QString(80, 'x')), nullptr);
}

TEST(StatisticsCollector, TextFormIsOneLinePerStatisticInNameOrder)
{
    auto settings = settingsWith();
    StatisticsCollector collector(*settings, false);
    // Added out of order, a.c before a.b, so the order in the text has to come from sorting and
    // not from insertion.
    collector.addValue("a.c", 2);
    collector.addValue("a.b", 1);
    const QString text = collector.getReadableStatistics(QStringLiteral("ignored"));
    EXPECT_TRUE(text.contains(QStringLiteral("\na.b 1\na.c 2\nruntime.crashCount 0\n"))) << text.toStdString();
    // Upper-case names sort before lower-case ones.
    EXPECT_TRUE(text.startsWith(QStringLiteral("StatKvsAclDeleteCount 0\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nruntime.platform 13\nruntime.startCount 1\n"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith('\n'));
}

TEST(StatisticsCollector, PlatformFlagGivesThreeOrThirteen)
{
    auto settings = settingsWith();
    EXPECT_EQ(StatisticsCollector(*settings, false).getValue("runtime.platform"), QStringLiteral("13"));
    EXPECT_EQ(StatisticsCollector(*settings, true).getValue("runtime.platform"), QStringLiteral("3"));
}

TEST(StatisticsCollector, DynamicAndStringStatisticsShowOnlyInTheWholeForms)
{
    auto settings = settingsWith();
    StatisticsCollector collector(*settings, false);
    collector.setStringStatistic("general.revision.pylvan", "first");
    // The second value for a name is ignored; the listings below still show "first".
    collector.setStringStatistic("general.revision.pylvan", "second");
    qint64 computed = 17;
    // The function runs when the value is read, not when it is registered: computed is 17 here and
    // 18 by the time of the listing.
    collector.addStatistic("project.projectCount", std::make_unique<StatisticsCollector::DynamicStatistic>(
                                                       "project.projectCount", [&computed] { return computed; }));
    computed = 18;

    // Single reads give an empty result for computed and text statistics, so a caller who needs
    // them has to take a whole listing.
    EXPECT_EQ(collector.getValue("runtime.currentRuntime"), QString());
    EXPECT_TRUE(collector.getJsonStatistic("runtime.currentRuntime").isNull());
    EXPECT_EQ(collector.getValue("general.revision.pylvan"), QString());

    const QJsonObject json = collector.getJsonStatistics();
    EXPECT_EQ(json.value("general.revision.pylvan").toString(), QStringLiteral("first"));
    EXPECT_EQ(json.value("project.projectCount").toDouble(), 18.0);
    EXPECT_TRUE(json.value("runtime.currentRuntime").isDouble());
    EXPECT_EQ(json.value("runtime.platform").toDouble(), 13.0);
    EXPECT_TRUE(collector.getReadableStatistics({}).contains("\ngeneral.revision.pylvan first\n"));
}

TEST(StatisticsCollector, UnusedNameReadsZeroAndIsThenListed)
{
    auto settings = settingsWith();
    StatisticsCollector collector(*settings, false);
    // The read itself creates the counter with 0, so a mistyped name turns up in later listings.
    EXPECT_EQ(collector.getValue("never.used"), QStringLiteral("0"));
    // The default of -1 tells a real 0 from a value that is missing or no number.
    EXPECT_EQ(collector.getJsonStatistic("never.used").toDouble(-1), 0.0);
    EXPECT_TRUE(collector.getJsonStatistics().contains("never.used"));
    EXPECT_TRUE(collector.getReadableStatistics({}).contains("\nnever.used 0\n"));
}

TEST(StatisticsCollector, CountsFromManyThreadsAddUp)
{
    auto settings = settingsWith();
    StatisticsCollector collector(*settings, false);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; collector can
        // go by reference since the waits below end before it does.
        threads.emplace_back(QThread::create([&collector, t] {
            for (int i = 0; i < 2000; ++i) {
                collector.addValue("shared.count", 1);
                collector.getStatisticByName<StatisticsCollector::IntegerStatistic>("shared.direct")->addValue(2);
                collector.addValue("StatKvsAvatarGetCount", 1);
                // Every hundredth round a listing and an insertion run against the counting in the
                // other threads.
                if (i % 100 == 0) {
                    collector.getJsonStatistics();
                    collector.addValue(QStringLiteral("thread%1.count").arg(t), 1);
                }
            }
        }));
        threads.back()->start();
    }
    // The totals are final only after each thread has ended, and a QThread must not be destroyed
    // while it runs.
    for (auto& thread : threads)
        thread->wait();
    // 4 threads times 2000 rounds give 8000; the direct path adds 2 each time and so reaches
    // 16000.
    EXPECT_EQ(collector.getValue("shared.count"), QStringLiteral("8000"));
    EXPECT_EQ(collector.getValue("shared.direct"), QStringLiteral("16000"));
    // The stored copy must reach the full count too, so a late write of an older value must not
    // replace a newer one.
    EXPECT_EQ(settings->value("StatKvsAvatarGetCount", QVariant()).toString(), QStringLiteral("8000"));
}

} // namespace StatisticsCollectorTestLocal
