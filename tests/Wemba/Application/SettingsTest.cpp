/*
 * Checks that Settings behaves alike over a QSettings file and over a map in memory, and then what
 * is special to the file. The shared cases run once for each kind through a parameterized fixture.
 * The file tests write an INI file into a temporary directory, open it while log events are
 * captured, change a value and open it again to see what was really saved. Writes are deferred, so
 * a test runs the event loop or destroys the Settings object before it looks at the file.
 */
#include "Wemba/Application/Settings.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <unistd.h>
#include <vector>

namespace SettingsTestLocal {

namespace {

// Returns the full path, or an empty string when the file cannot be opened. The bytes are written
// without text translation, so NUL bytes and CRLF arrive unchanged, and the QFile destructor
// closes the file before the caller uses it.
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

// Runs each of its tests against both kinds. GoogleTest builds a new fixture for each run, so no
// test sees the settings file of another.
class SettingsKinds : public ::testing::TestWithParam<Kind> {
protected:
    // The map kind receives the values at creation, while the file kind starts on a file that does
    // not exist yet and gets them through setValues. Tests of the file kind that start with values
    // thus depend on setValues working.
    std::unique_ptr<Settings> make(const QMap<QString, QVariant>& values = {})
    {
        if (GetParam() == Kind::FromMap)
            return Settings::fromMap(values);
        auto settings = Settings::fromQSettings(_dir.filePath("settings.ini"));
        settings->setValues(values);
        return settings;
    }

    // Outlives the settings made in a test body, so their last write still finds the directory.
    QTemporaryDir _dir;
};

TEST_P(SettingsKinds, absentKeyGivesTheDefaultUnchanged)
{
    auto settings = make({{"staging", "true"}});
    EXPECT_FALSE(settings->contains("CommandServer/Port"));
    const QVariant value = settings->value("CommandServer/Port", 8765);
    // The default must come back with its own type: the int 8765 stays an int and does not turn
    // into text as a stored file value would.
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
    // QMap sorts its keys by character code, so the capital C comes before the small s. The key
    // that was set twice is listed once.
    EXPECT_EQ(map.keys(), (QStringList{"CommandServer/Port", "statisticsKey"}));
    EXPECT_EQ(map.value("statisticsKey").toString(), "abc");
}

TEST_P(SettingsKinds, removeTakesTheKeyAndIgnoresAbsentOnes)
{
    auto settings = make({{"a", 1}, {"Tcp/ListenerPort", 2}});
    settings->remove("missing");
    // Removing an absent key must leave both existing entries.
    EXPECT_EQ(settings->toMap().size(), 2);
    settings->remove("Tcp/ListenerPort");
    EXPECT_FALSE(settings->contains("Tcp/ListenerPort"));
    EXPECT_EQ(settings->toMap().keys(), QStringList{"a"});
}

TEST_P(SettingsKinds, removingTheEmptyKeyLeavesEveryOtherKey)
{
    auto settings = make({{"a", 1}, {"Tcp/ListenerPort", 2}});
    // QSettings itself takes an empty key as the whole current group and would remove everything.
    // A name of slashes is reduced to the same empty key, so both must be stopped before they
    // reach it.
    settings->remove("");
    settings->remove("//");
    EXPECT_EQ(settings->toMap().keys(), (QStringList{"Tcp/ListenerPort", "a"}));
}

// Found by fuzzing the settings file: a line with an empty name (or a name of
// slashes) lists a key that QSettings reads as the whole group, and removing
// it took every key of the file with it.
TEST(SettingsFile, removingAKeyWithoutANameKeepsTheOtherKeysAndChanges)
{
    // Three spellings of a line without a usable name. Each gets its own directory, so one round
    // cannot affect the next.
    for (const QByteArray& line : {QByteArray("=t"), QByteArray("//=t"), QByteArray("/=")}) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "settings.ini", "[General]\n" + line + "\nport=4431\n[Storage]\nlimit=10\n");
        {
            auto settings = Settings::fromQSettings(path);
            settings->setValue("Fuzz/changed", "changed");
            // keys() returns a separate list, so removing entries inside the loop does not disturb
            // the iteration.
            for (const QString& key : settings->toMap().keys()) {
                // Works on a copy because QString::remove changes the string in place. Just the
                // keys made up entirely of slashes, or empty ones, are left with nothing and are
                // passed to remove.
                if (QString(key).remove('/').isEmpty())
                    settings->remove(key);
            }
            settings->remove("");
        }
        // Opened after the first object is gone, so the values below come from what was saved.
        // Keys of the [General] section carry no group prefix: "port" is read bare, but
        // "Storage/limit" with its group.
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
    // Setting no values is not a request to clear: the entries already there must stay.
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
        // The thread number is captured by value because the loop variable changes and ends before
        // the threads do. The settings are captured by reference, which holds because all threads
        // are waited for before the function returns.
        workers.emplace_back(QThread::create([&settings, t] {
            for (int i = 0; i < perThread; ++i) {
                settings->setValue(QString("Stat%1/Count%2").arg(t).arg(i), i);
                // Reads a key that the neighbouring thread writes, with thread 3 reading those of
                // thread 0. The value may or may not be there yet, so the result is ignored; what
                // matters is the overlap with the writer.
                settings->value(QString("Stat%1/Count%2").arg((t + 1) % threads).arg(i), 0);
                settings->toMap();
            }
        }));
        workers.back()->start();
    }
    // The thread that owns the QSettings delivers its deferred writes meanwhile.
    while (std::any_of(workers.begin(), workers.end(), [](auto& w) { return !w->isFinished(); }))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A QThread must not be destroyed while it still runs, so each one is joined before the vector
    // goes out of scope.
    for (auto& w : workers)
        w->wait();
    // The threads use different groups, so no write replaces another: 4 threads with 100 keys each
    // must leave 400 entries.
    EXPECT_EQ(settings->toMap().size(), threads * perThread);
}

