/*
 * Checks what a LogEvent makes of its inputs: the function name cut from a signature, the time and
 * thread name taken at construction, and the texts message() and fullMessage() build from a
 * template and its variables. The events are built directly and no logger takes part. message()
 * puts values into the braces of the template, and fullMessage() appends the variables the
 * template leaves out.
 */
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogEvent.h"

#include <gtest/gtest.h>

#include <QThread>

namespace LogEventTestLocal {

namespace {

LogEvent event(const QString& message, const QMap<QString, QVariant>& variables = {})
{
    // The function goes in as a QString, which the constructor keeps as it is; a plain literal
    // would go through the cutting of signatures.
    return LogEvent(Severity::Info, message, QStringLiteral("f"), 1, variables);
}

} // namespace

TEST(LogEventTest, FunctionNameIsCutFromTheSignature)
{
    struct Case {
        const char* signature;
        const char* name;
    };
    // The rows fit one rule: take the text before the first "(" and keep what follows its last
    // blank. "QString LogDir::nextFile(" gives "LogDir::nextFile", and the lambda's signature
    // gives "main" because its first "(" comes directly after that word.
    const Case cases[] = {
        {"QString LogDir::nextFile(const QDir&, size_t)", "LogDir::nextFile"},
        {"T* StatisticsCollector::getStatisticByName(const QString&) [with T = StatisticsCollector::IntegerStatistic]",
         "StatisticsCollector::getStatisticByName"},
        {"main(int, char**)::<lambda(const QVector<ProjectDatabase::ProjectLoadState>&)>", "main"},
        {"  void f()  ", "f"},
        {"int some name", "name"},
        {"noparentheses", "noparentheses"},
        // "(" directly after a blank: the name would be empty, so the text stays whole.
        {"void (*)()", "void (*)()"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogEvent::functionName(c.signature), QString::fromLatin1(c.name)) << c.signature;

    LogEvent cut(Severity::Warning, QStringLiteral("m"), "QString LogDir::nextFile(const QDir&, size_t)", 7, {});
    EXPECT_EQ(cut.function, QStringLiteral("LogDir::nextFile"));
    LogEvent kept(Severity::Warning, QStringLiteral("m"), QStringLiteral("QString A::b(int)"), 7, {});
    EXPECT_EQ(kept.function, QStringLiteral("QString A::b(int)"));
}

TEST(LogEventTest, EventTakesUtcTimeAndThreadName)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    LogEvent e = event(QStringLiteral("x"));
    EXPECT_EQ(e.time.timeSpec(), Qt::UTC);
    EXPECT_GE(e.time, before);
    EXPECT_EQ(e.line, 1);
    EXPECT_EQ(e.severity, Severity::Info);

    QString name;
    // The event has to be built inside the worker, as the thread that constructs it supplies the
    // name. The object name is set before start(), and the result is read only after wait(), so
    // neither needs a lock.
    QThread* thread = QThread::create([&] { name = event(QStringLiteral("x")).thread; });
    thread->setObjectName(QStringLiteral("Worker One"));
    thread->start();
    thread->wait();
    delete thread;
    EXPECT_EQ(name, QStringLiteral("Worker One"));
}

TEST(LogEventTest, PlaceholdersAreFilled)
{
    struct Case {
        QString message;
        QMap<QString, QVariant> variables;
        QString expected;
    };
    // String values are printed in quotes and numbers bare. A name runs from "{" to the next "}",
    // so "{a{b}" asks for "a{b" and not for "b". Names are compared with their blanks, and one
    // without a value stays as written. A "%" inside a value gets a zero-width space after it,
    // while those of the template stay untouched.
    const QList<Case> cases = {
        {"Loaded {_projectDescriptors.size()} project descriptors in {timer.elapsed()} ms.",
         {{"_projectDescriptors.size()", 3}, {"timer.elapsed()", 12}},
         "Loaded 3 project descriptors in 12 ms."},
        {"Cannot rename {oldPath} to {newPath}: target already exists.",
         {{"oldPath", QStringLiteral("/a")}},
         "Cannot rename \"/a\" to {newPath}: target already exists."},
        {"empty {} name", {{"", 0}}, "empty 0 name"},
        {"empty {} name", {}, "empty {} name"},
        {"open { and never closed", {{" and never closed", 1}}, "open { and never closed"},
        {"{a{b} c", {{"a{b", 1}}, "1 c"},
        {"{a{b} c", {{"b", 1}}, "{a{b} c"},
        {"%1 {x} %2", {{"x", QStringLiteral("%1")}}, QString("%1 \"%") + QChar(0x200B) + "1\" %2"},
        {"no placeholders", {}, "no placeholders"},
        {"", {}, ""},
        {"{ spaced }", {{"spaced", 1}}, "{ spaced }"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(event(c.message, c.variables).message(), c.expected) << c.message.toStdString();
}

TEST(LogEventTest, FullMessageAddsUnmentionedValuesInNameOrder)
{
    // QMap iterates in key order, so "message" comes before "projectPath" although it is listed
    // second here.
    LogEvent e = event(QStringLiteral("Project loaded with error."),
                       {{"projLoadState.projectPath", QStringLiteral("/p")},
                        {"projLoadState.message", QStringLiteral("broken")}});
    EXPECT_EQ(e.fullMessage(), QStringLiteral("Project loaded with error.\n\tprojLoadState.message = \"broken\""
                                              "\n\tprojLoadState.projectPath = \"/p\""));

    LogEvent mentioned = event(QStringLiteral("v {a}"), {{"a", 1}, {"b", 2}});
    EXPECT_EQ(mentioned.fullMessage(), QStringLiteral("v 1\n\tb = 2"));

    LogEvent none = event(QStringLiteral("plain"));
    EXPECT_EQ(none.fullMessage(), none.message());
}

} // namespace LogEventTestLocal
