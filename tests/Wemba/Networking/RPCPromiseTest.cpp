/*
 * Checks how a promise turns response bytes, a failure or its own destruction into exactly one
 * outcome. RPC::Promise reports through a QFuture, while the sender's FakePromise calls a success
 * or failure callback on an owner, and only as long as the sender's token lives. Both decode the
 * bytes by response type and turn a decoding error into a failure. Many tests put the promise in
 * an inner scope, because its destructor is part of what they test.
 */
#include "Support/FakeHub.h"
#include "Support/TestProcedures.h"

#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Serialization/SerializationException.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>

namespace RPCPromiseTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;

namespace {

TEST(RPCPromise, destroyedUnansweredFailsWithCanceled)
{
    QFuture<QJsonObject> future;
    {
        // The promise dies at the closing brace while the future lives on. Without an answer from
        // the destructor, a caller waiting on that future would wait forever.
        RPC::Promise<QJsonObject> promise;
        future = promise.future();
        EXPECT_FALSE(future.isFinished());
    }
    EXPECT_EQ(failureOf(future), "Canceled");
    QFuture<void> voidFuture;
    {
        auto promise = std::make_unique<RPC::Promise<void>>();
        voidFuture = promise->future();
        // Moving the promise into a base pointer makes the deletion go through RPC::PromiseBase,
        // so the cancel must work without knowing the response type.
        std::unique_ptr<RPC::PromiseBase> owner = std::move(promise);
    }
    EXPECT_EQ(failureOf(voidFuture), "Canceled");
}

TEST(RPCPromise, decodesResponsesByType)
{
    RPC::Promise<QJsonObject> json;
    // The answer comes before anybody asks for the future, so the promise has to keep the result
    // until then.
    json.succeed(R"({"answer":42})");
    EXPECT_EQ(json.future().result(), QJsonObject({{"answer", 42}}));

    // The length is given because the first byte is zero and would end a C string: three bytes, a
    // space and the five letters make 9.
    const QByteArray raw("\x00\x01\xff bytes", 9);
    RPC::Promise<QByteArray> bytes;
    bytes.succeed(raw);
    EXPECT_EQ(bytes.future().result(), raw) << "byte for byte";

    RPC::Promise<PylvanNone> none;
    none.succeed(RPC::Payload<PylvanNone>::encode(PylvanNone()));
    EXPECT_EQ(failureOf(none.future()), QString());
    EXPECT_EQ(none.future().result(), PylvanNone());
}

TEST(RPCPromise, voidSucceedsOnAnyBytes)
{
    // A void promise has nothing to decode, so empty, meaningless and long responses all count as
    // success.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("garbage"), QByteArray(1000, '\xff')}) {
        RPC::Promise<void> promise;
        promise.succeed(bytes);
        EXPECT_TRUE(promise.future().isFinished());
        EXPECT_EQ(failureOf(promise.future()), QString());
    }
}

