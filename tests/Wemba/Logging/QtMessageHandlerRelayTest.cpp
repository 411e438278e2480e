/*
 * Checks how Qt's messages become log events. The first test calls relay directly with a table of
 * message types, contexts and texts, and compares the captured event field by field. The second
 * installs the relay as Qt's handler, logs through Qt's own macros and removes it again. Where the
 * message text itself names a file or function, that takes precedence over the context.
 */
#include "Wemba/Logging/QtMessageHandlerRelay.h"

#include "Wemba/Logging/Log.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace QtMessageHandlerRelayTestLocal {

TEST(QtMessageHandlerRelayTest, MessagesBecomeEvents)
{
    // The first four fields are the input to relay, the last four the event expected from it.
    struct Case {
        QtMsgType type;
        const char* function;
        int line;
        QString message;
        Severity severity;
        QString expectedFunction;
        int expectedLine;
        QString expectedMessage;
    };
    const QList<Case> cases = {
        {QtDebugMsg, nullptr, 0, "plain", Severity::Debug, "", 0, "plain"},
        {QtWarningMsg, "void QObject::connect(const QObject*)", 7, "text", Severity::Warning, "QObject::connect", 7,
         "text"},
        {QtCriticalMsg, "static_function(int)", 3, "text", Severity::Error, "static_function(int)", 3, "text"},
        {QtFatalMsg, "", 0, "x", Severity::Critical, "", 0, "x"},
        {QtInfoMsg, "", 0, "info", Severity::Bug, "", 0, "info"},
        {QtWarningMsg, "void A::b()", 1, "qrc:/ui/dir/Main.qml:42:7: Unable to assign", Severity::Warning, "Main.qml",
         42, "Unable to assign"},
        {QtWarningMsg, "", 1, "QSslSocket::connectToHost: host not found", Severity::Warning, "QSslSocket::connectToHost",
         1, "host not found"},
        // Both: the file pattern shortens the message, then the qualified-name pattern applies to the rest.
        {QtWarningMsg, "", 1, "/a/b.cpp:9:1: QFile::open: No file name", Severity::Warning, "QFile::open", 9,
         "No file name"},
        {QtWarningMsg, "", 5, "no/path:x:1: y", Severity::Warning, "", 5, "no/path:x:1: y"},
        {QtWarningMsg, "", 5, "braces {stay} as written", Severity::Warning, "", 5, "braces {stay} as written"},
        // A message of several lines is taken whole by either pattern.
        {QtWarningMsg, "", 2, "/a/b.cpp:9:1: first\nsecond", Severity::Warning, "b.cpp", 9, "first\nsecond"},
        {QtWarningMsg, "", 2, "QFile::open: first\nsecond", Severity::Warning, "QFile::open", 2, "first\nsecond"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one below refers to this message alone.
        TestSupport::LogCapture capture;
        // The file name given here doesn't turn up in any expected event; file names come only
        // from the message text.
        const QMessageLogContext context("file.cpp", c.line, c.function, "default");
        QtMessageHandlerRelay::relay(c.type, context, c.message);
        const QList<LogEvent> events = capture.events();
        ASSERT_EQ(events.size(), 1) << c.message.toStdString();
        EXPECT_EQ(events[0].severity, c.severity) << c.message.toStdString();
        EXPECT_EQ(events[0].function, c.expectedFunction) << c.message.toStdString();
        EXPECT_EQ(events[0].line, c.expectedLine) << c.message.toStdString();
        EXPECT_EQ(events[0].message(), c.expectedMessage) << c.message.toStdString();
        EXPECT_TRUE(events[0].variables.isEmpty());
    }
}

TEST(QtMessageHandlerRelayTest, InstalledRelayFeedsTheLog)
{
    TestSupport::LogCapture capture;
    QtMessageHandlerRelay::install();
    qWarning("relayed %d", 5);
    // The handler applies to the whole process, so it is removed before any assertion can leave
    // the test early.
    QtMessageHandlerRelay::uninstall();
    qDebug("not relayed");
    // One event in total also proves that the qDebug after uninstall didn't reach the log.
    ASSERT_EQ(capture.events().size(), 1);
    EXPECT_EQ(capture.events()[0].severity, Severity::Warning);
    EXPECT_EQ(capture.events()[0].message(), "relayed 5");
}

} // namespace QtMessageHandlerRelayTestLocal
