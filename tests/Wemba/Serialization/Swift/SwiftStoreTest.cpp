/*
 * Exercises single-object calls of a SwiftStore: put, get, has and remove, together with token
 * renewal, the storage limits, the key cache and the threads involved. Round trips and concurrency
 * run against a local Swift server, exact requests and rare statuses against a scripted responder.
 * A test takes a loaded store from the fixture, queues answers if it uses the responder, then
 * waits on futures while the event loop keeps turning. The fixture's token counter, storage
 * address and answer members are read when a request arrives, so changing them between calls
 * changes what the store meets next.
 */
#include "Wemba/Serialization/SwiftStore.h"

#include "Support/HttpResponder.h"
#include "Support/SwiftServer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyCache.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"
#include "Wemba/Serialization/SwiftFactory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace SwiftStoreTestLocal {

namespace {

using SwiftTestSupport::failureOf;
using SwiftTestSupport::framesOf;
using SwiftTestSupport::spinUntil;
using SwiftTestSupport::spinUntilTrue;
using Answer = TestSupport::HttpResponder::Answer;
using Request = TestSupport::HttpResponder::Request;

template <typename T>
T swiftStoreResult(QFuture<T> future)
{
    EXPECT_TRUE(spinUntil(future));
    EXPECT_EQ(failureOf(future), "");
    return future.resultCount() > 0 ? future.result() : T();
}

void swiftStoreResult(QFuture<void> future)
{
    EXPECT_TRUE(spinUntil(future));
    EXPECT_EQ(failureOf(future), "");
}

// A repeatable pattern in which a shifted or swapped block shows up. Multiples of 7 alone would
// repeat after 256 bytes; the i >> 8 term moves each block on by one: with seed 'v' (118), byte 0
// is 118 and byte 256 is 119. The buffer starts uninitialized, and the loop fills all of it.
QByteArray swiftStoreBytes(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + (i >> 8));
    return bytes;
}

class SwiftStoreTest : public ::testing::Test {
protected:
    void SetUp() override { _server = TestSupport::SwiftServer::instance(_skipReason); }

    QString path(const QString& name = QStringLiteral("store")) const { return QDir(_temp.path()).filePath(name); }

    // Reads through _server, so it may only be called once a test has passed the skip macro.
    QJsonObject serverConfig() const
    {
        return QJsonObject{{"type", "Swift"}, {"AuthURL", _server->authUrl}, {"username", _server->user},
                           {"password", _server->key}, {"tennant", ""}};
    }

    // A store on the local Swift server, loaded and ready.
    KeyValueFactory::StorePointer serverStore(const QString& name = QStringLiteral("store"))
    {
        _factory.create(path(name), serverConfig());
        KeyValueFactory::LoadResult loaded = _factory.load(path(name), nullptr);
        EXPECT_TRUE(spinUntil(std::get<0>(loaded)));
        EXPECT_EQ(failureOf(std::get<0>(loaded)), "");
        return std::move(std::get<1>(loaded));
    }

    // A store on the responder: the token is answered, the container's
    // bytes are usedBytes, and every other request goes to objectAnswer.
    KeyValueFactory::StorePointer responderStore(const QString& storageLimit = QStringLiteral("0"),
                                                 const QByteArray& storage = QByteArray())
    {
        _storageUrl = _responder.url("/v1/AUTH_test").toLatin1();
        _responder.setHandler([this](const Request& request) {
            if (request.method == "GET" && request.target.endsWith("/v1.0")) {
                // Numbering the tokens lets a test see which one a request carried and whether a
                // renewal took place.
                ++_tokenRequests;
                return Answer{200, "OK", {{"X-Auth-Token", "AUTH_tk" + QByteArray::number(_tokenRequests)},
                                          {"X-Storage-Url", _storageUrl}}, {}, false};
            }
            // Three slashes in the target mean the container itself; an object's target has a
            // fourth.
            if (request.method == "PUT" && request.target.count('/') == 3)
                return Answer{201, "Created", {}, {}, false};
            if (request.method == "HEAD" && request.target.count('/') == 3)
                return _containerAnswer;
            // An empty queue gives the 500 fallback, so a request the test did not plan for
            // normally turns into a visible failure.
            return _objectAnswers.isEmpty() ? _objectFallback : _objectAnswers.takeFirst();
        });
        QJsonObject config{{"type", "Swift"}, {"AuthURL", _responder.url("/auth/v1.0")}, {"username", "u"},
                           {"password", "p"}, {"tennant", ""}, {"storageLimit", storageLimit}};
        {
            // Made through a factory of its own: the store's factory asks
            // for its first token when the store is loaded.
            SwiftFactory creator(_manager, _policy, nullptr);
            // Takes the first token, AUTH_tk1, and puts the container while _storageUrl still
            // points at the responder.
            creator.create(path("responder"), config);
        }
        // Only now, after the container was made: the token asked for by the load below is the
        // first to carry this address.
        if (!storage.isEmpty())
            _storageUrl = storage;
        KeyValueFactory::LoadResult loaded = _factory.load(path("responder"), nullptr);
        // Kept instead of checked, because some tests expect the measurement during loading to
        // fail.
        _ready = std::get<0>(loaded);
        spinUntil(_ready);
        // Clears the recorded requests but not _tokenRequests, so tests compare that counter with
        // a value taken beforehand.
        _responder.clearRequests();
        return std::move(std::get<1>(loaded));
    }

