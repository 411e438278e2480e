/*
 * Tests the event log from single frames up to the stored collection. An event carries a list of
 * frames, a timestamp, a severity and an optional category; the log sets the last two when the
 * event is added, keeps events ordered by time and writes a time range as JSON. The remaining
 * tests cover reading that JSON back, the ordering of events and locations, and the exact error
 * for each kind of malformed input.
 */
#include "Wemba/Logging/EventLog/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>

namespace EventLogTestLocal {

using namespace EventLog;

namespace {

// The 100 milliseconds matter: they let the tests tell keys with whole seconds from timestamps
// with milliseconds, and leave room for a second event within the same second.
const QDateTime t0(QDate(2024, 3, 4), QTime(10, 20, 30, 100), Qt::UTC);

// Builds an event with one frame at a fixed location, so two calls with equal arguments give equal
// events. Severity and category are left unset.
Event makeEvent(const QDateTime& time, const QString& description = "d",
                const std::map<QString, QString>& parameters = {})
{
    Event event;
    event.insertFrame(Frame(description, parameters, SourceCodeLocation("a.cpp", "f", 3)));
    event.setTimestamp(time);
    return event;
}

// Counts the calls of the hook that the log runs for an added event. The counter is atomic, so the
// count stays right whichever thread runs the hook.
class CountingLog : public Log {
public:
    std::atomic<int> calls{0};

protected:
    void onAddEvent(QDateTime, Event) override { ++calls; }
};

} // namespace

TEST(EventLogTest, SeverityNames)
{
    EXPECT_EQ(Enum::names<EventLog::Severity>(),
              QStringList({"Undefined", "Trace", "Notice", "Warning", "Error", "Bug", "Critical"}));
    // A value outside the enum gets the name of the first entry instead of failing.
    EXPECT_EQ(Enum::toString(static_cast<EventLog::Severity>(42)), "Undefined");
}

TEST(EventLogTest, EqualEventIsStoredOnceWhileTheHookRunsTwice)
{
    CountingLog log;
    const Event event = makeEvent(t0);
    log.addWarning(event);
    log.addWarning(event);
    // The hook runs for the repeated event too, although the log does not store it a second time.
    // A subclass therefore must not take a call to mean that the log has grown.
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.events().size(), 1u);

    // Same time, one parameter differs: both stored, in the order added.
    log.addWarning(makeEvent(t0, "d", {{"p", "1"}}));
    log.addWarning(makeEvent(t0, "d", {{"p", "2"}}));
    const auto events = log.events();
    // One event from before plus the two new ones; sharing a timestamp alone does not make events
    // duplicates.
    ASSERT_EQ(events.size(), 3u);
    auto it = events.begin();
    EXPECT_TRUE(it->second.frames().first().parameters().empty());
    ++it;
    EXPECT_EQ(it->second.frames().first().parameters().at("p"), "1");
    ++it;
    EXPECT_EQ(it->second.frames().first().parameters().at("p"), "2");
}

TEST(EventLogTest, AddSetsSeverityAndCategory)
{
    Log log;
    // Given a severity and a category that differ from the expected ones, to show that adding
    // overwrites both.
    Event event = makeEvent(t0);
    event.setSeverity(EventLog::Severity::Critical);
    event.setCategory(Category("Other"));
    log.addWarning(event);
    const Event stored = log.events().begin()->second;
    EXPECT_EQ(stored.severity(), EventLog::Severity::Warning);
    ASSERT_TRUE(stored.category());
    EXPECT_EQ(stored.category()->toString(), "Default Category");

    log.addError(makeEvent(t0.addSecs(1)), log.newCategory("Net"));
    // The event is one second later than the first, so it is the last in time order. It is copied
    // within this one expression, which stays valid even if events() returns a temporary.
    const Event second = std::prev(log.events().end())->second;
    EXPECT_EQ(second.severity(), EventLog::Severity::Error);
    EXPECT_EQ(second.category()->toString(), "Net");
}

TEST(EventLogTest, ToJsonBoundsAreExclusiveAndKeysHaveSeconds)
{
    Log log;
    log.addNotice(makeEvent(t0, "first"));
    log.addNotice(makeEvent(t0.addMSecs(300), "second")); // same second
    log.addNotice(makeEvent(t0.addSecs(5), "third"));

    // An empty optional leaves that end of the range open.
    const QJsonObject all = log.toJson(std::nullopt, std::nullopt);
    // Three events give two entries: "first" and "second" fall into the same second and share a
    // key, and the later one replaces the earlier. The value still holds the full time, .400.
    ASSERT_EQ(all.size(), 2);
    const QJsonObject sameSecond = all.value("2024-03-04T10:20:30Z").toObject();
    EXPECT_EQ(sameSecond.value("frames").toArray().at(0).toObject().value("description").toString(), "second");
    EXPECT_EQ(sameSecond.value("timestamp").toString(), "2024-03-04T10:20:30.400Z");

    const QJsonObject after = log.toJson(t0, std::nullopt);
    // Still two keys, because "second" at .400 fills the entry for 10:20:30 once "first" is
    // excluded.
    EXPECT_EQ(after.size(), 2); // the event at exactly from is left out
    const QJsonObject before = log.toJson(std::nullopt, t0.addSecs(5));
    // Only the shared key for 10:20:30 remains.
    EXPECT_EQ(before.size(), 1); // the event at exactly to is left out
    EXPECT_FALSE(before.contains("2024-03-04T10:20:35Z"));
    EXPECT_TRUE(log.toJson(t0.addSecs(5), std::nullopt).isEmpty());
}

