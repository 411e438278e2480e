// The store procedures of the synchronization server as a remote reaches
// them through the protocol map: a caller that may not synchronize the
// project is answered from the project's name alone (the rest of its request
// never decoded), an admitted caller's request is held to what an honest
// device sends, and the log lines a caller causes are limited per caller on
// every thread.
#include "SyncServerFixture.h"

#include "Pylvan/Sync/SyncRequestLimits.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Support/FakeConnection.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <functional>

namespace SyncServerRequestBoundsTestLocal {

namespace {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

// A record's bytes with its first field (a byte array) replaced by name and
// the rest kept.
QByteArray withName(const QByteArray& record, const QByteArray& name)
{
    // A record starts with an unsigned header, followed by the byte array. Both are read only to
    // learn how many bytes they take, so the rest may be undecodable and is copied untouched.
    quint64 header = 0;
    // The lambda runs at once: it stores the value in header and returns the length, so both come
    // from a single read.
    const quint64 headerBytes = [&] {
        quint64 read = 0;
        header = Bix::readUintRaw(reinterpret_cast<const uchar*>(record.constData()), quint64(record.size()), &read);
        return read;
    }();
    quint64 fieldBytes = 0;
    // The old name is dropped; what counts is fieldBytes, the space it takes including its length.
    Bix::readByteArrayRaw(reinterpret_cast<const uchar*>(record.constData()) + headerBytes,
                          quint64(record.size()) - headerBytes, &fieldBytes);
    // The new name is written with its own length, so it may be longer or shorter than the old
    // one. The copy resumes at headerBytes + fieldBytes, the first byte after the old name.
    return Bix::writeUint(header) + Bix::writeByteArray(name) + record.mid(int(headerBytes + fieldBytes));
}

// n distinct prefixes, each taking ten bytes on the wire.
Set<qint64> widePrefixes(int n)
{
    Set<qint64> prefixes;
    prefixes.reserve(n);
    // The large base makes each value wide on the wire, and the step keeps them distinct: n = 3
    // gives the base plus 0, 7919 and 15838. Were two equal, the set would hold fewer than n.
    for (int i = 0; i < n; ++i)
        prefixes.insert(qint64(0x4000000000000000LL) + qint64(i) * 7919);
    return prefixes;
}

// The outcome has three forms: a name, an empty name that matches no project, and no value at all,
// which leaves the refusal to the decoder and its own message.
TEST(SyncRequestLimitsTest, TheProjectNameIsReadFromABoundedPrefix)
{
    const QByteArray hash(32, 'h');
    const QByteArray record = RPC::Payload<ListKeysRequest>::encode(ListKeysRequest(hash, Key(), "metadata"));
    // A GetValue request travels as a tuple: it begins directly with the project's uuid, without
    // the header a record has. The tuple flag of each case says which of the two layouts to read.
    const QByteArray tuple =
        RPC::Payload<GetValueRequest>::encode(GetValueRequest(QByteArray(16, 'u'), 0, QByteArray(32, 'k')));
    // The name claims and has 100000 bytes. Cut to 5000 bytes further down, it still claims
    // 100000, and both forms must come out as an empty name.
    const QByteArray huge = Bix::writeUint(0) + Bix::writeByteArray(QByteArray(100000, 'x')) + "tail";
    struct Case {
        const char* what;
        QByteArray bytes;
        bool tuple;
        std::optional<QByteArray> name;
    };
    // The names of 64 and 65 bytes sit on either side of the limit: the first is returned whole,
    // the second becomes empty instead of being shortened. The anchor case swaps the record's
    // one-byte header for another value, and the name after it must still be found.
    const QList<Case> cases = {
        {"a record", record, false, hash},
        {"a record with an anchor", Bix::writeUint(4) + record.mid(1), false, hash},
        {"a tuple", tuple, true, QByteArray(16, 'u')},
        {"the longest name", withName(record, QByteArray(64, 'n')), false, QByteArray(64, 'n')},
        {"a name too long for any project", withName(record, QByteArray(65, 'n')), false, QByteArray("")},
        {"a huge name", huge, false, QByteArray("")},
        // What the decoder reads as a record of empty fields names nothing.
        {"a huge name cut short", huge.left(5000), false, QByteArray("")},
        {"nothing", QByteArray(), false, QByteArray("")},
        {"a header that does not end", QByteArray(30, '\xff'), false, QByteArray("")},
        {"a name cut short", record.left(20), false, QByteArray("")},
        {"an empty name", Bix::writeUint(0) + Bix::writeByteArray(QByteArray()), false, QByteArray("")},
        // What the decoder refuses.
        {"a reference for a header", QByteArray("\x03\x00", 2), false, std::nullopt},
        {"a tuple without its first element", QByteArray(), true, std::nullopt},
        {"a tuple whose first element is cut short", tuple.left(10), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QByteArray> name = SyncRequestLimits::projectName(c.bytes, c.tuple);
        // An assertion, since the next step reads both optionals: after a mismatch the test ends
        // here instead of reading an empty one.
        ASSERT_EQ(name.has_value(), c.name.has_value());
        if (name) {
            EXPECT_EQ(*name, *c.name);
        }
    }
}

// Two kinds of refusal are told apart: "Request too large" judges the bytes as a whole, "Request
// argument out of bounds" names the one field that broke its limit. The accepted cases sit at or
// near the limits, so a bound drawn too tight fails as well.
TEST(SyncRequestLimitsTest, DecodingHoldsEachArgumentToWhatAnHonestDeviceSends)
{
    const QByteArray hash(32, 'h');
    const QByteArray key(32, 'k');
    const QByteArray estimator = SetDifferenceEstimator().serialize();
    // The cases below take this estimator as one of exactly the permitted size. If the serialized
    // size and the constant ever drift apart, the test stops here and not in a puzzling case.
    ASSERT_EQ(estimator.size(), SyncRequestLimits::estimatorBytes);
    Set<KeyOffset> thirty;
    // Keys of 31 + 1 = 32 bytes that differ in their last byte, each with a large offset. This
    // makes a full set of big entries, which must still pass the limit on the whole request.
    for (int i = 0; i < SyncRequestLimits::maxKeyOffsets; ++i)
        thirty.insert(KeyOffset(QByteArray(31, 'k') + char(i), qint64(1) << 60));

    struct Case {
        const char* what;
        std::function<QString()> decode; // the refusal
        QString refusal;
    };
    // What thrownMessage returns when nothing was thrown, so accepted and refused cases can share
    // one comparison.
    const QString accepted = QStringLiteral("<nothing thrown>");
    // Encoding and decoding both happen inside the function handed in, which runs only when the
    // loop calls the case. A failure is therefore reported under that case's trace.
    const auto refusal = [](std::function<void()> decode) { return thrownMessage(decode); };
    const QList<Case> cases = {
        {"a listing page", [&] { return refusal([&] {
             SyncRequestLimits::decode<ListKeysRequest>(RPC::Payload<ListKeysRequest>::encode(
                 ListKeysRequest(hash, Key(key), QStringLiteral("metadata"))));
         }); }, accepted},
        {"a listing page after a long key", [&] { return refusal([&] {
             // One byte over the 32 of an accepted key: small enough as a whole, so the field's
             // own check answers. The key of 4000 bytes in the next case already fails on the
             // total size.
             SyncRequestLimits::decode<ListKeysRequest>(RPC::Payload<ListKeysRequest>::encode(
                 ListKeysRequest(hash, Key(QByteArray(33, 'k')), QStringLiteral("metadata"))));
         }); }, QStringLiteral("Request argument out of bounds: key")},
        {"a listing page after a very long key", [&] { return refusal([&] {
             SyncRequestLimits::decode<ListKeysRequest>(RPC::Payload<ListKeysRequest>::encode(
                 ListKeysRequest(hash, Key(QByteArray(4000, 'k')), QStringLiteral("metadata"))));
         }); }, QStringLiteral("Request too large")},
        {"a listing page in a long domain", [&] { return refusal([&] {
             SyncRequestLimits::decode<ListKeysRequest>(RPC::Payload<ListKeysRequest>::encode(
                 ListKeysRequest(hash, Key(), QString(65, 'd'))));
         }); }, QStringLiteral("Request argument out of bounds: storageDomain")},
        {"an estimate", [&] { return refusal([&] {
             SyncRequestLimits::decode<EstimateDifferenceRequest>(RPC::Payload<EstimateDifferenceRequest>::encode(
                 EstimateDifferenceRequest(hash, estimator, QStringLiteral("metadata"))));
         }); }, accepted},
        {"an estimate with a long estimator", [&] { return refusal([&] {
             // A single byte more than estimatorBytes is enough to be refused.
             SyncRequestLimits::decode<EstimateDifferenceRequest>(RPC::Payload<EstimateDifferenceRequest>::encode(
                 EstimateDifferenceRequest(hash, estimator + "x", QStringLiteral("metadata"))));
         }); }, QStringLiteral("Request argument out of bounds: differenceEstimator")},
        {"the most prefixes", [&] { return refusal([&] {
             // The full number of prefixes, each at ten bytes, has to fit within the size limit,
             // or an honest device could not send what the count allows.
             SyncRequestLimits::decode<ListKeysByPrefixRequest>(RPC::Payload<ListKeysByPrefixRequest>::encode(
                 ListKeysByPrefixRequest(hash, widePrefixes(SyncRequestLimits::maxPrefixes), QStringLiteral("metadata"))));
         }); }, accepted},
        {"twenty long prefixes more", [&] { return refusal([&] {
             // Twenty more at ten bytes each add 200 bytes, which takes the request over its total
             // size before the prefixes are counted.
             SyncRequestLimits::decode<ListKeysByPrefixRequest>(RPC::Payload<ListKeysByPrefixRequest>::encode(
                 ListKeysByPrefixRequest(hash, widePrefixes(SyncRequestLimits::maxPrefixes + 20), QStringLiteral("metadata"))));
         }); }, QStringLiteral("Request too large")},
        {"one short prefix more", [&] { return refusal([&] {
             // The loop runs to maxPrefixes inclusive, which makes one value too many. Small
             // numbers take few bytes, so the request passes the size check and the count is what
             // refuses it.
             Set<qint64> prefixes;
             for (int i = 0; i <= SyncRequestLimits::maxPrefixes; ++i)
                 prefixes.insert(i);
             SyncRequestLimits::decode<ListKeysByPrefixRequest>(RPC::Payload<ListKeysByPrefixRequest>::encode(
                 ListKeysByPrefixRequest(hash, prefixes, QStringLiteral("metadata"))));
         }); }, QStringLiteral("Request argument out of bounds: prefixes")},
        {"thirty values", [&] { return refusal([&] {
             SyncRequestLimits::decode<GetValuesRequest>(RPC::Payload<GetValuesRequest>::encode(
                 GetValuesRequest(hash, KeyOffsetSet(thirty), QStringLiteral("content"))));
         }); }, accepted},
        {"a value of a long key", [&] { return refusal([&] {
             // The limit on a key holds inside the set as well: one entry with a key of 33 bytes
             // spoils the request, and the field named is the set.
             SyncRequestLimits::decode<GetValuesRequest>(RPC::Payload<GetValuesRequest>::encode(GetValuesRequest(
                 hash, KeyOffsetSet(Set<KeyOffset>{KeyOffset(QByteArray(33, 'k'), 0)}), QStringLiteral("content"))));
         }); }, QStringLiteral("Request argument out of bounds: keyOffsetSet")},
        {"a value by uuid", [&] { return refusal([&] {
             SyncRequestLimits::decode<GetValueRequest>(
                 RPC::Payload<GetValueRequest>::encode(GetValueRequest(QByteArray(16, 'u'), 1, key)));
         }); }, accepted},
        {"a value by uuid of a long key", [&] { return refusal([&] {
             // The key of 32 bytes with one more appended. The tuple layout is held to the same
             // key length as the records.
             SyncRequestLimits::decode<GetValueRequest>(
                 RPC::Payload<GetValueRequest>::encode(GetValueRequest(QByteArray(16, 'u'), 1, key + "k")));
         }); }, QStringLiteral("Request argument out of bounds: key")},
        {"a listing of a version", [&] { return refusal([&] {
             // The version id is at its longest here; the two cases that follow go one byte over,
             // to 65, once for the iterator id and once for the version id.
             SyncRequestLimits::decode<DeltaIterator>(RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                 hash, QByteArray(64, 'v'), QStringLiteral("content"), QByteArray(16, 'i'), DeltaType::Diff)));
         }); }, accepted},
        {"a listing with a long iterator id", [&] { return refusal([&] {
             SyncRequestLimits::decode<DeltaIterator>(RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                 hash, QByteArray(), QStringLiteral("content"), QByteArray(65, 'i'), DeltaType::Full)));
         }); }, QStringLiteral("Request argument out of bounds: iteratorId")},
        {"a listing of a long version id", [&] { return refusal([&] {
             SyncRequestLimits::decode<DeltaIterator>(RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                 hash, QByteArray(65, 'v'), QStringLiteral("content"), QByteArray(), DeltaType::Diff)));
         }); }, QStringLiteral("Request argument out of bounds: versionId")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.decode(), c.refusal);
    }
}

