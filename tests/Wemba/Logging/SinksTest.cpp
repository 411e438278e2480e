/*
 * Runs the log sinks against real outputs: files, a C stream, a local datagram socket and Qt's
 * message handler. The helper at() builds events with a fixed time, thread name and source place,
 * so whole output lines can be compared as text. A sink is often created in an inner block and its
 * output read after the block, once the sink is gone. Tests that replace process-wide state, such
 * as the Qt message handler or the process log, put it back before their objects go out of scope.
 */
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogDispatcher.h"
#include "Wemba/Logging/QtLogger.h"
#include "Wemba/Logging/QtMessageHandlerRelay.h"
#include "Wemba/Logging/SysLogger.h"
#include "Wemba/Logging/TextLogger.h"

#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Chosen late in the evening: in Berlin this instant is 00:20:30 on 5 March, so a line written in
// local time would differ in both hour and date.
const QDateTime t0(QDate(2024, 3, 4), QTime(23, 20, 30, 100), Qt::UTC);

// The time and thread are overwritten after construction, so the expected lines depend neither on
// the clock nor on the thread that runs the test.
LogEvent at(const QDateTime& time, Severity severity, const QString& message = "msg",
            const QMap<QString, QVariant>& variables = {})
{
    LogEvent event(severity, message, QStringLiteral("f"), 12, variables);
    event.time = time;
    event.thread = QStringLiteral("Main Thread");
    return event;
}

// A file that can't be opened and an empty file both give an empty array, so a comparison with
// QByteArray() does not tell them apart.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// No option bit is set, so lines are neither coloured nor shortened by eliding the date.
const auto noOptions = static_cast<LogTextFormatter::Option>(0);

} // namespace

TEST(SinksTest, FileLinesUseUtcAndKeepEveryDate)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.log");
    {
        // The threshold is inclusive: Warning and Notice are written, Info is not.
        TextLogger logger(path, false, noOptions, Severity::Notice);
        logger.write(at(t0, Severity::Warning));
        logger.write(at(t0.addMSecs(1), Severity::Info)); // below the threshold
        // No variable is named a, so "{a}" stays as it is, while the unused b and c follow on
        // tab-indented lines of their own. With the warning's single line that makes 1 + 3 = 4
        // line ends.
        logger.write(at(t0.addMSecs(2), Severity::Notice, "two {a}", {{"b", 1}, {"c", 2}}));
        // Every line is flushed at once.
        EXPECT_EQ(readAll(path).count('\n'), 4);
    }
    EXPECT_EQ(readAll(path), "2024-03-04 23:20:30.100 Warning [Main Thread] f:12 msg\n"
                             "2024-03-04 23:20:30.102 Notice [Main Thread] f:12 two {a}\n"
                             "\tb = 1\n"
                             "\tc = 2\n");
    {
        // With true as the second argument the four earlier lines stay and the new one becomes the
        // fifth.
        TextLogger append(path, true, noOptions, Severity::Trace);
        append.write(at(t0, Severity::Trace, "more"));
    }
    EXPECT_TRUE(readAll(path).endsWith("Trace [Main Thread] f:12 more\n"));
    EXPECT_EQ(readAll(path).count('\n'), 5);
    {
        // Opening with false empties the file even though nothing is written afterwards.
        TextLogger truncate(path, false, noOptions, Severity::Trace);
    }
    EXPECT_EQ(readAll(path), QByteArray());
}

// Body of the child process that FileLinesAreUtcUnderAnyTimeZone starts. The first argument is the
// log path and the return value becomes the exit code.
TEST_CHILD(writeLineUnderTimeZone)
{
    TextLogger logger(args.at(0), false, static_cast<LogTextFormatter::Option>(0), Severity::Trace);
    logger.write(at(t0, Severity::Warning));
    // Noon UTC in July is 14:00 in Berlin summer time, so the parent can tell from "14" that the
    // time zone took effect. Without this check the log line would match even if TZ had been
    // ignored.
    std::printf("%s\n", qPrintable(QDateTime(QDate(2024, 7, 1), QTime(12, 0), Qt::UTC).toLocalTime().toString("hh")));
    return 0;
}