TEST(EventLogTest, EventJsonRoundTrip)
{
    Event event = makeEvent(t0, "outer", {{"a", "1"}, {"b", "2"}});
    // insertFrame() puts the new frame in front, so the frame from makeEvent() moves to index 1,
    // where its location is read below.
    event.insertFrame(Frame("newest", {}, SourceCodeLocation::unknown()));
    event.setSeverity(EventLog::Severity::Bug);
    const QJsonObject json = event.toJson();
    // An unset category is left out of the JSON altogether, and the reader accepts its absence.
    EXPECT_FALSE(json.contains("category"));
    EXPECT_EQ(json.value("severity").toString(), "Bug");
    EXPECT_EQ(json.value("timestamp").toString(), "2024-03-04T10:20:30.100Z");
    const QJsonObject location = json.value("frames").toArray().at(1).toObject().value("location").toObject();
    EXPECT_EQ(location.value("sourcePath").toString(), "a.cpp");
    EXPECT_EQ(location.value("function").toString(), "f");
    EXPECT_EQ(location.value("lineNumber").toInt(), 3);
    EXPECT_EQ(Event(json), event);

    event.setCategory(Category("Default Category"));
    EXPECT_EQ(event.toJson().value("category").toString(), "Default Category");
    EXPECT_EQ(Event(event.toJson()), event);

    const Frame empty("e", {}, SourceCodeLocation::unknown());
    // Empty parameters are still written as an object, because the reader refuses a frame without
    // that member.
    EXPECT_TRUE(empty.toJson().value("parameters").isObject());
    EXPECT_EQ(empty.location().toString(), "< unknown sourcecode location >");
    // The unknown location also has to survive the round trip and compare equal afterwards.
    EXPECT_EQ(Frame::fromJson(empty.toJson()), empty);
}

TEST(EventLogTest, Ordering)
{
    const Event a = makeEvent(t0, "a");
    const Event b = makeEvent(t0, "b");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    Event withCategory = a;
    withCategory.setCategory(Category("c"));
    // With everything else equal, an event without a category sorts before one that has a
    // category.
    EXPECT_TRUE(a < withCategory);
    EXPECT_TRUE(makeEvent(t0) < makeEvent(t0.addMSecs(1)));
    Event longer = a;
    // The added frame equals the existing one, so the two lists differ in length alone and the
    // shorter one sorts first.
    longer.insertFrame(Frame("a", {}, SourceCodeLocation("a.cpp", "f", 3)));
    EXPECT_TRUE(a < longer);

    // Path is compared first, then function, then line. In the first two checks the later fields
    // point the other way, so a wrong order of comparison would fail.
    EXPECT_TRUE(SourceCodeLocation("a", "z", 9) < SourceCodeLocation("b", "a", 1));
    EXPECT_TRUE(SourceCodeLocation("a", "a", 9) < SourceCodeLocation("a", "b", 1));
    EXPECT_TRUE(SourceCodeLocation("a", "a", 1) < SourceCodeLocation("a", "a", 2));
}