    QList<Request> objectRequests() const
    {
        QList<Request> found;
        for (const Request& request : _responder.requests()) {
            if (!request.target.endsWith("/v1.0"))
                found.append(request);
        }
        return found;
    }

    QString container(const QString& name) const
    {
        QFile file(QDir(path(name)).filePath("store.json"));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object().value("container").toString();
    }

    const TestSupport::SwiftServer* _server = nullptr;
    QString _skipReason;
    QTemporaryDir _temp;
    TestSupport::HttpResponder _responder;
    // Answers HEAD on the container. The 12345 bytes are what a successful load registers with the
    // policy.
    Answer _containerAnswer{204, "No Content", {{"X-Container-Bytes-Used", "12345"}}, {}, false};
    QList<Answer> _objectAnswers;
    Answer _objectFallback{500, "Internal Server Error", {}, {}, false};
    int _tokenRequests = 0;
    QByteArray _storageUrl;
    QFuture<void> _ready;
    SwiftTestSupport::RecordingManager _manager;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Comes after the manager and the policy it is built from, and is therefore destroyed before
    // them.
    SwiftFactory _factory{_manager, _policy, nullptr};
};

// Has to be expanded in the test body, because GTEST_SKIP leaves only the function it is written
// in.
#define SWIFT_STORE_NEEDS_SERVER()                                                                                 \
    if (!_server)                                                                                                  \
    GTEST_SKIP() << _skipReason.toStdString()

// For errors raised directly by a call; failures carried by a future go through failureOf() or
// framesOf(). A call that does not throw gives a null string.
QString swiftStoreThrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// An unchecked downcast that does not pass on ownership: the reference must not be used after the
// pointer has let go of the store.
SwiftStore& swiftStoreOf(KeyValueFactory::StorePointer& store)
{
    return *static_cast<SwiftStore*>(store.get());
}

} // namespace

TEST_F(SwiftStoreTest, KeysAndValuesMakeTheRoundTrip)
{
    SWIFT_STORE_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftStoreOf(pointer);
    const struct {
        int keySize;
        // Covers an empty value, a single byte and a value of 5 MiB. The key size is also the
        // key's seed, so the five keys start with different bytes.
        int valueSize;
    } cases[] = {{1, 0}, {2, 1}, {3, 1000}, {32, 65536}, {64, 5 << 20}};
    for (const auto& c : cases) {
        const QByteArray key = swiftStoreBytes(c.keySize, char(c.keySize));
        const QByteArray value = swiftStoreBytes(c.valueSize, 'v');
        EXPECT_FALSE(swiftStoreResult(store.has(key))) << c.keySize;
        // A missing key reads as an empty value and not as a failure, so only has() tells it from
        // a stored empty value.
        EXPECT_EQ(swiftStoreResult(store.get(key)), QByteArray());
        swiftStoreResult(store.put(key, value, true));
        EXPECT_TRUE(swiftStoreResult(store.has(key)));
        EXPECT_EQ(swiftStoreResult(store.get(key)), value) << c.keySize;
        Promise<bool> removed;
        store.remove(key, removed);
        EXPECT_TRUE(swiftStoreResult(removed.future()));
        EXPECT_FALSE(swiftStoreResult(store.has(key)));
        Promise<bool> again;
        store.remove(key, again);
        // Removing a key that is already gone succeeds with the result false.
        EXPECT_FALSE(swiftStoreResult(again.future()));
    }
    // The usage measured at construction and grown by every put.
    EXPECT_EQ(_policy->usedSpace(), uint64_t(0 + 1 + 1000 + 65536 + (5 << 20)));
    // The puts have been waited for, and commit() has to come back already finished.
    EXPECT_TRUE(store.commit().isFinished());
}