TEST(RPCPromise, responsesThatDoNotDecodeFailTheFuture)
{
    QJsonParseError parserError;
    // The expected text is taken from Qt's own parser, so the test does not depend on how Qt words
    // the error.
    QJsonDocument::fromJson("{\"unterminated", &parserError);
    struct Case {
        const char* what;
        // Converting to QFuture<void> lets cases with different response types share one table.
        // The promise is destroyed when the lambda returns, before the future is examined, so the
        // first failure must stand and not be replaced by "Canceled".
        std::function<QFuture<void>()> run;
        QString message;
    };
    const std::vector<Case> cases = {
        {"record that refers to a record never read",
         [] {
             RPC::Promise<PylvanNone> p;
             p.succeed(QByteArray("\x01", 1));
             return QFuture<void>(p.future());
         },
         "Could not deserialize ModelObject"},
        {"record that refers to another never read",
         [] {
             RPC::Promise<PylvanNone> p;
             p.succeed(QByteArray("\x07", 1));
             return QFuture<void>(p.future());
         },
         "Could not deserialize ModelObject"},
        {"json cut short",
         [] {
             RPC::Promise<QJsonObject> p;
             p.succeed("{\"unterminated");
             return QFuture<void>(p.future());
         },
         parserError.errorString()},
        {"json that is no object",
         [] {
             RPC::Promise<QJsonObject> p;
             // This is valid JSON, so the parser reports no error and the type of the document has
             // to be checked separately.
             p.succeed("[1,2]");
             return QFuture<void>(p.future());
         },
         "Json document is not an object"},
        {"a failure reported",
         [] {
             RPC::Promise<QJsonObject> p;
             p.fail(RuntimeException("Not connected", {}, HERE));
             return QFuture<void>(p.future());
         },
         "Not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf(c.run()), c.message);
    }
}

// An owner that records what its sender delivers.
class Owner : public QObject {
public:
    explicit Owner(RPC::Hub& hub) : sender(hub, this) {}
    void onJson(const QJsonObject& response) { responses.append(response); }
    void onNone(const PylvanNone&) { ++nones; }
    void onVoid() { ++voids; }
    void onError(const Exception& e) { errors.append(e.message()); }

    RPC::Sender<Owner> sender;
    QList<QJsonObject> responses;
    QStringList errors;
    int nones = 0;
    int voids = 0;
};

using JsonFake = RPC::Sender<Owner>::FakePromise<QJsonObject, decltype(&Owner::onJson), decltype(&Owner::onError)>;
using NoneFake = RPC::Sender<Owner>::FakePromise<PylvanNone, decltype(&Owner::onNone), decltype(&Owner::onError)>;
using VoidFake = RPC::Sender<Owner>::FakePromise<void, decltype(&Owner::onVoid), std::function<void(const Exception&)>>;

class FakePromiseTest : public ::testing::Test {
protected:

    FakeHub _hub;
    // Has to follow _hub, because members are built in declaration order and the owner's sender is
    // given the hub.
    Owner _owner{_hub};
    // Plays the part of the sender's lifetime token. A test can drop it to end the sender's life
    // while _owner stays alive and can still be inspected.
    std::shared_ptr<int> _token = std::make_shared<int>(0);
};

TEST_F(FakePromiseTest, deliversExactlyOneOutcome)
{
    {
        JsonFake promise(&Owner::onJson, &Owner::onError, &_owner, _token);
        promise.succeed(R"({"a":1})");
        // Only the first answer counts: neither a second success nor a late failure may reach the
        // owner. The scope closes before the checks, so a wrong cancel from the destructor would
        // show up in errors.
        promise.succeed(R"({"a":2})");
        promise.fail(RuntimeException("late", {}, HERE));
    }
    EXPECT_EQ(_owner.responses, QList<QJsonObject>({QJsonObject({{"a", 1}})}));
    EXPECT_TRUE(_owner.errors.isEmpty()) << "answered promises are not cancelled";
    {
        JsonFake promise(&Owner::onJson, &Owner::onError, &_owner, _token);
        promise.fail(RuntimeException("refused", {}, HERE));
        promise.succeed(R"({"a":3})");
    }
    EXPECT_EQ(_owner.errors, QStringList({"refused"}));
    // Still the one response from the first block; the success that came after the failure was
    // discarded.
    EXPECT_EQ(_owner.responses.size(), 1);
}

TEST_F(FakePromiseTest, unansweredPromiseReportsRPCWasCancelled)
{
    { JsonFake promise(&Owner::onJson, &Owner::onError, &_owner, _token); }
    EXPECT_EQ(_owner.errors, QStringList({"RPC was cancelled"}));
    QStringList seen;
    {
        // The failure callback may be a plain callable instead of a member function of the owner,
        // and a cancel must reach it in the same way.
        VoidFake promise(&Owner::onVoid, [&](const Exception& e) { seen.append(e.message()); }, &_owner, _token);
    }
    EXPECT_EQ(seen, QStringList({"RPC was cancelled"}));
}

TEST_F(FakePromiseTest, responsesThatDoNotDecodeGoToTheFailure)
{
    {
        NoneFake promise(&Owner::onNone, &Owner::onError, &_owner, _token);
        promise.succeed(QByteArray("\x01", 1));
    }
    EXPECT_EQ(_owner.nones, 0);
    EXPECT_EQ(_owner.errors, QStringList({"Could not deserialize ModelObject"}));
    {
        VoidFake promise(&Owner::onVoid, [](const Exception&) {}, &_owner, _token);
        // These bytes would not decode as a record, but a void response is never decoded, so
        // onVoid runs.
        promise.succeed("anything");
    }
    EXPECT_EQ(_owner.voids, 1);
}

TEST_F(FakePromiseTest, nothingReachesTheOwnerOnceItsSenderIsGone)
{
    // One promise for each way to end: success, failure and destruction without an answer. All
    // three are made while the token is alive.
    auto answered = std::make_unique<JsonFake>(&Owner::onJson, &Owner::onError, &_owner, _token);
    auto failed = std::make_unique<JsonFake>(&Owner::onJson, &Owner::onError, &_owner, _token);
    auto cancelled = std::make_unique<JsonFake>(&Owner::onJson, &Owner::onError, &_owner, _token);
    // From here on each outcome must be swallowed. An owner that lost its sender may be going away
    // itself, so a callback could land in a dead object.
    _token.reset();
    answered->succeed("{}");
    failed->fail(RuntimeException("refused", {}, HERE));
    cancelled.reset();
    answered.reset();
    failed.reset();
    EXPECT_TRUE(_owner.responses.isEmpty());
    EXPECT_TRUE(_owner.errors.isEmpty());
}

TEST_F(FakePromiseTest, aThrowingFailureCallableOnCancelIsLoggedNotThrown)
{
    // Destructors are noexcept by default, so an exception leaving one would end the whole
    // program. The throw from the callable therefore has to be caught inside the promise.
    EXPECT_NO_THROW({
        VoidFake promise(&Owner::onVoid, [](const Exception&) { throw RuntimeException("oops", {}, HERE); },
                         &_owner, _token);
    });
}

} // namespace

} // namespace RPCPromiseTestLocal