// The last argument names the runs after their kind, so a failure shows which one broke instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Both, SettingsKinds, ::testing::Values(Kind::FromQ, Kind::FromMap),
                         [](const auto& info) { return info.param == Kind::FromQ ? "FromQ" : "FromMap"; });

TEST(SettingsFromQ, iniGroupsListAsGroupSlashName)
{
    QTemporaryDir dir;
    // The first key stands before any section header and so gets no group prefix, while Port is
    // listed under its section name.
    const QString path = writeFile(dir, "pylvan.ini", "staging=true\n[CommandServer]\nPort=1\n");
    auto settings = Settings::fromQSettings(path);
    const auto map = settings->toMap();
    EXPECT_EQ(map.keys(), (QStringList{"CommandServer/Port", "staging"}));
    EXPECT_EQ(map.value("CommandServer/Port").toString(), "1");
    // Values from the file are text; the reader converts them.
    EXPECT_EQ(settings->value("CommandServer/Port", 0).userType(), QMetaType::QString);
    // The stored text "1" converts to a number on request, although the default given was an int.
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
    // The part of the key before the slash becomes the section and the int is stored as plain
    // digits. A key without a group is looked for on its own line instead.
    EXPECT_TRUE(content.contains("[Tcp]\nListenerPort=4000")) << content.constData();
    EXPECT_TRUE(content.contains("startCount=7")) << content.constData();

    auto reread = Settings::fromQSettings(path);
    EXPECT_EQ(reread->value("Tcp/ListenerPort", 0).toInt(), 4000);
}

// The copy is independent both ways: "y", added to the caller's map afterwards, does not appear in
// the settings, and "z", set in the settings, does not reach the caller's map.
TEST(SettingsFromMap, startsWithACopyOfTheMap)
{
    QMap<QString, QVariant> values{{"x", 1}};
    auto settings = Settings::fromMap(values);
    values.insert("y", 2);
    settings->setValue("z", 3);
    EXPECT_EQ(settings->toMap().keys(), (QStringList{"x", "z"}));
    EXPECT_EQ(values.size(), 2);
}

// A sound file of 92 bytes that the damage tests cut, flip or overwrite. The first '7' must stay
// the value of startCount, because a test below finds its target by searching for that character.
const QByteArray fullSettings = "[General]\nstartCount=7\nstaging=false\ncrashCount=3\n"
                                "[CommandServer]\nPort=4711\nPassword=secret\n";