TEST_F(SwiftStoreTest, ObjectsAreNamedByTheKeysHexAndPutsCarryTheirLength)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftStoreOf(pointer);
    const Swift::Token token("t", "http://h/v1/AUTH_x");
    // The address is the token's storage URL, the container and the key in hex. It follows the
    // token passed in, not the one the store holds, hence the invented host.
    EXPECT_EQ(store.objectRequest(token, QByteArray::fromHex("01ab")).url().toString(),
              "http://h/v1/AUTH_x/" + store.container() + "/01ab");
    _objectAnswers = {{201, "Created"}, {201, "Created"}};
    swiftStoreResult(store.put(QByteArray::fromHex("01ab"), "12345", true));
    swiftStoreResult(store.put(QByteArray::fromHex("ff00ee"), QByteArray(), true));
    const QList<Request> puts = objectRequests();
    ASSERT_EQ(puts.size(), 2);
    EXPECT_EQ(puts[0].target, "/v1/AUTH_test/" + store.container().toLatin1() + "/01ab");
    EXPECT_EQ(puts[0].headers.value("content-length"), "5");
    EXPECT_EQ(puts[0].body, "12345");
    // Token 1 went to the factory that created the store; the one that loaded it asked for token 2
    // and uses it for the puts.
    EXPECT_EQ(puts[0].headers.value("x-auth-token"), "AUTH_tk2");
    EXPECT_EQ(puts[1].target, "/v1/AUTH_test/" + store.container().toLatin1() + "/ff00ee");
    // An empty value still states its length.
    EXPECT_EQ(puts[1].headers.value("content-length"), "0");
}

TEST_F(SwiftStoreTest, AForgottenTokenIsRenewedOnceAndTheRequestSentAgain)
{
    SWIFT_STORE_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftStoreOf(pointer);
    swiftStoreResult(store.put("key-one", "value", true));
    const QString authLine = QStringLiteral("GET /auth/v1.0 ");
    ASSERT_TRUE(_server->flushTokens());
    // Renewals are counted by the lines the server logs for its auth address, since they happen
    // inside the store and show in no result.
    const int before = _server->logCount(authLine);
    EXPECT_EQ(swiftStoreResult(store.get("key-one")), "value");
    ASSERT_TRUE(_server->waitForLogCount(authLine, before + 1));
    // The predicate is never true, so this just lets 300 ms pass with the event loop running; a
    // needless second renewal would reach the log in that time.
    spinUntilTrue([] { return false; }, 300);
    EXPECT_EQ(_server->logCount(authLine), before + 1);
}

TEST_F(SwiftStoreTest, ASecondRefusalIsTheAnswer)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftStoreOf(pointer);
    const int tokensBefore = _tokenRequests;
    // The different reasons show which refusal is reported: it has to be the second.
    _objectAnswers = {{401, "Unauthorized"}, {401, "Still Unauthorized"}};
    QFuture<QByteArray> got = store.get("key");
    ASSERT_TRUE(spinUntil(got));
    EXPECT_EQ(framesOf(got).value(0), "SwiftStore parseReply() failed");
    EXPECT_TRUE(framesOf(got).value(1).startsWith("GET failed: 401 : Still Unauthorized(")) << framesOf(got).value(1).toStdString();
    // One renewal and no more, although the resent request was refused as well; retrying on each
    // 401 could go on for ever.
    EXPECT_EQ(_tokenRequests, tokensBefore + 1);
    const QList<Request> gets = objectRequests();
    ASSERT_EQ(gets.size(), 2);
    EXPECT_NE(gets[0].headers.value("x-auth-token"), gets[1].headers.value("x-auth-token"));

    // The same two refusals for a remove, which answers false where get() fails.
    _objectAnswers = {{401, "Unauthorized"}, {401, "Unauthorized"}};
    Promise<bool> removed;
    store.remove("key", removed);
    EXPECT_FALSE(swiftStoreResult(removed.future()));
}