// Runs requests through the map in the caller's log scope. The limiter behind that scope is
// reached through a static function and outlives a single test, so it is reset on both sides of
// each one.
class SyncServerRequestBoundsTest : public SyncServerTesting::SyncServerTest {
public:
    void SetUp() override
    {
        SyncServerTest::SetUp();
        server->expose(map);
        // Lines logged by earlier tests, or while the server was being set up and exposed, must
        // not use up the allowance that a test counts.
        RemoteLogScope::limiter().reset();
    }
    void TearDown() override
    {
        // The pool has to be idle first: a handler still running could log after the reset, or use
        // the server while the base fixture takes it down.
        pool.waitForDone();
        RemoteLogScope::limiter().reset();
        SyncServerTest::TearDown();
    }
    // Dispatched as a session does: in the caller's log scope.
    template <typename P>
    QFuture<QByteArray> call(const PeerKey& remote, const QByteArray& payload)
    {
        FakeConnection connection(remote);
        // The scope ends when this function returns, although the handler may go on in the pool.
        // Limits on lines logged there depend on the caller being carried over to that thread.
        const RemoteLogScope scope(remote.toTag());
        return map.dispatch(P::identifierBytes(), connection, payload);
    }
    template <typename P>
    typename P::ResponseType answer(const PeerKey& remote, const QByteArray& payload)
    {
        // For requests that are expected to succeed. Refusals are checked on the future of call
        // instead, since there is no result to decode.
        QFuture<QByteArray> future = call<P>(remote, payload);
        future.waitForFinished();
        EXPECT_EQ(failureOf(future), QString());
        return RPC::Payload<typename P::ResponseType>::decode(future.result());
    }

