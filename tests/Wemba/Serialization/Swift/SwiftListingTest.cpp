/*
 * Drives a SwiftStore through listing, counting, clearing and destruction, partly against a local
 * Swift server and partly against a scripted HTTP responder. The fixture creates a store directory
 * through its factory, loads it and waits for the ready future; the tests then call the store and
 * compare its results with the requests that arrived. Store calls mostly return futures, so the
 * tests spin until one finishes. Scripted answers wait in fixture members that the responder's
 * handler consumes in order, so they must be queued before the call that uses them and in the
 * order of its requests.
 */
#include "Wemba/Serialization/SwiftStore.h"

#include "Support/HttpResponder.h"
#include "Support/LogCapture.h"
#include "Support/SwiftServer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Swift/Reply.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"
#include "Wemba/Serialization/SwiftFactory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace SwiftListingTestLocal {

namespace {

using SwiftTestSupport::failureOf;
using SwiftTestSupport::framesOf;
using SwiftTestSupport::spinUntil;
using SwiftTestSupport::spinUntilTrue;
using Answer = TestSupport::HttpResponder::Answer;
using Request = TestSupport::HttpResponder::Request;

// A failure is recorded but does not end the test, so a future without a result yields a default T
// here instead of a call to result() that has nothing to return. The long wait leaves room for the
// tests with thousands of objects.
template <typename T>
T swiftListingResult(QFuture<T> future)
{
    EXPECT_TRUE(spinUntil(future, 120000));
    EXPECT_EQ(failureOf(future), "");
    return future.resultCount() > 0 ? future.result() : T();
}

void swiftListingResult(QFuture<void> future)
{
    EXPECT_TRUE(spinUntil(future, 120000));
    EXPECT_EQ(failureOf(future), "");
}

// Catches what the call itself throws, not what a future carries. A null string means that nothing
// was thrown, so a missing exception shows up as a mismatch with the expected message.
QString swiftListingThrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

class SwiftListingTest : public ::testing::Test {
protected:
    // Without a server the pointer stays null and _skipReason holds the text that the skip macro
    // prints.
    void SetUp() override { _server = TestSupport::SwiftServer::instance(_skipReason); }

    QString path(const QString& name = QStringLiteral("store")) const { return QDir(_temp.path()).filePath(name); }

    // Dereferences _server, so the skip macro has to come first in a test. The load gives a future
    // and the store together; the store is handed on only after the future has finished, which is
    // when its first measurement of the container is done.
    KeyValueFactory::StorePointer serverStore(const QString& name = QStringLiteral("store"))
    {
        const QJsonObject config{{"type", "Swift"}, {"AuthURL", _server->authUrl}, {"username", _server->user},
                                 {"password", _server->key}, {"tennant", ""}};
        _factory.create(path(name), config);
        KeyValueFactory::LoadResult loaded = _factory.load(path(name), nullptr);
        EXPECT_TRUE(spinUntil(std::get<0>(loaded)));
        EXPECT_EQ(failureOf(std::get<0>(loaded)), "");
        return std::move(std::get<1>(loaded));
    }

    // A store on the responder: tokens, the container PUT and HEAD are
    // answered; listings and objects go to _answers (or the fallback).
    KeyValueFactory::StorePointer responderStore()
    {
        // The order of the checks matters: token requests and the PUT of the container return
        // before the hook and the queues are reached, so they use up no queued answer and
        // _onRequest never sees them.
        _responder.setHandler([this](const Request& request) {
            if (request.method == "GET" && request.target.endsWith("/v1.0"))
                return Answer{200, "OK", {{"X-Auth-Token", "AUTH_tk"}, {"X-Storage-Url", _responder.url("/v1/AUTH_test").toLatin1()}}, {}, false};
            // Slashes tell a container from an object: /v1/AUTH_test/name has three,
            // /v1/AUTH_test/name/01ab has four.
            if (request.method == "PUT" && request.target.count('/') == 3)
                return Answer{201, "Created", {}, {}, false};
            // Runs before an answer is picked, so the hook can still put one at the head of
            // _answers for the very request it is looking at.
            if (_onRequest)
                _onRequest(request);
            if (request.method == "HEAD" && request.target.count('/') == 3 && _containerAnswers.isEmpty())
                return Answer{204, "No Content", {{"X-Container-Bytes-Used", "0"}}, {}, false};
            if (request.method == "HEAD" && request.target.count('/') == 3)
                return _containerAnswers.takeFirst();
            return _answers.isEmpty() ? _fallback : _answers.takeFirst();
        });
        QJsonObject config{{"type", "Swift"}, {"AuthURL", _responder.url("/auth/v1.0")}, {"username", "u"},
                           {"password", "p"}, {"tennant", ""}};
        _factory.create(path("responder"), config);
        KeyValueFactory::LoadResult loaded = _factory.load(path("responder"), nullptr);
        spinUntil(std::get<0>(loaded));
        // Drops the requests of creation and loading, so that a test counts only what its own
        // calls send.
        _responder.clearRequests();
        return std::move(std::get<1>(loaded));
    }