TEST_F(SwiftStoreTest, UnexpectedStatusesNameTheOperation)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftStoreOf(pointer);
    // Longer than the part that is kept. The expected frame has 100 letters followed at once by
    // the bracket, so it matches only if the reason was cut there.
    const QByteArray longReason(150, 'r');
    const struct {
        const char* operation;
        Answer answer;
        QString frame;
    } cases[] = {
        {"has", {204, "No Content"}, "HEAD Failed: 204 : No Content"},
        {"put", {404, "Not Found"}, "PUT target container does not exist: 404 : Not Found("},
        {"put", {408, "Request Timeout"}, "PUT timed out: 408 : Request Timeout("},
        {"put", {422, "Unprocessable Entity"}, "PUT failed (Md5 failure): 422 : Unprocessable Entity("},
        {"put", {500, "Internal Server Error"}, "PUT failed: 500 : Internal Server Error("},
        {"get", {503, longReason}, "GET failed: 503 : " + QString(100, 'r') + "("},
    };
    for (const auto& c : cases) {
        // One answer for each case: if a put that got a 404, 408 or 422 were sent again, it would
        // meet the 500 fallback and report another frame.
        _objectAnswers = {c.answer};
        QStringList frames;
        QString message;
        // The futures have different types, so each operation gets its own branch, and just the
        // frames are carried on to the common checks.
        if (QByteArray(c.operation) == "has") {
            QFuture<bool> future = store.has("key");
            spinUntil(future);
            frames = framesOf(future);
        } else if (QByteArray(c.operation) == "put") {
            QFuture<void> future = store.put("key", "value", true);
            spinUntil(future);
            frames = framesOf(future);
        } else {
            QFuture<QByteArray> future = store.get("key");
            spinUntil(future);
            frames = framesOf(future);
        }
        ASSERT_GE(frames.size(), 2) << c.operation;
        EXPECT_EQ(frames[0], "SwiftStore parseReply() failed");
        EXPECT_TRUE(frames[1].startsWith(c.frame)) << frames[1].toStdString();
        EXPECT_FALSE(frames[1].startsWith(c.frame + "r")) << "the reason is cut to 100 characters";
    }
    // A failure's first frame names the container.
    _objectAnswers = {{204, "No Content"}};
    QFuture<bool> future = store.has("key");
    spinUntil(future);
    try {
        // Rethrows the failure stored in the future; FAIL() is reached only if there was none.
        future.waitForFinished();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.event().frames().first().parameters().at("containerId"), store.container());
    }
    // Failed puts add nothing to the usage.
    EXPECT_EQ(_policy->usedSpace(), 12345u);
}

TEST_F(SwiftStoreTest, ARefusedConnectionIsStatusZeroWithTheErrorText)
{
    // Nothing is expected to listen at this storage address. Tokens still come from the responder,
    // so it is the storage requests alone that are refused.
    KeyValueFactory::StorePointer pointer = responderStore("0", "http://127.0.0.1:1/v1/AUTH_test");
    SwiftStore& store = swiftStoreOf(pointer);
    // The measurement at construction met the same refusal.
    EXPECT_TRUE(failureOf(_ready).startsWith("Failed to get rawStorageUsed")) << failureOf(_ready).toStdString();
    QFuture<QByteArray> got = store.get("key");
    ASSERT_TRUE(spinUntil(got));
    const QString frame = framesOf(got).value(1);
    // Without an HTTP reply the status is 0 and the reason is empty, so the bracket with the error
    // text follows the colon directly.
    EXPECT_TRUE(frame.startsWith("GET failed: 0 : (")) << frame.toStdString();
    EXPECT_TRUE(frame.endsWith(")"));
    Promise<bool> removed;
    store.remove("key", removed);
    // As with a refused token, remove() turns the failure into false.
    EXPECT_FALSE(swiftStoreResult(removed.future()));
}

TEST_F(SwiftStoreTest, ConstructionRegistersTheMeasuredBytes)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    EXPECT_EQ(failureOf(_ready), "");
    EXPECT_EQ(_policy->usedSpace(), 12345u);

    _containerAnswer = {500, "Oops"};
    // A policy of its own, because the 12345 bytes already registered with the fixture's policy
    // would hide whether the failed load added anything.
    std::shared_ptr<StoragePolicy> policy = std::make_shared<StoragePolicy>(0);
    SwiftFactory other(_manager, policy, nullptr);
    // Loads the same directory a second time; the container's new answer makes this measurement
    // fail while the first store is unaffected.
    KeyValueFactory::LoadResult loaded = other.load(path("responder"), nullptr);
    ASSERT_TRUE(spinUntil(std::get<0>(loaded)));
    EXPECT_TRUE(failureOf(std::get<0>(loaded)).startsWith("Failed to get rawStorageUsed"));
    EXPECT_EQ(policy->usedSpace(), 0u);
}