TEST(EventLogTest, MalformedJsonGivesTheReadersError)
{
    const QString goodLocation = R"({"sourcePath":"p","function":"f","lineNumber":1})";
    const QString goodFrame = R"({"description":"d","parameters":{},"location":)" + goodLocation + "}";
    // Surrounds a frame with an otherwise valid event, so an error can come from the frame alone.
    auto withFrame = [](const QString& frame) {
        return R"({"frames":[)" + frame + R"(],"timestamp":"2024-01-01T00:00:00.000Z","severity":"Bug"})";
    };
    // A JSON text and the message of the first error that reading it must give.
    struct Case {
        QString json;
        QString error;
    };
    // Each row gets one step further than the last: frames, timestamp, severity, category; within
    // a frame description, parameters, location; within a location path, function, line. Reading
    // stops at the first error, so the order of the checks is fixed here as well. The timestamp
    // "x" passes because its type is checked but not its format, and empty strings are accepted
    // for path and function.
    const QList<Case> cases = {
        {"{}", "Json Event does not contain frames"},
        {R"({"frames":"x"})", "Json Event frames are not an array"},
        {R"({"frames":{}})", "Json Event frames are not an array"},
        {R"({"frames":[1]})", "Json Event frame is not an object"},
        {R"({"frames":[]})", "Json Event does not contain timestamp"},
        {R"({"frames":[],"timestamp":5})", "Json Event does not have a string timestamp"},
        {R"({"frames":[],"timestamp":"x"})", "Json Event does not contain severity"},
        {R"({"frames":[],"timestamp":"x","severity":3})", "Json Event does not have a string severity"},
        {R"({"frames":[],"timestamp":"x","severity":"Bug","category":[]})", "Json Event category is not a string"},
        {withFrame("{}"), "Json Frame does not contain description"},
        {withFrame(R"({"description":1})"), "Json Frame description is not a string"},
        {withFrame(R"({"description":"d"})"), "Json Frame does not contain parameters"},
        {withFrame(R"({"description":"d","parameters":[]})"), "Json Frame parameters is not an object"},
        {withFrame(R"({"description":"d","parameters":{"a":1}})"), "Json Frame parameter value is not a string"},
        {withFrame(R"({"description":"d","parameters":{}})"), "Json Frame does not contain location"},
        {withFrame(R"({"description":"d","parameters":{},"location":"p"})"), "Json Frame location is not an object"},
        {withFrame(R"({"description":"d","parameters":{},"location":{}})"),
         "SourceCodeLocation does not contain a source path"},
        {withFrame(R"({"description":"d","parameters":{},"location":{"sourcePath":null}})"),
         "SourceCodeLocation source path is not a string"},
        {withFrame(R"({"description":"d","parameters":{},"location":{"sourcePath":""}})"),
         "SourceCodeLocation does not contain a function"},
        {withFrame(R"({"description":"d","parameters":{},"location":{"sourcePath":"","function":2}})"),
         "SourceCodeLocation function is not a string"},
        {withFrame(R"({"description":"d","parameters":{},"location":{"sourcePath":"","function":""}})"),
         "SourceCodeLocation does not contain a line number"},
        {withFrame(R"({"description":"d","parameters":{},"location":{"sourcePath":"","function":"","lineNumber":"1"}})"),
         "SourceCodeLocation line number is not an integer"},
        // Order: the description is checked before the location, frames before the timestamp.
        {withFrame(R"({"location":5})"), "Json Frame does not contain description"},
        {R"({"frames":[{}],"timestamp":1})", "Json Frame does not contain description"},
    };
    for (const Case& c : cases) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(c.json.toUtf8(), &parseError);
        // Makes sure the text is valid JSON, so that the error below comes from the event reader
        // and not from a failed parse.
        ASSERT_EQ(parseError.error, QJsonParseError::NoError) << c.json.toStdString();
        try {
            Event event(document.object());
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.json.toStdString();
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), c.error) << c.json.toStdString();
            EXPECT_TRUE(e.event().frames().first().parameters().empty());
        }
    }
    // The good frame itself reads.
    EXPECT_NO_THROW(Event(QJsonDocument::fromJson(withFrame(goodFrame).toUtf8()).object()));
}

TEST(EventLogTest, TruncatedAndNonObjectJsonNeverCrash)
{
    Event event = makeEvent(t0, "x", {{"k", "v"}});
    event.setCategory(Category("c"));
    const QByteArray full = QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
    int readable = 0;
    // The upper bound is inclusive: the last pass reads the complete text and the first one an
    // empty one.
    for (int length = 0; length <= full.size(); ++length) {
        const QJsonDocument document = QJsonDocument::fromJson(full.left(length));
        try {
            Event read(document.object()); // a truncated text parses to an empty object
            EXPECT_EQ(read, event);
            ++readable;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Json Event does not contain frames");
        }
    }
    // Only the full length can be read, since every shorter piece lacks the closing brace of the
    // outer object.
    EXPECT_EQ(readable, 1);

    // An unknown severity name is refused too.
    QJsonObject unknown = event.toJson();
    unknown.insert("severity", "Loud");
    // The braces are needed: Event(unknown) as a statement would declare a new variable called
    // unknown and read nothing.
    EXPECT_THROW(Event{unknown}, RuntimeException);
    // A timestamp that does not parse gives an invalid time without failure.
    QJsonObject badTime = event.toJson();
    badTime.insert("timestamp", "yesterday");
    EXPECT_FALSE(Event(badTime).timestamp().isValid());
    // Odd line numbers read as some line, without failure.
    for (double line : {-1.0, 1.5, 1e300}) {
        QJsonObject location = SourceCodeLocation("p", "f", 1).toJson();
        location.insert("lineNumber", line);
        // Braces here for the same reason as with Event above.
        EXPECT_NO_THROW(SourceCodeLocation{location});
    }
}

} // namespace EventLogTestLocal
