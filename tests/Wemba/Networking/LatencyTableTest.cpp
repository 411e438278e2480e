/*
 * Feeds a latency table by emitting request and response signals on a hub double, then checks what
 * the table answers. In the fixture a request is logged, the hand-held clock moves on, and the
 * matching response turns the pair into a row, so each duration is exact. The queries are then
 * compared with worked results: rows, filters, groups, aggregators and JSON, and the errors for
 * unknown names. The last test leaves the fixture and its clock aside and logs from several
 * threads while others read.
 */
#include "Support/FakeHub.h"
#include "Support/PostedEvents.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Latency/InvalidInput.h"
#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/RPC/Catalogue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <vector>

namespace LatencyTableTestLocal {

using namespace std::chrono_literals;
using RPC::Direction;
using RPC::Latency::Row;
using RPC::Latency::Table;
using TestSupport::thrownMessage;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// An id from the catalogue, which the table shows by name. The bytes of foreignProcedure below
// stand for an id it cannot name, shown as "unknown".
const QByteArray getAddress = RPC::Catalogue::NameService::GetAddressId.toByteArray();
const QByteArray foreignProcedure = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Compact text can be compared with a literal. QJsonObject keeps its keys sorted, so the expected
// strings are in alphabetical order whatever order the names were asked for. The overload for
// arrays serves results that are plain lists of rows.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString json(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// A table on a hub double whose signals the test emits, with a clock that
// moves only when the test says so and counts how often it was read.
class LatencyTableTest : public ::testing::Test {
protected:
    // One exchange that lasts the given time and ends as given.
    void exchange(std::chrono::nanoseconds duration, const QByteArray& procedure = {},
                  Direction direction = Direction::Outgoing, bool success = true, const PeerKey* peer = nullptr)
    {
        // The counter makes each key new, so no exchange can be mistaken for an earlier one.
        const QByteArray key = QByteArray(16, '\0') + QByteArray::number(++_exchanges);
        const PeerKey& who = peer ? *peer : _peer;
        // Tests for null, not for empty: the default argument becomes getAddress, while
        // QByteArray("") is passed on as it is, which lets a test log an empty procedure.
        emit _hub.logRequest(who, direction, key, procedure.isNull() ? getAddress : procedure);
        _now += duration;
        emit _hub.logResponse(who, direction, key, success);
    }

    // Exchanges of these durations in milliseconds.
    void exchanges(std::initializer_list<int> times)
    {
        for (int time : times)
            exchange(std::chrono::milliseconds(time));
    }

    FakeHub _hub;
    // Declared before _table, as are the hub and the counter: the table's clock reads them, so
    // they must be built before it and outlive it.
    TimePoint _now = TimePoint(100h);
    std::atomic<int> _clockReads{0};
    Table _table{_hub, nullptr, [this] {
                     ++_clockReads;
                     return _now;
                 }};
    const PeerKey _peer = PrivateKey::random().publicKey();
    int _exchanges = 0;
};

TEST_F(LatencyTableTest, rowsDescribeTheExchange)
{
    struct Case {
        std::chrono::nanoseconds duration;
        long long time;
    };
    // Times are rounded up to whole milliseconds: 1 ns gives 1, 1500 us gives 2, and 3000001 ns
    // gives 4, while exactly 3 ms stays 3 and nothing stays 0.
    for (const Case& c : {Case{0ns, 0}, Case{1ns, 1}, Case{1500us, 2}, Case{3ms, 3}, Case{3000001ns, 4}})
        exchange(c.duration);
    const auto rows = _table.rows();
    ASSERT_EQ(rows.size(), 5);
    const long long expected[] = {0, 1, 2, 3, 4};
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows.at(i).time, expected[i]) << "row " << i;