TEST_F(SwiftStoreTest, TheMeasurementRunsOnTheFactorysThread)
{
    KeyValueFactory::StorePointer first = responderStore();
    const int before = _manager.calls();
    KeyValueFactory::LoadResult loaded;
    // Loads from a foreign thread. This thread is blocked in join() meanwhile, so load() has to
    // return without waiting for anything that needs this thread's event loop.
    std::thread loader([&] { loaded = _factory.load(path("responder"), nullptr); });
    loader.join();
    ASSERT_TRUE(spinUntil(std::get<0>(loaded)));
    EXPECT_EQ(failureOf(std::get<0>(loaded)), "");
    // The store belongs to the thread of the factory, not to the one that called load().
    EXPECT_EQ(std::get<1>(loaded)->runningOn(), QThread::currentThread());
    const QList<QThread*> threads = _manager.threads();
    // Makes sure there was at least one new call; otherwise the loop below would pass without
    // checking anything.
    ASSERT_GT(threads.size(), before);
    for (int i = before; i < threads.size(); ++i)
        EXPECT_EQ(threads[i], QThread::currentThread());
}

TEST_F(SwiftStoreTest, ThePolicyAndTheLimitStopPutsBeforeTheyAreSent)
{
    // Usage at the limit: every put checks it.
    _containerAnswer = {204, "No Content", {{"X-Container-Bytes-Used", "20000"}}, {}, false};
    KeyValueFactory::StorePointer pointer = responderStore("20000");
    SwiftStore& store = swiftStoreOf(pointer);
    store.setKeyCache(std::make_unique<KeyCache>());
    // Leaves room for 10 bytes above the 20000 in use, so the put of 11 would end at 20011 and is
    // refused.
    _policy->setLimit(20000 + 10);
    QFuture<void> refused = store.put("key-long", QByteArray(11, 'x'), true);
    ASSERT_TRUE(spinUntil(refused));
    EXPECT_EQ(failureOf(refused), "May not write");
    EXPECT_TRUE(objectRequests().isEmpty());
    // Shows that the refused put did not enter its key in the cache: an unknown key is answered
    // from there, whereas a request would get the 500 fallback and fail.
    EXPECT_FALSE(swiftStoreResult(store.has("key-long")));

    // A limit of 0 switches the policy's own check off, which leaves the store's storageLimit to
    // stop the next put.
    _policy->setLimit(0);
    // Sets the recorded usage to 0 although the container still reports 20000. The message and the
    // usage below show 20000 again, so the put measured the container instead of trusting the
    // recorded figure.
    _policy->updateUsage(swiftStoreOf(pointer).uuid(), 0);
    QFuture<void> full = store.put("key-long", "x", true);
    ASSERT_TRUE(spinUntil(full));
    EXPECT_EQ(failureOf(full), "Storage limit has reached. Used space: 20000");
    EXPECT_EQ(_policy->usedSpace(), 20000u);
    // Measuring may send a HEAD; a PUT must not go out.
    for (const Request& request : objectRequests())
        EXPECT_NE(request.method, "PUT");
}

TEST_F(SwiftStoreTest, TheKeyCacheSparesOnlyCertainMisses)
{
    KeyValueFactory::StorePointer pointer = responderStore();
    SwiftStore& store = swiftStoreOf(pointer);
    auto cache = std::make_unique<KeyCache>();
    cache->addKey("present-key");
    store.setKeyCache(std::move(cache));
    EXPECT_EQ(swiftStoreThrown([&] { store.setKeyCache(std::make_unique<KeyCache>()); }),
              "SwiftStore: Can not set KeyCache twice");
    // The cache can rule this key out, so has() is false without a request.
    EXPECT_FALSE(swiftStoreResult(store.has("absent-key")));
    EXPECT_TRUE(objectRequests().isEmpty());
    // From here on objects are reported missing, so both keys below give false, and the number of
    // requests tells who was asked.
    _objectFallback = {404, "Not Found"};
    EXPECT_FALSE(swiftStoreResult(store.has("present-key")));
    // The two-byte key was not added to the cache either, yet it goes to the server: the cache
    // does not count as certain for it. A key that is in the cache is checked there too.
    EXPECT_FALSE(swiftStoreResult(store.has("ab")));
    EXPECT_EQ(objectRequests().size(), 2);
    for (const Request& request : objectRequests())
        EXPECT_EQ(request.method, "HEAD");
}