// Gives an empty array when the file cannot be opened, so a comparison with content that is not
// empty fails instead of passing unnoticed.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file that cannot be parsed is kept beside the new one, byte for byte, and
// named in one Warning; what could be read goes on and is saved.
TEST(SettingsFromQ, damagedFileIsKeptAndReported)
{
    QByteArray noise(400, '\0');
    // The fixed seed makes the noise the same in each run, so a failure can be repeated.
    QRandomGenerator generator(42);
    for (char& c : noise)
        c = static_cast<char>(generator.bounded(256));
    struct Case {
        const char* name;
        QByteArray content;
        QString readable; // a key that can still be read, if any
    };
    // Half of the 92 bytes is 46, which cuts the text inside the name "crashCount". The last line
    // is then left without an equals sign, while "startCount=7" before it is whole and can still
    // be read.
    const std::vector<Case> cases = {
        {"cut to half", fullSettings.left(fullSettings.size() / 2), "startCount"},
        {"random bytes", noise, QString()},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "Pylvan.ini", c.content);
        // Must exist before the file is opened, because the warning is expected from fromQSettings
        // itself.
        TestSupport::LogCapture capture;
        {
            auto settings = Settings::fromQSettings(path);
            ASSERT_EQ(capture.count(Severity::Warning), 1) << c.name;
            const QString message = capture.fullMessages().value(0);
            EXPECT_TRUE(message.contains(path)) << message.toStdString();
            if (!c.readable.isEmpty()) {
                EXPECT_EQ(settings->value(c.readable, 0).toInt(), 7) << c.name;
            }
            // The new value 8 differs from the 7 in the damaged text, so reading 8 later proves
            // that the new file was written.
            settings->setValue("startCount", 8);
            // Runs the deferred write while the settings object still exists, so a failure would
            // be logged within the capture.
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(capture.count(Severity::Warning), 1) << c.name << ": the new file is written without failure";
        // The pattern leaves the end of the name open. The exact name is checked below by looking
        // for it in the warning.
        const QStringList kept = QDir(dir.path()).entryList({"Pylvan.ini.damaged-*"}, QDir::Files);
        ASSERT_EQ(kept.size(), 1) << c.name;
        EXPECT_TRUE(capture.fullMessages().value(0).contains(kept.first())) << c.name;
        EXPECT_EQ(readAll(dir.filePath(kept.first())), c.content) << c.name;
        // The capture is still active here, so a second warning would show that the rewritten file
        // does not parse.
        auto reread = Settings::fromQSettings(path);
        EXPECT_EQ(reread->value("startCount", 0).toInt(), 8) << c.name;
        EXPECT_EQ(capture.count(Severity::Warning), 1) << c.name << ": the new file parses";
    }
}

// Bytes that QSettings would take as different settings: the file is kept
// aside byte for byte, named in one Warning with the reason, and none of its
// values is taken; the new file is written and read without complaint.
TEST(SettingsFromQ, damagedBytesAreKeptAsideAndTheDefaultsHold)
{
    // Takes the bytes by value, so the shared text stays intact, and flips the bits set in the
    // mask. The digit '7' is 0x37: with mask 0x80 it becomes 0xB7, which cannot start a UTF-8
    // character, and with mask 0x30 it becomes 0x07, a control byte.
    const auto flipped = [](QByteArray bytes, int at, char mask) {
        bytes[at] = char(bytes[at] ^ mask);
        return bytes;
    };
    // Index 21, the value of startCount; the 7 in the port number comes later.
    const int seven = fullSettings.indexOf('7');
    struct Case {
        const char* name;
        QByteArray content;
        const char* reason;
    };
    // The lost block keeps the length of the file: 20 bytes, 64 NUL bytes and the remaining 8 from
    // index 84 make 92 again. An existing file that is empty counts as damaged too, unlike a
    // missing one.
    const std::vector<Case> cases = {
        {"emptied", QByteArray(), "it is empty"},
        {"high bit flipped in a value", flipped(fullSettings, seven, char(0x80)), "it is not UTF-8 text"},
        {"bit flipped into a control byte", flipped(fullSettings, seven, 0x30), "it holds a control byte"},
        {"NUL bytes where a block was lost", fullSettings.left(20) + QByteArray(64, '\0') + fullSettings.mid(84),
         "it holds a NUL byte"},
        {"all NUL", QByteArray(4096, '\0'), "it holds a NUL byte"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "Pylvan.ini", c.content);
        TestSupport::LogCapture capture;
        {
            auto settings = Settings::fromQSettings(path);
            ASSERT_EQ(capture.count(Severity::Warning), 1) << c.name;
            const QString message = capture.fullMessages().value(0);
            EXPECT_TRUE(message.contains(path)) << message.toStdString();
            EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << message.toStdString();
            EXPECT_FALSE(settings->contains("startCount")) << c.name;
            // In the cases with a flipped bit the crashCount line itself is intact, yet it must
            // not be taken: one bad byte rejects the whole file.
            EXPECT_FALSE(settings->contains("crashCount")) << c.name;
            // The default of 1 must win over the 4711 that some of the damaged texts still
            // contain.
            EXPECT_EQ(settings->value("CommandServer/Port", 1).toInt(), 1) << c.name;
            settings->setValue("startCount", 8);
            QCoreApplication::processEvents();
        }
        const QStringList kept = QDir(dir.path()).entryList({"Pylvan.ini.damaged-*"}, QDir::Files);
        ASSERT_EQ(kept.size(), 1) << c.name;
        EXPECT_TRUE(capture.fullMessages().value(0).contains(kept.first())) << c.name;
        EXPECT_EQ(readAll(dir.filePath(kept.first())), c.content) << c.name;
        auto reread = Settings::fromQSettings(path);
        EXPECT_EQ(reread->value("startCount", 0).toInt(), 8) << c.name;
        // Just the key set after the damage may be there, which shows that nothing from the
        // rejected file was carried into the new one.
        EXPECT_EQ(reread->toMap().keys(), QStringList{"startCount"}) << c.name;
        // Counts over both openings and the save between them: the one message is the warning from
        // the first opening.
        EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error), 1) << c.name;
    }
}