    // Refers into the local rows, taken before the exchanges below, so it still describes the
    // first exchange when its JSON is checked at the end.
    const Row& row = rows.first();
    EXPECT_EQ(row.peerKey, _peer.encodeBase64());
    // Base64 without padding: 32 bytes are 256 bits, and at 6 bits a character that takes 43
    // characters.
    EXPECT_EQ(row.peerKey.size(), 43);
    EXPECT_EQ(row.direction, "out");
    EXPECT_EQ(row.protocol, "NameService::GetAddress");
    EXPECT_EQ(row.status, "success");

    struct Described {
        Direction direction;
        QByteArray procedure;
        bool success;
        QString shownDirection;
        QString protocol;
        QString status;
    };
    // Covers what the first row does not: the direction cast from 7 is shown as "in", like
    // Incoming, and an empty procedure is "unknown", like a foreign one.
    const Described described[] = {
        {Direction::Incoming, getAddress, false, "in", "NameService::GetAddress", "failure"},
        {static_cast<Direction>(7), foreignProcedure, true, "in", "unknown", "success"},
        {Direction::Outgoing, QByteArray(""), false, "out", "unknown", "failure"},
    };
    for (const Described& d : described) {
        exchange(1ms, d.procedure, d.direction, d.success);
        const Row last = _table.rows().last();
        EXPECT_EQ(last.direction, d.shownDirection);
        EXPECT_EQ(last.protocol, d.protocol);
        EXPECT_EQ(last.status, d.status);
    }
    EXPECT_EQ(json(row.toJson()), QString("{\"direction\":\"out\",\"peerkey\":\"%1\",\"protocol\":"
                                          "\"NameService::GetAddress\",\"status\":\"success\",\"time\":0}")
                                      .arg(_peer.encodeBase64()));
}

TEST_F(LatencyTableTest, onlyTheMatchingResponseEndsAnExchange)
{
    const PeerKey other = PrivateKey::random().publicKey();
    const QByteArray key = QByteArray(16, '\0') + "1";
    emit _hub.logRequest(_peer, Direction::Outgoing, key, getAddress);
    _now += 5ms;
    // Logging the same request again keeps its first time.
    emit _hub.logRequest(_peer, Direction::Outgoing, key, foreignProcedure);
    _now += 5ms;
    // Three near misses, each wrong in one part only: the direction, the key, then the peer. None
    // may end the exchange, so all three must be part of the match.
    emit _hub.logResponse(_peer, Direction::Incoming, key, true);
    emit _hub.logResponse(_peer, Direction::Outgoing, key + "x", true);
    emit _hub.logResponse(other, Direction::Outgoing, key, true);
    EXPECT_TRUE(_table.rows().isEmpty());

    emit _hub.logResponse(_peer, Direction::Outgoing, key, false);
    ASSERT_EQ(_table.rows().size(), 1);
    // 5 ms before the repeated request and 5 ms after it. A result of 5 would mean that the repeat
    // had restarted the exchange; the protocol likewise stays that of the first request.
    EXPECT_EQ(_table.rows().first().time, 10);
    EXPECT_EQ(_table.rows().first().protocol, "NameService::GetAddress");
    // The exchange has ended: a second response makes no row.
    emit _hub.logResponse(_peer, Direction::Outgoing, key, true);
    EXPECT_EQ(_table.rows().size(), 1);
}

TEST_F(LatencyTableTest, rowsLiveOneHourFromTheirRequest)
{
    const TimePoint start = _now;
    // This moves the clock by 1 ms, so the second request is logged at start + 1 ms.
    exchange(1ms);
    exchange(0ms);
    struct Case {
        std::chrono::nanoseconds age;
        int rows;
    };
    // Ages since the first request; the second came 1 ms later.
    for (const Case& c : {Case{3600s, 2}, Case{3600s + 1ns, 1}, Case{3600s + 1ms, 1}, Case{3601s, 0}}) {
        // The hour is inclusive and counts from the request. At 3600 s both rows remain; 1 ns
        // later the first is gone, though its response came 1 ms after its request; at 3600 s + 1
        // ms the second is exactly one hour old and stays. The ages ascend, so the clock never
        // runs backwards.
        _now = start + c.age;
        EXPECT_EQ(_table.rows().size(), c.rows) << c.age.count() << " ns";
    }
    // Expired rows stay gone when a later exchange is logged.
    exchange(2ms);
    EXPECT_EQ(_table.rows().size(), 1);
}