TEST_F(SwiftStoreTest, MarkingCopyingAndAnUnmarkedDestruction)
{
    SWIFT_STORE_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftStoreOf(pointer);
    swiftStoreResult(store.put("kept-key", "kept", true));
    // Marking twice hands out the same future, so a second caller waits for the same destruction.
    EXPECT_EQ(store.markForDestruction(), store.markForDestruction());

    QFuture<void> copied;
    // copy() is called from another thread, and its refusal arrives through the future and not as
    // an exception in the caller.
    std::thread caller([&] { copied = store.copy("kept-key", &store); });
    caller.join();
    ASSERT_TRUE(spinUntil(copied));
    EXPECT_EQ(failureOf(copied), "AsyncThreadStore::copy() is not implemented");

    KeyValueFactory::StorePointer unmarkedPointer = serverStore("unmarked");
    swiftStoreResult(swiftStoreOf(unmarkedPointer).put("kept-key", "kept", true));
    const QString unmarkedContainer = swiftStoreOf(unmarkedPointer).container();
    // Destroyed without a mark, a store only closes: the directory, the container and its objects
    // remain.
    delete unmarkedPointer.release();
    EXPECT_TRUE(QFileInfo::exists(QDir(path("unmarked")).filePath("store.json")));
    const QByteArray token = _server->tempAuthToken(_server->user, _server->key);
    QByteArray body;
    // The object is fetched past the store, by the hex of its key, so the check does not depend on
    // the code under test.
    EXPECT_EQ(_server->request("GET", "/" + unmarkedContainer + "/" + QByteArray("kept-key").toHex(), token, &body),
              200);
    EXPECT_EQ(body, "kept");
}

TEST_F(SwiftStoreTest, EightCallersThroughARefusalStorm)
{
    SWIFT_STORE_NEEDS_SERVER();
    KeyValueFactory::StorePointer pointer = serverStore();
    SwiftStore& store = swiftStoreOf(pointer);
    // A token forgotten again between its renewal and the resend fails
    // that one call with the second refusal; nothing else may fail. The
    // tokens are flushed once per twelve rounds the callers finish (eight
    // flushes in all), so that how often that window is hit does not depend
    // on how fast the machine spins this thread against the callers; the
    // bound is a quarter of the 96 rounds: a store that did not renew at all
    // would fail every round after the first flush.
    std::atomic<int> failures{0};
    std::atomic<int> refusals{0};
    std::atomic<int> done{0};
    std::atomic<int> rounds{0};
    std::mutex failureTextsMutex;
    QStringList failureTexts;
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // The thread and round numbers make each key unique, so callers cannot overwrite
                // one another. The key is its own value, which exposes an answer that reached the
                // wrong call.
                const QByteArray key = "caller-" + QByteArray::number(t) + "-" + QByteArray::number(i);
                try {
                    // The callers block on their futures while the test thread turns the event
                    // loop; a failed future rethrows from waitForFinished() and ends the round in
                    // the catch.
                    QFuture<void> put = store.put(key, key, true);
                    put.waitForFinished();
                    QFuture<QByteArray> got = store.get(key);
                    QFuture<bool> has = store.has(key);
                    got.waitForFinished();
                    has.waitForFinished();
                    if (got.result() != key || !has.result())
                        ++failures;
                } catch (const Exception& e) {
                    const auto frames = e.event().frames();
                    // Frame 1 holds the status, and a 401 there is the tolerated second refusal.
                    // Any other failure counts against the test.
                    if (frames.size() > 1 && frames[1].description().contains(": 401 : ")) {
                        ++refusals;
                    } else {
                        ++failures;
                        QStringList texts;
                        for (const auto& frame : frames)
                            texts << frame.description();
                        // The list is shared by eight threads and has no locking of its own,
                        // unlike the atomic counters.
                        const std::lock_guard<std::mutex> lock(failureTextsMutex);
                        failureTexts << texts.join(" / ");
                    }
                }
                // Counts failed rounds as well; the flushes are timed by this number and would
                // fall behind if failures were left out.
                ++rounds;
            }
            ++done;
        });
    }
    int flushes = 0;
    spinUntilTrue([&] {
        // Flushes when 0, 12, 24 and so on rounds are finished, the first one as soon as the
        // predicate runs.
        if (rounds.load() >= flushes * 12) {
            ++flushes;
            _server->flushTokens();
        }
        return done.load() == 8;
    }, 120000);
    // Joined only after the spin, because the callers need this thread's event loop to finish. The
    // join also makes it sound to read failureTexts below without the lock.
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(failures.load(), 0) << failureTexts.join("\n").toStdString();
    EXPECT_LE(refusals.load(), 24);
}

} // namespace SwiftStoreTestLocal