// What a person may write by hand is no damage: UTF-8 text, tabs, CRLF line
// ends, no file at all.
TEST(SettingsFromQ, handWrittenTextIsTakenAsItIs)
{
    // The first text has CRLF line ends and multi-byte UTF-8 characters; the second has a tab,
    // blanks around the equals sign and a comment line.
    const std::vector<QByteArray> contents = {
        "[General]\r\nname=Zo\xc3\xab \xe2\x82\xac\r\n",
        "[General]\n\tname = x\n; a comment\n",
    };
    for (const QByteArray& content : contents) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "Pylvan.ini", content);
        TestSupport::LogCapture capture;
        auto settings = Settings::fromQSettings(path);
        // The key must be found under its plain name, without the indentation or blanks around it.
        EXPECT_TRUE(settings->contains("name")) << content.toStdString();
        EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error), 0) << content.toStdString();
        EXPECT_TRUE(QDir(dir.path()).entryList({"Pylvan.ini.damaged-*"}, QDir::Files).isEmpty());
    }
    QTemporaryDir dir;
    TestSupport::LogCapture capture;
    // No file exists in this new directory, as on a first start, so nothing may be logged.
    auto settings = Settings::fromQSettings(dir.filePath("Pylvan.ini"));
    EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error), 0);
}

TEST(SettingsFromQ, directoryInPlaceOfTheFileIsReportedOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Pylvan.ini");
    // Creates a directory under the very name of the settings file, so the path can be neither
    // read nor replaced as a file.
    ASSERT_TRUE(QDir().mkpath(path));
    TestSupport::LogCapture capture;
    {
        auto settings = Settings::fromQSettings(path);
        // Each round changes the value and runs the deferred write, so saving is tried repeatedly.
        // The error is counted after the object is gone, which includes whatever its destruction
        // logs.
        for (int i = 0; i < 3; ++i) {
            settings->setValue("startCount", i);
            QCoreApplication::processEvents();
        }
    }
    ASSERT_EQ(capture.count(Severity::Error), 1) << capture.fullMessages().join('\n').toStdString();
    EXPECT_TRUE(capture.fullMessages().value(0).contains(path));
    // The directory must stay where it is and not be moved aside like a damaged file.
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST(SettingsFromQ, failedSaveIsReportedOnce)
{
    // Root is not bound by directory permissions, so the save would succeed and there would be no
    // failure to observe.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    QTemporaryDir dir;
    const QString path = writeFile(dir, "Pylvan.ini", fullSettings);
    // Without write permission no file can be created or renamed in the directory. The settings
    // file itself stays readable, so opening it logs no error and the failure comes with the save.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    TestSupport::LogCapture capture;
    {
        auto settings = Settings::fromQSettings(path);
        EXPECT_EQ(capture.count(Severity::Error), 0);
        for (int i = 0; i < 3; ++i) {
            settings->setValue("startCount", i);
            QCoreApplication::processEvents();
        }
    }
    // Restored before the checks, because a failing ASSERT returns at once and QTemporaryDir could
    // then not delete its contents.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_EQ(capture.count(Severity::Error), 1) << capture.fullMessages().join('\n').toStdString();
    EXPECT_TRUE(capture.contains(Severity::Error, "Settings could not be saved"));
    // A failed save must leave the old file whole, byte for byte.
    EXPECT_EQ(readAll(path), fullSettings);
}

} // namespace

} // namespace SettingsTestLocal