TEST(SinksTest, FileLinesAreUtcUnderAnyTimeZone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tz.log");
    TestSupport::ChildProcess child("writeLineUnderTimeZone", {path});
    // Set before start(), so the zone is in place when the child first converts a time, and the
    // test process keeps its own zone.
    child.setEnvironment("TZ", "Europe/Berlin");
    child.start();
    const TestSupport::ChildResult result = child.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out.trimmed(), "14") << "the child does run in Berlin time";
    EXPECT_EQ(readAll(path), "2024-03-04 23:20:30.100 Warning [Main Thread] f:12 msg\n");
}

// The first line carries the full date. The second event is one second later on the same day, so
// its line begins with the time alone. The time is in the reset colour, the rest of the line in
// the severity's colour, and a reset before the line end keeps the colour from reaching the next
// line.
TEST(SinksTest, ConsoleColoursAndElidesTheDate)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("console");
    FILE* handle = std::fopen(QFile::encodeName(path).constData(), "w");
    ASSERT_NE(handle, nullptr);
    {
        TextLogger console(handle, static_cast<LogTextFormatter::Option>(LogTextFormatter::Color | LogTextFormatter::ElideDate),
                           Severity::Trace);
        console.write(at(t0, Severity::Notice));
        console.write(at(t0.addSecs(1), Severity::Bug));
    }
    // The handle stays open after the logger.
    EXPECT_GE(std::fputs("after\n", handle), 0);
    // The logger does not own the handle, so the test closes it. Closing also flushes "after",
    // which must be in the file before readAll.
    std::fclose(handle);
    const QByteArray text = readAll(path);
    EXPECT_EQ(text, "\x1b[0;0m2024-03-04 23:20:30.100\x1b[0;1;37m Notice [Main Thread] f:12 msg\x1b[0;0m\n"
                    "\x1b[0;0m23:20:31.100\x1b[0;1;41;33m Bug [Main Thread] f:12 msg\x1b[0;0m\n"
                    "after\n");
}

TEST(SinksTest, UnopenableOutputsThrow)
{
    QTemporaryDir dir;
    // The parent directories don't exist, so the file can't be created, even in append mode.
    const QString path = dir.filePath("missing/dir/x.log");
    try {
        TextLogger logger(path, true, noOptions, Severity::Trace);
        FAIL() << "no exception";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ(e.message(), "Couldn't open file '" + path + "' for writing");
    }
    try {
        // A null handle is refused in the constructor, before a write could use it. There is no
        // path to name, so the message is a different one.
        TextLogger logger(static_cast<FILE*>(nullptr), noOptions, Severity::Trace);
        FAIL() << "no exception";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ(e.message(), "Couldn't open handle for writing");
    }
    // One path that can't be opened is enough to make the whole dispatcher fail, although the
    // first path is fine.
    EXPECT_THROW(LogDispatcher(0, Severity::Trace, {dir.filePath("ok.log"), path}), ConfigurationException);
}

TEST(SinksTest, DispatcherWritesEveryFileAtTheThreshold)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a.log");
    const QString b = dir.filePath("b.log");
    EXPECT_EQ(LogDispatcher::Default, 3);
    {
        LogDispatcher dispatcher(2, Severity::Notice, {a, b});
        // Below the threshold, so neither file gets it; Notice equals the threshold and is
        // written. The search for "info" is case-sensitive and looks for this message text, not
        // for a severity name.
        dispatcher.write(at(t0, Severity::Info, "info"));
        dispatcher.write(at(t0, Severity::Notice, "notice"));
        dispatcher.write(at(t0, Severity::Emergency, "emergency"));
    }
    for (const QString& path : {a, b}) {
        const QByteArray text = readAll(path);
        EXPECT_FALSE(text.contains("info"));
        EXPECT_TRUE(text.contains("Notice [Main Thread] f:12 notice\n"));
        EXPECT_TRUE(text.contains("Emergency [Main Thread] f:12 emergency\n"));
    }
}

