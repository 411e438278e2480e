#include "Wemba/Application/Settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <vector>

namespace {

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return path;
}

enum class Kind { FromQ, FromMap };

class SettingsKinds : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Settings> make(const QMap<QString, QVariant>& values = {})
    {
        if (GetParam() == Kind::FromMap)
            return Settings::fromMap(values);
        auto settings = Settings::fromQSettings(_dir.filePath("settings.ini"));
        settings->setValues(values);
        return settings;
    }

    QTemporaryDir _dir;
};

TEST_P(SettingsKinds, absentKeyGivesTheDefaultUnchanged)
{
    auto settings = make({{"staging", "true"}});
    EXPECT_FALSE(settings->contains("CommandServer/Port"));
    const QVariant value = settings->value("CommandServer/Port", 8765);
    EXPECT_EQ(value.userType(), QMetaType::Int);
    EXPECT_EQ(value.toInt(), 8765);
    EXPECT_FALSE(settings->value("missing", QVariant()).isValid());
}

TEST_P(SettingsKinds, setValueReplacesAndListsGroupedKeys)
{
    auto settings = make();
    settings->setValue("CommandServer/Port", 1);
    settings->setValue("CommandServer/Port", 2);
    settings->setValue("statisticsKey", "abc");
    EXPECT_TRUE(settings->contains("CommandServer/Port"));
    EXPECT_EQ(settings->value("CommandServer/Port", 0).toInt(), 2);
    const QMap<QString, QVariant> map = settings->toMap();
    EXPECT_EQ(map.keys(), (QStringList{"CommandServer/Port", "statisticsKey"}));
    EXPECT_EQ(map.value("statisticsKey").toString(), "abc");
}

TEST_P(SettingsKinds, removeTakesTheKeyAndIgnoresAbsentOnes)
{
    auto settings = make({{"a", 1}, {"Tcp/ListenerPort", 2}});
    settings->remove("missing");
    EXPECT_EQ(settings->toMap().size(), 2);
    settings->remove("Tcp/ListenerPort");
    EXPECT_FALSE(settings->contains("Tcp/ListenerPort"));
    EXPECT_EQ(settings->toMap().keys(), QStringList{"a"});
}

TEST_P(SettingsKinds, removingTheEmptyKeyLeavesEveryOtherKey)
{
    auto settings = make({{"a", 1}, {"Tcp/ListenerPort", 2}});
    settings->remove("");
    settings->remove("//");
    EXPECT_EQ(settings->toMap().keys(), (QStringList{"Tcp/ListenerPort", "a"}));
}

// Found by fuzzing the settings file: a line with an empty name (or a name of
// slashes) lists a key that QSettings reads as the whole group, and removing
// it took every key of the file with it.
TEST(SettingsFile, removingAKeyWithoutANameKeepsTheOtherKeysAndChanges)
{
    for (const QByteArray& line : {QByteArray("=t"), QByteArray("//=t"), QByteArray("/=")}) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "settings.ini", "[General]\n" + line + "\nport=4431\n[Storage]\nlimit=10\n");
        {
            auto settings = Settings::fromQSettings(path);
            settings->setValue("Fuzz/changed", "changed");
            for (const QString& key : settings->toMap().keys()) {
                if (QString(key).remove('/').isEmpty())
                    settings->remove(key);
            }
            settings->remove("");
        }
        auto again = Settings::fromQSettings(path);
        EXPECT_EQ(again->value("Fuzz/changed", QVariant()).toString(), "changed") << line.constData();
        EXPECT_EQ(again->value("port", QVariant()).toString(), "4431") << line.constData();
        EXPECT_EQ(again->value("Storage/limit", QVariant()).toString(), "10") << line.constData();
    }
}

TEST_P(SettingsKinds, setValuesWithAnEmptyMapChangesNothing)
{
    auto settings = make({{"a", 1}});
    const auto before = settings->toMap();
    settings->setValues({});
    EXPECT_EQ(settings->toMap(), before);
}

// Statistics are written from pool threads while others read: every call
// must be serialised (ThreadSanitizer checks the rest).
TEST_P(SettingsKinds, concurrentWritersAndReadersLoseNothing)
{
    auto settings = make();
    constexpr int threads = 4;
    constexpr int perThread = 100;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&settings, t] {
            for (int i = 0; i < perThread; ++i) {
                settings->setValue(QString("Stat%1/Count%2").arg(t).arg(i), i);
                settings->value(QString("Stat%1/Count%2").arg((t + 1) % threads).arg(i), 0);
                settings->toMap();
            }
        }));
        workers.back()->start();
    }
    // The thread that owns the QSettings delivers its deferred writes meanwhile.
    while (std::any_of(workers.begin(), workers.end(), [](auto& w) { return !w->isFinished(); }))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (auto& w : workers)
        w->wait();
    EXPECT_EQ(settings->toMap().size(), threads * perThread);
}

INSTANTIATE_TEST_SUITE_P(Both, SettingsKinds, ::testing::Values(Kind::FromQ, Kind::FromMap),
                         [](const auto& info) { return info.param == Kind::FromQ ? "FromQ" : "FromMap"; });

TEST(SettingsFromQ, iniGroupsListAsGroupSlashName)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "pylvan.ini", "staging=true\n[CommandServer]\nPort=1\n");
    auto settings = Settings::fromQSettings(path);
    const auto map = settings->toMap();
    EXPECT_EQ(map.keys(), (QStringList{"CommandServer/Port", "staging"}));
    EXPECT_EQ(map.value("CommandServer/Port").toString(), "1");
    // Values from the file are text; the reader converts them.
    EXPECT_EQ(settings->value("CommandServer/Port", 0).userType(), QMetaType::QString);
    EXPECT_EQ(settings->value("CommandServer/Port", 0).toInt(), 1);
    EXPECT_EQ(settings->value("CommandServer/Address", "127.0.0.1").toString(), "127.0.0.1");
}

TEST(SettingsFromQ, writesReachTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("written.ini");
    {
        auto settings = Settings::fromQSettings(path);
        settings->setValue("Tcp/ListenerPort", 4000);
        settings->setValue("startCount", "7");
        // The deferred write-back runs on this thread's event loop.
        QCoreApplication::processEvents();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_TRUE(content.contains("[Tcp]\nListenerPort=4000")) << content.constData();
    EXPECT_TRUE(content.contains("startCount=7")) << content.constData();

    auto reread = Settings::fromQSettings(path);
    EXPECT_EQ(reread->value("Tcp/ListenerPort", 0).toInt(), 4000);
}

TEST(SettingsFromMap, startsWithACopyOfTheMap)
{
    QMap<QString, QVariant> values{{"x", 1}};
    auto settings = Settings::fromMap(values);
    values.insert("y", 2);
    settings->setValue("z", 3);
    EXPECT_EQ(settings->toMap().keys(), (QStringList{"x", "z"}));
    EXPECT_EQ(values.size(), 2);
}

} // namespace