    // Leaves out the token requests, whose number depends on renewals and not on the operation
    // under test.
    QList<Request> storeRequests() const
    {
        QList<Request> found;
        for (const Request& request : _responder.requests()) {
            if (!request.target.endsWith("/v1.0"))
                found.append(request);
        }
        return found;
    }

    const TestSupport::SwiftServer* _server = nullptr;
    QString _skipReason;
    QTemporaryDir _temp;
    TestSupport::HttpResponder _responder;
    // Answers for listings and object requests, taken from the front; when the list is empty,
    // _fallback is given as often as asked.
    QList<Answer> _answers;
    // Answers for HEAD on the container. While this is empty the container reports zero bytes
    // used, which is what a load needs to succeed.
    QList<Answer> _containerAnswers;
    Answer _fallback{200, "OK", {}, {}, false};
    std::function<void(const Request&)> _onRequest;
    SwiftTestSupport::RecordingManager _manager;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Declared last because it is built from _manager and _policy, and so that it is destroyed
    // before them.
    SwiftFactory _factory{_manager, _policy, nullptr};
};

// A macro and not a function, since GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define SWIFT_LISTING_NEEDS_SERVER()                                                                               \
    if (!_server)                                                                                                  \
    GTEST_SKIP() << _skipReason.toStdString()

// The cast is unchecked and relies on the factory having made a SwiftStore. The reference is valid
// only as long as the pointer still owns the store.
SwiftStore& swiftListingStore(KeyValueFactory::StorePointer& store)
{
    return *static_cast<SwiftStore*>(store.get());
}

} // namespace

// An empty start or end key leaves its parameter out of the query, while the limit is sent even
// when it is 0.
TEST_F(SwiftListingTest, TheQueryNamesMarkerEndMarkerAndLimitInThatOrder)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    Promise<List<QByteArray>> page;
    store.internalNextKeys(QByteArray::fromHex("01ab"), QByteArray::fromHex("ff"), 7, page);
    swiftListingResult(page.future());
    Promise<List<QByteArray>> open;
    store.internalNextKeys(QByteArray(), QByteArray(), 0, open);
    swiftListingResult(open.future());
    // The fallback's 200 with an empty body reads as no keys. This call sends the third request,
    // with limit=1, since one key is enough to tell that a container is not empty.
    EXPECT_TRUE(store.isEmpty());
    const QList<Request> requests = storeRequests();
    ASSERT_EQ(requests.size(), 3);
    const QByteArray container = "/v1/AUTH_test/" + store.container().toLatin1();
    EXPECT_EQ(requests[0].target, container + "?marker=01ab&end_marker=ff&limit=7");
    EXPECT_EQ(requests[1].target, container + "?limit=0");
    EXPECT_EQ(requests[2].target, container + "?limit=1");
    for (const Request& request : requests)
        EXPECT_EQ(request.method, "GET");
}

TEST_F(SwiftListingTest, ListingsSkipBlankAndForeignNames)
{
    // Of these lines zz is not hex, abc has an odd number of digits and the third reject holds a
    // NUL byte, which is why its length is given explicitly. Blanks and the carriage return around
    // ff00 are trimmed, and upper case CAFE is accepted.
    EXPECT_EQ(Swift::Reply::parseListing("\n\n01ab\n\nzz\nabc\n  ff00 \r\n" + QByteArray("a\0b", 3) + "\nCAFE\n"),
              (List<QByteArray>{QByteArray::fromHex("01ab"), QByteArray::fromHex("ff00"), QByteArray::fromHex("cafe")}));
    EXPECT_TRUE(Swift::Reply::parseListing("").isEmpty());
    EXPECT_EQ(Swift::Reply::parseCount("12a"), std::nullopt);
    EXPECT_EQ(Swift::Reply::parseCount("-1"), std::nullopt);
    EXPECT_EQ(Swift::Reply::parseCount("99999999999999999999999"), std::nullopt);
    // The largest 64-bit value is still a count; a longer number is rejected rather than wrapped
    // or cut.
    EXPECT_EQ(Swift::Reply::parseCount("18446744073709551615"), 18446744073709551615ull);

    // A clear of a listing with blank lines never deletes the container's
    // own URL.
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    // One listing with a single key, the answer to its DELETE, and a second listing without keys,
    // which ends the clear. That makes the three requests expected below.
    _answers = {{200, "OK", {}, "\n\nabcdef\n\n", false}, {204, "No Content"}, {204, "No Content"}};
    Promise<void> cleared;
    store.clear(cleared);
    swiftListingResult(cleared.future());
    const QList<Request> requests = storeRequests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/v1/AUTH_test/" + store.container().toLatin1() + "/abcdef");
}