// Four threads share one logger and write 200 lines each. The order of the lines is left open; the
// test checks that no line is lost, split or mixed with another.
TEST(SinksTest, LinesStayWholeAcrossThreads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("threads.log");
    {
        TextLogger logger(path, false, noOptions, Severity::Trace);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The logger is captured by reference because it is shared, t by value because the
            // loop changes it while earlier threads may still be running.
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < 200; ++i)
                    logger.write(LogEvent(Severity::Info, QStringLiteral("thread %1 line %2 end").arg(t).arg(i),
                                          QStringLiteral("f"), 1, {}));
            });
        }
        // The threads must end before the logger they refer to is destroyed at the end of the
        // block.
        for (std::thread& thread : threads)
            thread.join();
    }
    const QList<QByteArray> lines = readAll(path).split('\n');
    // 4 * 200 = 800 lines, plus the empty piece that split() leaves after the last line end.
    ASSERT_EQ(lines.size(), 801);
    // These events keep the thread name they got at construction, so the pattern accepts a line
    // with empty brackets as well as one without a thread part.
    const QRegularExpression shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} Info( \\[\\])? f:1 thread \\d line \\d+ end$");
    for (int i = 0; i < 800; ++i)
        ASSERT_TRUE(shape.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].toStdString();
}

// Several severities share a priority: the three lowest become LOG_DEBUG, and Bug ranks with
// Alert. The cast value 11 checks that a number without a priority of its own becomes LOG_DEBUG
// too.
TEST(SinksTest, SyslogPriorities)
{
    struct Case {
        Severity severity;
        int priority;
    };
    const Case cases[] = {
        {Severity::Trace, LOG_DEBUG},    {Severity::Debug, LOG_DEBUG},   {Severity::Verbose, LOG_DEBUG},
        {Severity::Info, LOG_INFO},      {Severity::Notice, LOG_NOTICE}, {Severity::Warning, LOG_WARNING},
        {Severity::Error, LOG_ERR},      {Severity::Critical, LOG_CRIT}, {Severity::Alert, LOG_ALERT},
        {Severity::Bug, LOG_ALERT},      {Severity::Emergency, LOG_EMERG},
        {static_cast<Severity>(11), LOG_DEBUG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SysLogger::priority(c.severity), c.priority) << static_cast<int>(c.severity);
}

// Binds a datagram socket inside the temporary directory and gives its path to the SysLogger in
// place of the system's log socket. The socket must be bound before the logger writes, or the
// records would have no receiver.
TEST(SinksTest, SyslogRecordsReachAListener)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("log"));
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because memcpy copies no terminator: the zero-initialised address must keep
    // at least one zero byte after the path.
    ASSERT_LT(static_cast<size_t>(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // If a record never arrives, recv gives up after five seconds and the test fails instead of
    // hanging.
    timeval timeout{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // A datagram socket keeps record boundaries, so one call returns one record. A timeout or an
    // error gives an empty array, which the checks below reject.
    auto receive = [&] {
        char buffer[4096];
        const ssize_t n = ::recv(listener, buffer, sizeof(buffer), 0);
        return n > 0 ? QByteArray(buffer, static_cast<int>(n)) : QByteArray();
    };
    {
        SysLogger logger("pylvan-test", noOptions, Severity::Notice, QString::fromLocal8Bit(path));
        logger.write(at(t0, Severity::Info, "dropped"));
        // A syslog record has to fit on one line. The double space shrinks to one, {x} is replaced
        // by 1, the unused y and z follow as "name = value" on the same line, and the line break
        // inside z becomes a space.
        logger.write(at(t0, Severity::Bug, "broken  {x}", {{"x", 1}, {"y", 2}, {"z", QStringLiteral("a\nb")}}));
        logger.write(at(t0, Severity::Warning, "careful"));
    }
    // The logger is already gone, but its records wait in the socket. The first one is the Bug
    // event, which also shows that the Info event was not sent.
    const QByteArray bug = receive();
    // LOG_USER (8) | LOG_ALERT (1)
    const QRegularExpression shape(
        "^<9>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d pylvan-test: (.*)$");
    // The syslog header has a time of its own, so its form alone is checked. The captured
    // remainder carries the event's fixed time and is compared exactly.
    const QRegularExpressionMatch match = shape.match(QString::fromLocal8Bit(bug));
    ASSERT_TRUE(match.hasMatch()) << bug.toStdString();
    EXPECT_EQ(match.captured(1),
              "2024-03-04 23:20:30.100 Bug [Main Thread] f:12 broken 1 y = 2 z = \"a b\"");
    const QByteArray warning = receive();
    EXPECT_TRUE(warning.startsWith("<12>")) << warning.toStdString(); // LOG_USER | LOG_WARNING
    EXPECT_TRUE(warning.endsWith(" Warning [Main Thread] f:12 careful"));
    ::close(listener);
}

namespace {

// Copy of what Qt hands to a message handler. hasPlace tells whether the context named a file, a
// function or a line.
struct QtMessage {
    QtMsgType type;
    QString text;
    QString category;
    bool hasPlace;
};

// A Qt message handler is a plain function without user data, so it finds its list through this
// pointer. It must be set as long as collectQtMessage is installed.
QList<QtMessage>* qtMessages = nullptr;

void collectQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    qtMessages->append({type, text, QString::fromLatin1(context.category),
                        context.file != nullptr || context.function != nullptr || context.line != 0});
}

} // namespace

TEST(SinksTest, QtLoggerSendsOneMessagePerLine)
{
    QList<QtMessage> messages;
    qtMessages = &messages;
    qInstallMessageHandler(collectQtMessage);
    QtLogger logger(Severity::Debug);
    logger.write(at(t0, Severity::Trace, "below the threshold"));
    // One event becomes three Qt messages: the text and one for each variable. Time, thread and
    // severity are left out of the text.
    logger.write(at(t0, Severity::Bug, "two values", {{"a", 1}, {"b", QString()}}));
    struct Case {
        Severity severity;
        QtMsgType type;
    };
    // The table order matters, because messages 3 to 12 are compared with it by index. The cast
    // value 20 checks the type used for a number without a mapping of its own.
    const Case cases[] = {
        {Severity::Debug, QtInfoMsg},       {Severity::Verbose, QtInfoMsg},   {Severity::Info, QtInfoMsg},
        {Severity::Notice, QtInfoMsg},      {Severity::Warning, QtWarningMsg}, {Severity::Error, QtWarningMsg},
        {Severity::Critical, QtCriticalMsg}, {Severity::Alert, QtCriticalMsg}, {Severity::Emergency, QtCriticalMsg},
        {static_cast<Severity>(20), QtDebugMsg},
    };
    for (const Case& c : cases)
        logger.write(at(t0, c.severity, "m"));
    QtLogger everything(Severity::Trace);
    everything.write(at(t0, Severity::Trace, "trace"));
    // The handler is removed before the first assertion: a failing ASSERT returns from the test,
    // and the handler would otherwise keep a pointer to a destroyed list.
    qInstallMessageHandler(nullptr);
    qtMessages = nullptr;

    // Three messages for the Bug event, ten for the table and one for the trace event. The first
    // trace event is below Debug and adds none. The indexes below rely on this count.
    ASSERT_EQ(messages.size(), 3 + 10 + 1);
    EXPECT_EQ(messages[0].type, QtCriticalMsg);
    EXPECT_EQ(messages[0].text, "f:12 two values");
    EXPECT_EQ(messages[0].category, "default");
    // The source place is part of the text as "f:12" and is not passed in Qt's message context.
    EXPECT_FALSE(messages[0].hasPlace);
    EXPECT_EQ(messages[1].text, "\ta = 1");
    EXPECT_EQ(messages[2].text, "\tb = null of QString");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(messages[3 + i].type, cases[i].type) << i;
        EXPECT_EQ(messages[3 + i].text, "f:12 m");
    }
    EXPECT_EQ(messages[13].type, QtDebugMsg);
}

TEST(SinksTest, QtLoggerDoesNotLoopThroughTheRelay)
{
    // The relay feeds Qt's messages into the process log; a QtLogger that the
    // relay reaches would otherwise call itself without end.
    struct Loop : LogInterface {
        QtLogger logger{Severity::Trace};
        int writes = 0;
        void write(const LogEvent& event) override
        {
            ++writes;
            logger.write(event);
        }
    } loop;
    // From here the relay's messages go to loop. The former log is kept so that it can be put
    // back.
    LogInterface* previous = Logging::exchangeLog(&loop);
    QtMessageHandlerRelay::install();
    loop.write(at(t0, Severity::Warning, "once"));
    // The relay is removed before the old log returns, and both steps come before loop, a local
    // object, is destroyed.
    QtMessageHandlerRelay::uninstall();
    Logging::exchangeLog(previous);
    EXPECT_EQ(loop.writes, 2); // the event, then Qt's message of it, which is not forwarded again
}