    // Stands before the map, which takes it in its initializer and is destroyed ahead of it.
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
};

TEST_F(SyncServerRequestBoundsTest, AStrangersRequestIsAnsweredFromTheProjectNameAlone)
{
    using namespace SynchronizationProcedures;
    ProjectDescriptor& descriptor = newProject();
    // The store must hold keys: otherwise the empty key set the outsider receives would prove
    // nothing, and the member's request at the end would have no key to ask for.
    fill(metadataOf(descriptor), 20, 1);
    const PeerKey outsider = stranger();
    const PeerKey member = admit(descriptor);
    // A million prefixes, then bytes that decode as nothing at all.
    const QByteArray flood = RPC::Payload<ListKeysByPrefixRequest>::encode(
        ListKeysByPrefixRequest(hashFrom(outsider, descriptor), widePrefixes(1000), "metadata"));
    // The first 40 bytes cover the header and the project's name, so the name stays readable. The
    // 7500000 bytes of 0xff after them replace the real prefixes.
    const QByteArray undecodable = flood.left(40) + QByteArray(7500000, '\xff');

    // The outsider: what a non-member gets, the tail never read.
    const ListKeysResult refused = answer<ListKeysByPrefix>(outsider, undecodable);
    // This procedure still returns the project's hash to an outsider, only without keys. ListKeys
    // and DeltaIterate below give a wholly default result for the same project.
    EXPECT_EQ(refused.uuidHash(), hashTo(outsider, descriptor));
    EXPECT_TRUE(refused.keySet().keys().isEmpty());
    EXPECT_EQ(statistic("syncserver.listkeysbyprefix.remote.not.in.project"), 1);
    // An unknown project alike.
    EXPECT_EQ(answer<ListKeysByPrefix>(outsider, withName(undecodable, QByteArray(32, 'x'))), ListKeysResult());
    EXPECT_EQ(answer<ListKeys>(outsider, withName(undecodable, hashFrom(outsider, descriptor))), ListKeysResult());
    EXPECT_EQ(answer<DeltaIterate>(outsider, withName(undecodable, hashFrom(outsider, descriptor))),
              DeltaIteratorResult());
    // The procedures with no empty answer to give fail the request through its future. GetValue
    // does the same with a wording of its own.
    EXPECT_EQ(failureOf(call<EstimateDifference>(outsider, withName(undecodable, hashFrom(outsider, descriptor)))),
              QStringLiteral("Remote is not in project"));
    EXPECT_EQ(failureOf(call<GetValues>(outsider, withName(undecodable, hashFrom(outsider, descriptor)))),
              QStringLiteral("Remote is not in project"));
    // Built by hand because this request is a tuple: the plain uuid comes first with no header
    // before it, so withName cannot be used.
    EXPECT_EQ(failureOf(call<GetValue>(outsider, Bix::writeByteArray(descriptor.projectUuid()) + QByteArray(100, '\xff'))),
              QStringLiteral("Client is not in project"));
    // Refused by the decoder, with its own message.
    EXPECT_EQ(thrownMessage([&] { call<ListKeys>(outsider, QByteArray("\x03\x00", 2) + QByteArray(1000, 'x')); }),
              QStringLiteral("Could not deserialize ModelObject"));
    // The first element claims 100000 bytes while only 1000 follow.
    EXPECT_EQ(thrownMessage([&] { call<GetValue>(outsider, Bix::writeUint(100000) + QByteArray(1000, 'x')); }),
              QStringLiteral("Invalid size for element"));
    // Read as a record of empty fields: an unknown project.
    EXPECT_EQ(answer<ListKeys>(outsider, QByteArray(20, '\xff')), ListKeysResult());

    // The member: the same bytes are decoded, and refused.
    const QByteArray memberFlood = withName(undecodable, hashFrom(member, descriptor));
    // Admission opens the way to decoding, and there the size limit applies: millions of bytes are
    // far more than the request may have.
    EXPECT_EQ(thrownMessage([&] { call<ListKeysByPrefix>(member, memberFlood); }), QStringLiteral("Request too large"));
    // The counterpart to the flood: a prefix taken from a key in the store, so exactly that one
    // key must come back.
    const QByteArray honest = RPC::Payload<ListKeysByPrefixRequest>::encode(ListKeysByPrefixRequest(
        hashFrom(member, descriptor), Set<qint64>{Key::prefix(keysOf(metadataOf(descriptor)).someElement())},
        "metadata"));
    EXPECT_EQ(answer<ListKeysByPrefix>(member, honest).keySet().keys().size(), 1);
}