TEST_F(SwiftListingTest, FailedListingsAndCountsSayWhy)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    _answers = {{404, "Not Found"}};
    QFuture<List<QByteArray>> listed = store.nextKeys(QByteArray(), 10);
    ASSERT_TRUE(spinUntil(listed));
    // Frame 0 is the general failure and frame 1 the detail. value() gives an empty string for a
    // missing frame, so a short list fails the comparison instead of reading out of range.
    EXPECT_EQ(framesOf(listed).value(0), "SwiftStore parseReply() failed");
    EXPECT_TRUE(framesOf(listed).value(1).startsWith("NextKeys Failed: 404 : Not Found(")) << framesOf(listed).value(1).toStdString();

    // Counting: 2xx reads the header; a container that is gone (404) is no
    // empty one, it fails naming the container and the status; anything
    // else fails with the status.
    const QString gone = "Swift container " + store.container() + " does not exist: 404 : Not Found(";
    // A count header that is missing or unreadable, such as 12a, gives 0 without a failure; only
    // the status decides whether the call fails.
    const struct {
        Answer answer;
        qint64 count;
        QString failure;
    } cases[] = {
        {{204, "No Content", {{"X-Container-Object-Count", "42"}}, {}, false}, 42, ""},
        {{200, "OK", {{"X-Container-Object-Count", "12a"}}, {}, false}, 0, ""},
        {{204, "No Content", {}, {}, false}, 0, ""},
        {{404, "Not Found"}, 0, gone},
        {{401, "Unauthorized"}, 0, "HEAD Failed: 401 : Unauthorized("},
        {{503, "Service Unavailable"}, 0, "HEAD Failed: 503 : Service Unavailable("},
    };
    for (const auto& c : cases) {
        // Two requests, a 401 answered twice each: once more after the
        // renewal.
        _containerAnswers = {c.answer, c.answer, c.answer, c.answer};
        QFuture<long long> counted = store.keyCount();
        QFuture<unsigned long> used = store.rawStorageUsed();
        ASSERT_TRUE(spinUntil(counted));
        ASSERT_TRUE(spinUntil(used));
        if (c.failure.isEmpty()) {
            EXPECT_EQ(failureOf(counted), "");
            EXPECT_EQ(counted.result(), c.count);
        } else {
            EXPECT_EQ(framesOf(counted).value(0), "SwiftStore parseReply() failed");
            EXPECT_TRUE(framesOf(counted).value(1).startsWith(c.failure)) << framesOf(counted).value(1).toStdString();
            EXPECT_TRUE(framesOf(used).value(1).startsWith(c.failure)) << framesOf(used).value(1).toStdString();
        }
    }
}

TEST_F(SwiftListingTest, AStoreWhoseContainerIsGoneFailsItsLoadNamingTheContainerAndTheStatus)
{
    SWIFT_LISTING_NEEDS_SERVER();
    {
        // The inner scope closes this store before its container is removed. It was not marked for
        // destruction, so the directory stays behind for the second load.
        KeyValueFactory::StorePointer made = serverStore();
        ASSERT_TRUE(made);
    }
    const QString container = SwiftStore::loadFromJson(path()).second;
    const QByteArray token = _server->tempAuthToken(_server->user, _server->key);
    // Deleted past the store, so its directory still names a container that the server no longer
    // has.
    ASSERT_EQ(_server->request("DELETE", "/" + container, token), 204);

    TestSupport::LogCapture capture;
    KeyValueFactory::LoadResult loaded = _factory.load(path(), nullptr);
    ASSERT_TRUE(spinUntil(std::get<0>(loaded)));
    // Never read as an empty container: the load fails, and its frames and
    // the log name the container and the status.
    const QStringList frames = framesOf(std::get<0>(loaded));
    ASSERT_GE(frames.size(), 3) << frames.join(" | ").toStdString();
    EXPECT_TRUE(frames[0].startsWith("Failed to get rawStorageUsed")) << frames[0].toStdString();
    EXPECT_TRUE(frames.join(" | ").contains("Swift container " + container + " does not exist: 404 : "))
        << frames.join(" | ").toStdString();
    EXPECT_TRUE(capture.contains(Severity::Warning, "Swift container " + container + " does not exist: 404 : "))
        << capture.messages().join("\n").toStdString();
    // A failed measurement must not register any bytes with the policy.
    EXPECT_EQ(_policy->usedSpace(), 0u);
}