TEST_F(LatencyTableTest, aggregators)
{
    struct Case {
        std::initializer_list<int> times;
        QString aggregator;
        std::optional<long long> result;
    };
    // Fractions are dropped: the median of 1, 2, 3, 10 is (2 + 3) / 2 = 2.5, given as 2, and the
    // average of 1 and 2 is 1.5, given as 1. The unsorted input 10, 3, 1, 2, 7 has the median 3,
    // so the values must be ordered first. Without rows only count has a number, 0; the others
    // have no value.
    const Case cases[] = {
        {{1, 2, 3, 10}, "median", 2},   {{1, 2, 3}, "median", 2},   {{10, 3, 1, 2, 7}, "median", 3},
        {{5}, "median", 5},             {{4, 7}, "median", 5},      {{1, 2}, "average", 1},
        {{1, 2, 3, 10}, "average", 4},  {{1, 2, 3, 10}, "sum", 16}, {{3, 1, 10, 2}, "max", 10},
        {{3, 1, 10, 2}, "min", 1},      {{3, 1, 10, 2}, "count", 4}, {{}, "count", 0},
        {{}, "sum", std::nullopt},      {{}, "average", std::nullopt}, {{}, "median", std::nullopt},
        {{}, "max", std::nullopt},      {{}, "min", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new hub and table for each case, so that rows of earlier cases do not enter the
        // result. The clock and the key counter simply run on from the fixture.
        FakeHub hub;
        Table table(hub, nullptr, [this] { return _now; });
        const QByteArray key(16, '\0');
        for (int time : c.times) {
            const QByteArray exchangeKey = key + QByteArray::number(++_exchanges);
            emit hub.logRequest(_peer, Direction::Outgoing, exchangeKey, getAddress);
            _now += std::chrono::milliseconds(time);
            emit hub.logResponse(_peer, Direction::Outgoing, exchangeKey, true);
        }
        EXPECT_EQ(table.toNumber(c.aggregator), c.result) << c.aggregator.toStdString() << " of " << c.times.size();
    }
}

TEST_F(LatencyTableTest, filtersGroupsAndTheirJson)
{
    const QByteArray ping = RPC::Catalogue::NameService::GetAddressId.toByteArray();
    // The numbers below rest on these four rows: 4 ms failed out, 2 ms succeeded out, 6 ms failed
    // in, 8 ms failed out.
    exchange(4ms, ping, Direction::Outgoing, false);
    exchange(2ms, foreignProcedure, Direction::Outgoing, true);
    exchange(6ms, ping, Direction::Incoming, false);
    exchange(8ms, foreignProcedure, Direction::Outgoing, false);

    const auto failedOut = _table.filter({{"status", "failure"}, {"direction", "out"}});
    QList<long long> times;
    for (const Row& row : failedOut.rows())
        times.append(row.time);
    // Both conditions must hold: 2 is left out as a success and 6 as incoming. The rest keep the
    // order in which they were logged.
    EXPECT_EQ(times, (QList<long long>{4, 8}));
    // A list of numbers repeats a name asked for twice; the JSON object below has one entry for
    // it.
    EXPECT_EQ(failedOut.toNumbers({"count", "max", "count"}),
              (QList<std::optional<long long>>{2, 8, 2}));
    EXPECT_EQ(json(failedOut.toJson({"max", "min", "max"})), "{\"max\":8,\"min\":4}");
    EXPECT_EQ(json(_table.filter({{"status", "nothing"}}).toJson({"count", "median"})),
              "{\"count\":0,\"median\":null}");
    // Without an argument toJson lists the rows as an array. With a list of aggregators, even an
    // empty one, it gives an object.
    EXPECT_EQ(json(_table.filter({{"status", "nothing"}}).toJson()), "[]");
    EXPECT_EQ(json(_table.filter({}).toJson({})), "{}");
    EXPECT_EQ(_table.filter({}).toJson().size(), 4);
    EXPECT_EQ(_table.toNumbers({"count", "sum"}), (QList<std::optional<long long>>{4, 20}));

    const auto all = _table.filter({});
    const auto byProtocol = all.groupBy("protocol");
    const auto groups = byProtocol.groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at("NameService::GetAddress").size(), 2);
    EXPECT_EQ(groups.at("unknown").size(), 2);
    // Both averages are 5, from 4 and 6 and from 2 and 8; the maxima below tell the two groups
    // apart.
    EXPECT_EQ(json(byProtocol.toJson({"count", "average"})),
              "{\"NameService::GetAddress\":{\"average\":5,\"count\":2},\"unknown\":{\"average\":5,\"count\":2}}");
    const auto maxima = byProtocol.toNumbers("max");
    EXPECT_EQ(maxima.value("NameService::GetAddress"), 6);
    EXPECT_EQ(maxima.value("unknown"), 8);
    const QJsonObject rowsByStatus = failedOut.groupBy("status").toJson();
    ASSERT_EQ(rowsByStatus.keys(), QStringList{"failure"});
    EXPECT_EQ(rowsByStatus.value("failure").toArray().at(1).toObject().value("time").toInt(), 8);

    const auto none = _table.filter({{"peerkey", "nobody"}});
    // Groups come from the rows, so without rows there is no group at all, not even one with a
    // count of 0.
    EXPECT_EQ(json(none.groupBy("protocol").toJson()), "{}");
    EXPECT_EQ(json(none.groupBy("protocol").toJson({"count"})), "{}");
}