TEST_F(SyncServerRequestBoundsTest, LinesCausedByACallerAreLimitedOnEveryThread)
{
    using namespace SynchronizationProcedures;
    const PeerKey outsider = stranger();
    const QByteArray unknown(32, 'x');
    // Installed before the first call, so the count at the end covers the lines of all the
    // requests.
    TestSupport::LogCapture capture;
    QList<QFuture<QByteArray>> answers;
    // Four procedures a hundred times over make 400 requests from one caller, enough to run into
    // the limit. The first three name an unknown project, so no stored data is involved.
    for (int i = 0; i < 100; ++i) {
        answers.append(call<ListKeys>(
            outsider, RPC::Payload<ListKeysRequest>::encode(ListKeysRequest(unknown, Key(), "metadata"))));
        answers.append(call<ListKeysByPrefix>(outsider, RPC::Payload<ListKeysByPrefixRequest>::encode(
                                                            ListKeysByPrefixRequest(unknown, {1}, "metadata"))));
        answers.append(call<DeltaIterate>(outsider, RPC::Payload<DeltaIterator>::encode(DeltaIterator(
                                                        unknown, QByteArray(), "content", QByteArray(), DeltaType::Diff))));
        // Served on the pool by a plain asynchronous handler.
        answers.append(call<GetDeltaSize>(outsider, RPC::Payload<DeltaSizeRequest>::encode(DeltaSizeRequest())));
    }
    for (QFuture<QByteArray>& future : answers)
        future.waitForFinished();
    // A future can be finished while its handler is still about to log, so the lines are complete
    // only once the pool is idle.
    pool.waitForDone();
    // Equality checks both directions: more lines would mean a procedure or thread with an
    // allowance of its own, fewer that the requests did not reach the limit. The captured lines
    // are printed on failure.
    EXPECT_EQ(capture.messages().size(), LogRateLimiter::defaultLimit) << capture.messages().join('\n').toStdString();
}

} // namespace

} // namespace SyncServerRequestBoundsTestLocal