TEST_F(SwiftListingTest, TheEmptyCheckWaitsAtMostItsTime)
{
    SwiftFactory::Waits waits;
    waits.emptyCheck = std::chrono::milliseconds(300);
    // Set on the factory before it makes the store, so that the store is made with the short wait.
    _factory.setWaits(waits);
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    // The request gets no reply, so the 300 ms run out and isEmpty() throws its own message. The
    // 500 further down arrives in time, and then the reply's failure is thrown instead.
    _answers = {TestSupport::HttpResponder::silent()};
    EXPECT_EQ(swiftListingThrown([&] { store.isEmpty(); }), "Could not perform empty check");
    _answers = {{500, "Oops"}};
    EXPECT_EQ(swiftListingThrown([&] { store.isEmpty(); }), "SwiftStore parseReply() failed");
}

TEST_F(SwiftListingTest, TheKeyCacheIsRebuiltOnce)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    const QString cacheFile = QDir(path("responder")).filePath("KeyCache");
    // An empty listing: one request is enough to build the cache, and with no keys found no cache
    // file is written.
    _answers = {{204, "No Content"}};
    store.regenerateKeyCache(cacheFile);
    EXPECT_EQ(storeRequests().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(cacheFile));
    EXPECT_EQ(swiftListingThrown([&] { store.regenerateKeyCache(cacheFile); }), "SwiftStore: KeyCache already set");
}

TEST_F(SwiftListingTest, AClearThatRemovesNothingStops)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    // Each listing names the same key again, as if nothing had been removed; a clear that went on
    // regardless would never end.
    _fallback = {200, "OK", {}, "abcdef\n", false};
    _onRequest = [this](const Request& request) {
        // Prepended during the DELETE, so the 500 answers that DELETE itself and not the next
        // listing.
        if (request.method == "DELETE")
            _answers.prepend({500, "Oops"});
    };
    Promise<void> cleared;
    store.clear(cleared);
    ASSERT_TRUE(spinUntil(cleared.future()));
    EXPECT_EQ(failureOf(cleared.future()), "Could not remove all keys");
    // One listing and one DELETE, with no second listing after the removal failed.
    EXPECT_EQ(storeRequests().size(), 2);
}

TEST_F(SwiftListingTest, TwentyFiveHundredObjectsAreCountedAndCleared)
{
    SWIFT_LISTING_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftListingStore(pointer);
    uint64_t bytes = 0;
    List<QByteArray> keys;
    // In batches: a request waiting behind thousands of others would meet
    // the manager's time-out before it is sent.
    for (int batch = 0; batch < 25; ++batch) {
        QList<QFuture<void>> puts;
        for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
            // Distinct keys of seven or eight digits whose text order differs from their number
            // order: i = 1 gives 1007919 and i = 1137 gives 10003903, which sorts first.
            const QByteArray key = QByteArray::number(i * 7919 + 1000000);
            // Sizes run from 0 to 96 bytes, so empty objects are among those counted.
            const QByteArray value(i % 97, char('a' + i % 26));
            keys.append(key);
            bytes += uint64_t(value.size());
            puts.append(store.put(key, value, true));
        }
        for (const QFuture<void>& put : puts)
            swiftListingResult(put);
    }
    // The server's container totals may lag behind the finished puts, so both are asked for again
    // until they agree.
    EXPECT_TRUE(spinUntilTrue(
        [&] {
            return swiftListingResult(store.keyCount()) == 2500 && swiftListingResult(store.rawStorageUsed()) == bytes;
        },
        60000));
    // Hex keeps the byte order of the keys, so sorting the raw keys gives the order in which the
    // server lists their names.
    std::sort(keys.begin(), keys.end());
    // The start key is never returned.
    const List<QByteArray> after = swiftListingResult(store.nextKeys(keys[10], 5));
    EXPECT_EQ(after, keys.mid(11, 5));
    EXPECT_EQ(swiftListingResult(store.keys()), keys);

    // Forgets the calls made so far, so that the numbers below belong to the clear alone.
    _manager.clearCalls();
    Promise<void> cleared;
    store.clear(cleared);
    swiftListingResult(cleared.future());
    // Three listings bring the 2500 keys and a fourth, empty one ends the clear.
    EXPECT_EQ(_manager.calls("GET").size(), 4);
    EXPECT_EQ(_manager.calls("DELETE").size(), 2500);
    EXPECT_EQ(_policy->usedSpace(), 0u);
    EXPECT_TRUE(store.isEmpty());
}