TEST_F(LatencyTableTest, unknownNamesAreRefusedBeforeAnythingIsComputed)
{
    exchanges({1, 2});
    // Built before the clock reads are noted, so that any read made here is not held against the
    // queries below.
    const auto all = _table.filter({});
    const auto before = _clockReads.load();
    struct Case {
        std::function<void()> query;
        QString message;
    };
    // "time" is a field of a row but no column to filter or group by. Valid names around the bad
    // one, as in count, x, max, must not let part of the work start.
    const Case cases[] = {
        {[&] { _table.filter({{"status", "success"}, {"time", "1"}}); }, "Invalid latency column: time"},
        {[&] { all.groupBy("time").groups(); }, "Invalid latency column: time"},
        {[&] { all.groupBy("time").toJson({"count"}); }, "Invalid latency column: time"},
        {[&] { _table.toNumber("x"); }, "Invalid latency aggregator: x"},
        {[&] { _table.toNumbers({"count", "x", "max"}); }, "Invalid latency aggregator: x"},
        {[&] { all.toJson({"max", "x"}); }, "Invalid latency aggregator: x"},
        {[&] { all.groupBy("protocol").toJson({"max", "x"}); }, "Invalid latency aggregator: x"},
        {[&] { all.groupBy("protocol").toNumbers("x"); }, "Invalid latency aggregator: x"},
    };
    for (const Case& c : cases) {
        try {
            c.query();
            ADD_FAILURE() << "nothing thrown for " << c.message.toStdString();
        } catch (const RPC::Latency::InvalidInput& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // The counter stands in for the work: a query that had looked at rows by the clock before
    // checking its names would have raised it.
    EXPECT_EQ(_clockReads.load(), before) << "no rows were read";
    EXPECT_EQ(_table.rows().size(), 2);
}

TEST_F(LatencyTableTest, oddNamesGiveOnlyTheTwoErrors)
{
    exchanges({1});
    // Names must match exactly: case, surrounding spaces and a trailing zero character all count.
    // Even "peerKey" is refused, the column being "peerkey".
    const QString odd[] = {QString(),
                           QString(""),
                           "Status",
                           "STATUS",
                           " status",
                           "status ",
                           QString("status") + QChar(0),
                           QString(QChar(0)),
                           QString(100000, 'a'),
                           QString::fromUtf8("st\xc3\xa4tus"),
                           "Count",
                           "MEDIAN",
                           "avg",
                           "peerKey"};
    for (const QString& name : odd) {
        // The message must carry the whole name unchanged, including zero characters and all
        // 100000 letters of the long one.
        EXPECT_EQ(thrownMessage([&] { _table.filter({{name, "x"}}); }), "Invalid latency column: " + name);
        EXPECT_EQ(thrownMessage([&] { _table.filter({}).groupBy(name).toJson(); }), "Invalid latency column: " + name);
        EXPECT_EQ(thrownMessage([&] { _table.toNumbers({"count", name}); }), "Invalid latency aggregator: " + name);
    }
    // Odd values are only values: they match nothing.
    for (const QString& value : odd)
        EXPECT_EQ(_table.filter({{"status", value}}).toNumber("count"), 0);
}

// Exchanges are logged from other threads through the hub's signals, queued
// to the table's thread, while more threads read the table.
TEST(LatencyTable, writtenOnItsThreadAndReadFromOthers)
{
    constexpr int writers = 3;
    constexpr int exchangesEach = 200;
    // Two signals for each of 3 * 200 exchanges make 1200 events, plus 16 to spare.
    reservePostedEvents(2 * writers * exchangesEach + 16);
    FakeHub hub;
    Table table(hub);
    const PeerKey peer = PrivateKey::random().publicKey();
    std::atomic<bool> stop{false};
    std::vector<QThread*> threads;
    for (int w = 0; w < writers; ++w) {
        // The writer's number is captured by value because the loop changes it. The hub and the
        // peer are captured by reference, which holds because the threads are joined before this
        // function returns.
        threads.push_back(QThread::create([&hub, &peer, w] {
            for (int i = 0; i < exchangesEach; ++i) {
                // The first 16 bytes carry the writer's number, so two writers at the same i never
                // share a key.
                const QByteArray key = QByteArray(16, char(w)) + QByteArray::number(i);
                emit hub.logRequest(peer, i % 2 ? Direction::Incoming : Direction::Outgoing, key, getAddress);
                emit hub.logResponse(peer, i % 2 ? Direction::Incoming : Direction::Outgoing, key, i % 3 == 0);
            }
        }));
    }
    for (int r = 0; r < 2; ++r) {
        threads.push_back(QThread::create([&table, &stop] {
            while (!stop) {
                const auto all = table.filter({{"direction", "in"}});
                // The results are dropped, since how many rows exist at this moment depends on
                // timing. Only the final counts are checked.
                all.toNumbers({"count", "median", "max"});
                all.groupBy("status").toJson({"average"});
                table.rows();
            }
        }));
    }
    for (QThread* thread : threads)
        thread->start();
    // Queued signals are delivered only while this thread runs its events, so without this loop no
    // row would appear. The bound on the rounds ends the test with a failed count if rows go
    // missing, instead of letting it hang.
    for (int i = 0; i < 100000 && table.rows().size() < writers * exchangesEach; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Must come before the waits: the readers loop until they see it.
    stop = true;
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    EXPECT_EQ(table.toNumber("count"), writers * exchangesEach);
    // Odd i are incoming, 100 of each writer's 200, so 300 of the 600.
    EXPECT_EQ(table.filter({{"direction", "in"}}).toNumber("count"), writers * exchangesEach / 2);
}

} // namespace

} // namespace LatencyTableTestLocal