TEST_F(SwiftListingTest, AMarkedStoreTakesItsContainerAndDirectoryWithIt)
{
    SWIFT_LISTING_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftListingStore(pointer);
    for (int i = 0; i < 30; ++i)
        swiftListingResult(store.put("object-" + QByteArray::number(i), "value", true));
    // A key cache file in the directory goes with it.
    store.regenerateKeyCache(QDir(path()).filePath("KeyCache"));
    ASSERT_TRUE(QFileInfo::exists(QDir(path()).filePath("KeyCache")));
    // Copied now, because the reference to the store is dead once the pointer is released and
    // deleted.
    const QString container = store.container();
    QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
    // Runs the destructor right here. The destruction takes place inside it, so the future must be
    // finished when delete returns.
    delete pointer.release();
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(_policy->usedSpace(), 0u);
    const QByteArray token = _server->tempAuthToken(_server->user, _server->key);
    // Asked of the server directly, since the store that could have answered is gone.
    EXPECT_EQ(_server->request("HEAD", "/" + container, token), 404);
}

TEST_F(SwiftListingTest, AContainerGoneFirstLeavesTheMarkedDirectory)
{
    SWIFT_LISTING_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftListingStore(pointer);
    const QByteArray token = _server->tempAuthToken(_server->user, _server->key);
    ASSERT_EQ(_server->request("DELETE", "/" + store.container(), token), 204);
    QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
    delete pointer.release();
    ASSERT_TRUE(destroyed.isFinished());
    // The failure arrives as an entry in the result and not as an exception of the future; an
    // empty result, as in the test above, means success.
    ASSERT_EQ(destroyed.result().size(), 1);
    const QList<EventLog::Frame> frames = destroyed.result().first().frames();
    ASSERT_GE(frames.size(), 2);
    EXPECT_EQ(frames[0].description(), "Could not destroy all resources");
    EXPECT_TRUE(frames[1].description().startsWith("Could not renew token: SwiftStore parseReply() failed"))
        << frames[1].description().toStdString();
    // Both files stay: store.json still names the container, and the destroy file marks the
    // directory as one whose destruction was begun, which makes the factory refuse to load it. The
    // refusal is thrown by load() itself, not delivered through its future.
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("store.json")));
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("destroy")));
    EXPECT_EQ(swiftListingThrown([&] { _factory.load(path(), nullptr); }),
              "Could not load SwiftStore: Destroy marker file present");
}

TEST_F(SwiftListingTest, WritesArrivingDuringDestructionAreRefused)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftListingStore(pointer);
    QFuture<void> late;
    bool asked = false;
    // The first GET that reaches the hook is the listing sent by the destructor, so the put
    // arrives in the middle of the destruction. The flag keeps it to a single put.
    _onRequest = [&](const Request& request) {
        if (request.method == "GET" && !asked) {
            asked = true;
            late = store.put("late-key", "value", true);
        }
    };
    // An empty listing and the removal of the container. The refused put must not send a request,
    // or it would take one of these answers.
    _answers = {{204, "No Content"}, {204, "No Content"}};
    QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
    delete pointer.release();
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    // Without this check a hook that never ran would leave late an empty future, and the lines
    // below would say nothing about a refused write.
    ASSERT_TRUE(asked);
    ASSERT_TRUE(late.isFinished());
    EXPECT_EQ(failureOf(late), "SwiftStore is being destroyed");
    EXPECT_FALSE(QFileInfo::exists(path("responder")));
}

} // namespace SwiftListingTestLocal
