// The key-value procedures of the synchronization server, called directly
// with a remote's key and a decoded request: key listing, difference
// estimation with its filter, listing by prefix, and values.
#include "SyncServerFixture.h"

#include "Pylvan/Sync/AsyncFetch.h"
#include "Pylvan/Sync/Key.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace SyncServerKeyValueTestLocal {

namespace {

using SyncServerTesting::SyncServerTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// The domain name that listing, estimation and prefix requests must carry here to be served; the
// refusal cases pass "content" to the same procedures instead.
const QString syncKvMetadata = QStringLiteral("metadata");

// The empty suites share the base SetUp, so every test in them starts with its own database,
// server and statistics.
class SyncServerListKeysTest : public SyncServerTest {};
class SyncServerEstimateTest : public SyncServerTest {};
class SyncServerPrefixTest : public SyncServerTest {};
// GetValues answers with a future of encoded bytes rather than a result object, so this suite adds
// the decoding and a short way to write requests.
class SyncServerGetValuesTest : public SyncServerTest {
public:
    // The decoded answer of a finished GetValues future.
    static GetValuesResult answerOf(const QFuture<QByteArray>& future)
    {
        // result() would block this thread until the future has its answer, so callers first pump
        // the event loop until it is finished; a read answered from this thread could not complete
        // otherwise.
        return RPC::Payload<GetValuesResult>::decode(future.result());
    }
    // The list becomes a set: its order is lost, and answers have to be matched to requests by key
    // rather than by position.
    static KeyOffsetSet offsets(const QList<QPair<QByteArray, qint64>>& wanted)
    {
        Set<KeyOffset> set;
        for (const auto& [key, offset] : wanted)
            set.insert(KeyOffset(key, offset));
        return KeyOffsetSet(set);
    }
};

// A content-addressed store in memory.
ContentAddressed::Store syncKvMemoryStore()
{
    // The pointer type is spelled out because its deleter is not the default one, so the result of
    // make_unique would not convert to it. The returned store takes over the MemoryStore.
    return ContentAddressed::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
}

// Walks the whole listing as a client does, passing the largest key of one page as the start of
// the next, until a page comes back empty.
TEST_F(SyncServerListKeysTest, PagesOfTwoThousandKeysThenAnEmptyPage)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store metadata = metadataOf(project);
    // Keys already in the project's metadata count towards the pages, so the store is only topped
    // up: with 12 keys there, 4488 would be added to reach 4500.
    const int own = int(metadata.keyCount().result());
    // A larger count would make the number passed to fill negative; fill would then put nothing
    // and the page sizes below would not hold.
    ASSERT_LT(own, 4500);
    fill(metadata, 4500 - own, 1);
    const Set<QByteArray> all = keysOf(metadata);
    ASSERT_EQ(all.size(), 4500);

    QList<int> sizes;
    Set<QByteArray> listed;
    // A default Key has no bytes and asks for the listing from its beginning.
    Key after;
    // Three pages cover 2000 + 2000 + 500 keys; the fourth request starts after the last key of
    // all and shows how a client learns that it is done.
    for (int page = 0; page < 4; ++page) {
        const ListKeysResult result = server->listKeys(remote, ListKeysRequest(hashFrom(remote, project), after, syncKvMetadata));
        EXPECT_EQ(result.uuidHash(), hashTo(remote, project));
        EXPECT_EQ(result.storageDomain(), syncKvMetadata);
        // As a set the page has no order to rely on, which is why the next start is found with
        // max_element and not taken from the last element.
        const Set<QByteArray> keys = bytesOf(result.keySet());
        sizes.append(keys.size());
        // The comparison is strict: the key asked for must not be repeated at the head of the next
        // page.
        for (const QByteArray& key : keys)
            EXPECT_TRUE(after.key().isEmpty() || key > after.key()) << "a page starts after the key asked for";
        listed.unite(keys);
        // max_element of an empty page is its end iterator, which must not be dereferenced; after
        // an empty page the start stays where it was.
        if (!keys.isEmpty())
            after = Key(*std::max_element(keys.begin(), keys.end()));
    }
    EXPECT_EQ(sizes, (QList<int>{2000, 2000, 500, 0}));
    // The sizes add up to 4500 and the union also has 4500 keys, so no key was listed twice and
    // none was skipped.
    EXPECT_EQ(listed, all);
}

// listKeys does not throw on a refusal. The caller gets a default result, and only the log and the
// statistic tell the reasons apart.
TEST_F(SyncServerListKeysTest, RefusalsAnswerEmptyWithTheirLogAndStatistic)
{
    ProjectDescriptor& project = newProject();
    const PeerKey member = admit(project);
    const PeerKey outsider = stranger();
    // An empty statistic means that the case has no counter to check; the log entry is checked for
    // every case.
    struct Case {
        const char* name;
        PeerKey remote;
        QByteArray hash;
        QString domain;
        Severity severity;
        QString log;
        QString statistic;
    };
    // Each row spoils one input and keeps the rest valid. The outsider's hash is made with its own
    // key, so the project is found and membership is what fails. The unknown hash is the one for
    // the opposite direction: the order of the two device keys matters, so the hash that answers
    // carry does not name a project in a request.
    const QList<Case> cases{
        {"content domain", member, hashFrom(member, project), "content", Severity::Error, "Invalid storage domain.", ""},
        {"non-member", outsider, hashFrom(outsider, project), syncKvMetadata, Severity::Error,
         outsider.toTag() + " is not in project", "syncserver.listkeys.remote.not.in.project"},
        {"unknown hash", member, hashTo(member, project), syncKvMetadata, Severity::Warning,
         "Could not find project with this hashed project uuid.", "syncserver.listkeys.projecthash.mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // statistic() gives -1 for a name that is not registered, so the check for before + 1 also
        // needs the counter to exist before the first refusal: a counter created at 1 by the
        // refusal would be compared with 0.
        const qint64 before = c.statistic.isEmpty() ? 0 : statistic(c.statistic);
        // A fresh capture for each case, so that an entry logged by an earlier row cannot satisfy
        // this one.
        LogCapture capture;
        const ListKeysResult result = server->listKeys(c.remote, ListKeysRequest(c.hash, Key(), c.domain));
        // Not even the project hash or the domain is filled in, unlike listKeysByPrefix, which
        // still returns the hash to an outsider.
        EXPECT_EQ(result, ListKeysResult());
        EXPECT_TRUE(capture.contains(c.severity, c.log)) << qPrintable(capture.messages().join("|"));
        if (!c.statistic.isEmpty()) {
            EXPECT_EQ(statistic(c.statistic), before + 1);
        }
    }
}

// Unlike listKeys, estimateDifference reports each of these refusals by throwing, so the caller
// cannot mistake one for a difference of zero.
TEST_F(SyncServerEstimateTest, RefusalsFailWithTheirMessageAndStatistic)
{
    ProjectDescriptor& project = newProject();
    const PeerKey member = admit(project);
    const PeerKey outsider = stranger();
    // An estimator without keys still has the full serialized size, which makes it a valid request
    // and the base for the two rows that are off by one byte.
    const QByteArray estimator = SetDifferenceEstimator().serialize();
    ASSERT_EQ(estimator.size(), 25920);
    struct Case {
        const char* name;
        PeerKey remote;
        QByteArray hash;
        QByteArray estimator;
        QString domain;
        QString error;
        QString statistic;
    };
    // The size must match exactly: 25919 and 25921 bytes are both turned down, from a member with
    // a good hash and domain. The later rows send the valid 25920 bytes, so only the remote, the
    // domain or the hash can be the cause.
    const QList<Case> cases{
        {"one byte short", member, hashFrom(member, project), estimator.left(25919), syncKvMetadata,
         "Could not read difference estimator.", ""},
        {"one byte long", member, hashFrom(member, project), estimator + QByteArray(1, 0), syncKvMetadata,
         "Could not read difference estimator.", ""},
        {"non-member", outsider, hashFrom(outsider, project), estimator, syncKvMetadata, "Remote is not in project",
         "syncserver.estimatedifference.remote.not.in.project"},
        {"content domain", member, hashFrom(member, project), estimator, "content", "Invalid storage domain.", ""},
        {"unknown hash", member, QByteArray(32, 'h'), estimator, syncKvMetadata,
         "Received an estimateDifference RPC from remote but the project is unknown to us.",
         "syncserver.estimatedifference.projecthash.mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 before = c.statistic.isEmpty() ? 0 : statistic(c.statistic);
        // The returned result is dropped; only the message of the exception matters here.
        EXPECT_EQ(thrownMessage([&] {
                      server->estimateDifference(c.remote, EstimateDifferenceRequest(c.hash, c.estimator, c.domain));
                  }),
                  c.error);
        if (!c.statistic.isEmpty()) {
            EXPECT_EQ(statistic(c.statistic), before + 1);
        }
    }
}

// Plays both ends of the exchange: the remote sends an estimator of its keys, the server answers
// with an estimate and a filter of its own keys, and the remote subtracts its keys from that
// filter to find what it lacks.
TEST_F(SyncServerEstimateTest, TheFilterOfAStoreWithAHundredMoreKeysYieldsExactlyThem)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store metadata = metadataOf(project);
    fill(metadata, 1000, 2);
    // The remote holds A; this device holds A and 100 more.
    const Set<QByteArray> a = keysOf(metadata);
    // Put after the snapshot in a and with another seed, so these 100 keys are on the server's
    // side only.
    const Set<QByteArray> extra = fill(metadata, 100, 3);
    // Stands in for the remote's side: the estimator takes whole keys, while the filter further
    // down takes only their 64-bit prefixes.
    SetDifferenceEstimator theirs;
    for (const QByteArray& key : a)
        theirs.insert(key);

    const EstimateDifferenceResult result = server->estimateDifference(
        remote, EstimateDifferenceRequest(hashFrom(remote, project), theirs.serialize(), syncKvMetadata));
    EXPECT_EQ(result.uuidHash(), hashTo(remote, project));
    EXPECT_EQ(result.storageDomain(), syncKvMetadata);
    // The true difference is 100. An estimator gives an approximation, so the test accepts a range
    // and then uses the value the server really sent.
    const qint64 estimate = result.estimatedDifference();
    EXPECT_GE(estimate, 50);
    EXPECT_LE(estimate, 1000);
    ASSERT_FALSE(result.invertibleBloomFilter().isEmpty());

    InvertibleBloomFilter difference;
    ASSERT_TRUE(difference.deserialize(result.invertibleBloomFilter()));
    // Subtraction works bucket by bucket, so the local filter must be built from the very estimate
    // in the answer; another number could give another bucket count.
    InvertibleBloomFilter local((unsigned int)estimate);
    for (const QByteArray& key : a)
        local.insert(std::uint64_t(Key::prefix(key)));
    // Keys held by both sides cancel out, leaving only the 100 extra ones to recover from a filter
    // that was filled with more than 1000.
    ASSERT_TRUE(difference.subtract(local));
    QList<std::uint64_t> positives;
    QList<std::uint64_t> negatives;
    // The server's filter is the one subtracted from, so positives are keys only the server holds
    // and negatives would be keys only the remote holds. There are none of those, as a is a subset
    // of the server's keys.
    ASSERT_TRUE(difference.invertInPlace(&positives, &negatives));
    EXPECT_TRUE(negatives.isEmpty());
    // The filter yields prefixes, not keys, so the comparison is made on prefixes; a client needs
    // the listing by prefix to turn them into full keys.
    Set<qint64> expected;
    for (const QByteArray& key : extra)
        expected.insert(Key::prefix(key));
    Set<qint64> found;
    // The filter works on unsigned numbers and Key::prefix is compared as signed. The cast keeps
    // the bits, so a prefix with its top bit set turns back into the same negative number.
    for (const std::uint64_t prefix : positives)
        found.insert(qint64(prefix));
    EXPECT_EQ(found, expected);

    // The same keys on both sides: no difference, no filter.
    SetDifferenceEstimator same;
    // The keys are read again here, so the 100 added after the first snapshot are included and
    // both sides are equal.
    for (const QByteArray& key : keysOf(metadata))
        same.insert(key);
    const EstimateDifferenceResult none = server->estimateDifference(
        remote, EstimateDifferenceRequest(hashFrom(remote, project), same.serialize(), syncKvMetadata));
    EXPECT_EQ(none.estimatedDifference(), 0);
    EXPECT_TRUE(none.invertibleBloomFilter().isEmpty());
}

// Checks both sides of the limit with one key between them: at 50000 the estimator is still used,
// at 50001 the server answers with the size of its store.
TEST_F(SyncServerEstimateTest, AStoreOfMoreThanFiftyThousandKeysAnswersItsCountAndNoFilter)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store metadata = metadataOf(project);
    const int own = int(metadata.keyCount().result());
    fill(metadata, 50000 - own, 4);
    const QByteArray empty = SetDifferenceEstimator().serialize();
    const EstimateDifferenceRequest request(hashFrom(remote, project), empty, syncKvMetadata);

    // 50000 keys are still estimated (against an empty set: far off, no filter).
    const EstimateDifferenceResult estimated = server->estimateDifference(remote, request);
    // The exact store size is what the counting path would answer, so any other number shows that
    // an estimate was made.
    EXPECT_NE(estimated.estimatedDifference(), 50000);

    fill(metadata, 1, 5);
    ASSERT_EQ(metadata.keyCount().result(), 50001);
    // The request is the same as before, so the change in the answer comes only from the one key
    // added.
    const EstimateDifferenceResult counted = server->estimateDifference(remote, request);
    EXPECT_EQ(counted.estimatedDifference(), 50001);
    EXPECT_TRUE(counted.invertibleBloomFilter().isEmpty());
    EXPECT_EQ(counted.uuidHash(), hashTo(remote, project));
}

// Calls the static function directly on a memory store, so no project or server is needed. It has
// three outcomes: no value when no filter is tried, an empty array when one was built but is too
// large to send, and otherwise the serialized filter.
TEST(SyncServerFilterTest, EstimatesDecideWhetherAFilterIsBuiltLoggedOrSent)
{
    ContentAddressed::Store store = syncKvMemoryStore();
    // Fifty keys are enough for every case, since the size of the filter follows from the estimate
    // and not from the number of keys in the store.
    for (quint32 i = 0; i < 50; ++i)
        store.put(SyncServerTesting::syncServerValue(i), false).waitForFinished();
    store.writer().commit().waitForFinished();
    const ContentAddressed::Reader reader = store.reader();
    struct Case {
        quint32 estimate;
        bool filter;
        int filterBytes;
        QString verbose;
        bool warning;
    };
    const QString large = QStringLiteral("Difference is larger than 2000, IBF will get large");
    const QString tooLarge = QStringLiteral("Difference is larger than 10000, not trying IBF");
    // The sizes are buckets times 16 bytes: an estimate of 1 gives 30 buckets, or 480 bytes. The
    // rows sit on both sides of each limit: 2000 and 2001 for the first message, 8333 and 8334 for
    // sending, 10000 and 10001 for building at all.
    const QList<Case> cases{
        {0, false, 0, "", false},
        {1, true, 30 * 16, "", false},
        {2000, true, InvertibleBloomFilter::numBuckets(2000) * 16, "", false},
        {2001, true, InvertibleBloomFilter::numBuckets(2001) * 16, large, false},
        // 12499 buckets: 199984 bytes, still sent; 12501: 200016, not sent.
        {8333, true, 199984, large, false},
        {8334, true, 0, large, true},
        {10000, true, 0, large, true},
        {10001, false, 0, tooLarge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estimate);
        LogCapture capture;
        const std::optional<QByteArray> filter = SynchronizationServer::invertibleBloomFilterFor(c.estimate, reader);
        // Must hold before the size is looked at: a missing value and an empty array are different
        // answers, and the rows from 8334 to 10000 expect the second.
        ASSERT_EQ(filter.has_value(), c.filter);
        if (filter) {
            EXPECT_EQ(filter->size(), c.filterBytes);
            if (!filter->isEmpty()) {
                // A filter of the store's key prefixes.
                InvertibleBloomFilter expected(c.estimate);
                // Insertion order does not affect a bloom filter, so one built here from the same
                // keys and the same estimate must match byte for byte.
                for (const QByteArray& key : reader.keys())
                    expected.insert(std::uint64_t(Key::prefix(key)));
                EXPECT_EQ(*filter, expected.serialize());
            }
        }
        // At most one verbose entry is expected: above 10000 only the second message appears,
        // although the estimate is also above 2000.
        EXPECT_EQ(capture.count(Severity::Verbose), c.verbose.isEmpty() ? 0 : 1);
        if (!c.verbose.isEmpty()) {
            EXPECT_TRUE(capture.contains(Severity::Verbose, c.verbose));
        }
        // Tested for absence as well: the warning belongs only to filters that were built and then
        // held back.
        EXPECT_EQ(capture.contains(Severity::Warning, "Invertible bloom filter is very large, not transmitting"),
                  c.warning);
    }
}

TEST_F(SyncServerPrefixTest, ManyPrefixesAreLoggedAndStillServed)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store metadata = metadataOf(project);
    // Only these 20 keys are asked for; the 50 from the next seed are there to show that
    // unrequested keys stay out of the answer.
    const Set<QByteArray> wanted = fill(metadata, 20, 6);
    fill(metadata, 50, 7);
    Set<qint64> prefixes;
    for (const QByteArray& key : wanted)
        prefixes.insert(Key::prefix(key));
    // Fills the request up with small numbers, about 5981 of them, to one more than the limit of
    // 6000. They stand for prefixes that no stored key has; a key that did match one would show up
    // as a surplus in the answer.
    for (qint64 i = 0; prefixes.size() < 6001; ++i)
        prefixes.insert(i);

    LogCapture capture;
    const ListKeysResult result =
        server->listKeysByPrefix(remote, ListKeysByPrefixRequest(hashFrom(remote, project), prefixes, syncKvMetadata));
    EXPECT_EQ(bytesOf(result.keySet()), wanted);
    EXPECT_EQ(result.uuidHash(), hashTo(remote, project));
    EXPECT_EQ(result.storageDomain(), syncKvMetadata);
    // Going over the limit is reported once as a bug, yet the request is carried out in full, as
    // the key set above shows.
    EXPECT_EQ(capture.count(Severity::Bug), 1);
    EXPECT_TRUE(capture.fullMessages().filter("request.prefixes().size() > 6000").size() == 1)
        << qPrintable(capture.fullMessages().join("|"));
    // Comes from the filler numbers, for which the store has no key; the 20 real prefixes were all
    // found.
    EXPECT_TRUE(capture.contains(Severity::Warning, "Not all keys client requested could be found"));

    // 6000 are no fault; every prefix found, no Warning either.
    capture.clear();
    // Just the 20 real prefixes this time, so both causes of the earlier entries are gone: the
    // size is under the limit and nothing is left unfound.
    Set<qint64> exact;
    for (const QByteArray& key : wanted)
        exact.insert(Key::prefix(key));
    const ListKeysResult found =
        server->listKeysByPrefix(remote, ListKeysByPrefixRequest(hashFrom(remote, project), exact, syncKvMetadata));
    EXPECT_EQ(bytesOf(found.keySet()), wanted);
    EXPECT_EQ(capture.count(Severity::Bug), 0);
    EXPECT_EQ(capture.count(Severity::Warning), 0);
}

// Once the project is found, a refusal still carries its hash but no domain and no keys; if the
// hash names no project, the answer is a plain default result.
TEST_F(SyncServerPrefixTest, OutsidersAndOtherDomainsGetOnlyTheHash)
{
    ProjectDescriptor& project = newProject();
    const PeerKey member = admit(project);
    const PeerKey outsider = stranger();
    const Set<QByteArray> keys = fill(metadataOf(project), 5, 8);
    Set<qint64> prefixes;
    for (const QByteArray& key : keys)
        prefixes.insert(Key::prefix(key));

    const qint64 before = statistic("syncserver.listkeysbyprefix.remote.not.in.project");
    // Domain and key set stay at their defaults, so comparing whole results also proves that
    // neither was filled in.
    ListKeysResult onlyHash;
    onlyHash.uuidHash(hashTo(outsider, project));
    EXPECT_EQ(server->listKeysByPrefix(outsider,
                                       ListKeysByPrefixRequest(hashFrom(outsider, project), prefixes, syncKvMetadata)),
              onlyHash);
    EXPECT_EQ(statistic("syncserver.listkeysbyprefix.remote.not.in.project"), before + 1);

    LogCapture capture;
    // The hash depends on the remote's key as well as the project, so the expected one is made
    // anew for the member.
    onlyHash.uuidHash(hashTo(member, project));
    EXPECT_EQ(server->listKeysByPrefix(member, ListKeysByPrefixRequest(hashFrom(member, project), prefixes, "content")),
              onlyHash);
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid storage domain."));

    const qint64 unknown = statistic("syncserver.listkeysbyprefix.projecthash.mismatch");
    EXPECT_EQ(server->listKeysByPrefix(member, ListKeysByPrefixRequest(QByteArray(32, 'u'), prefixes, syncKvMetadata)),
              ListKeysResult());
    EXPECT_EQ(statistic("syncserver.listkeysbyprefix.projecthash.mismatch"), unknown + 1);
}

// The limit counts the keys of one request: 30 are served, and one more makes the whole request
// fail rather than being cut down.
TEST_F(SyncServerGetValuesTest, ThirtyKeysAreServedThirtyOneRefused)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store content = contentOf(project);
    QList<QPair<QByteArray, qint64>> wanted;
    // Waiting on each put is possible because this store answers without the event loop; the test
    // with the delayed store has to pump instead.
    for (quint32 i = 0; i < 31; ++i)
        wanted.append({content.put(SyncServerTesting::syncServerValue(i, 9), false).result(), 0});
    content.writer().commit().waitForFinished();

    const QFuture<QByteArray> thirty =
        server->getValues(remote, GetValuesRequest(hashFrom(remote, project), offsets(wanted.mid(0, 30)), "content"));
    ASSERT_TRUE(pumpUntil([&] { return thirty.isFinished(); }));
    const GetValuesResult answer = answerOf(thirty);
    EXPECT_EQ(answer.uuidHash(), hashTo(remote, project));
    EXPECT_EQ(answer.storageDomain(), "content");
    const Set<KeyValueResult> results = answer.keyValueResultSet().keyValueResults();
    ASSERT_EQ(results.size(), 30);
    // The set has no order, so each result is checked against the store through the key it
    // carries.
    for (const KeyValueResult& result : results) {
        EXPECT_TRUE(result.isComplete());
        EXPECT_EQ(content.get(result.key()).result(), result.value());
    }

    LogCapture capture;
    // The refusal is thrown by the call itself; the lambda ignores the returned future, so an
    // error kept inside it would not be noticed here.
    EXPECT_EQ(thrownMessage([&] {
                  server->getValues(remote, GetValuesRequest(hashFrom(remote, project), offsets(wanted), "content"));
              }),
              "Client is asking for too many keys, reduce batch size.");
    EXPECT_TRUE(capture.contains(Severity::Error, "Client is asking for too many keys, reduce batch size."));
}

TEST_F(SyncServerGetValuesTest, DomainsOffsetsAndAbsentKeys)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    const QByteArray value = SyncServerTesting::syncServerValue(1, 10);
    const QByteArray contentKey = contentOf(project).put(value, false).result();
    contentOf(project).writer().commit().waitForFinished();
    // Held by the metadata store only, which makes it a key that exists in the project but must
    // not be found through the content domain.
    const QByteArray metadataKey = *fill(metadataOf(project), 1, 11).begin();
    const QByteArray absent(32, 'a');

    // An empty domain is the content store, and is answered as "content".
    const QFuture<QByteArray> fromContent =
        server->getValues(remote, GetValuesRequest(hashFrom(remote, project),
                                                   offsets({{contentKey, 0}, {metadataKey, 0}, {absent, 0}}), ""));
    ASSERT_TRUE(pumpUntil([&] { return fromContent.isFinished(); }));
    const GetValuesResult content = answerOf(fromContent);
    EXPECT_EQ(content.storageDomain(), "content");
    QMap<QByteArray, KeyValueResult> byKey;
    for (const KeyValueResult& result : content.keyValueResultSet().keyValueResults())
        byKey.insert(result.key(), result);
    // Keys that are not held still get an entry, so the client can tell a missing key from one
    // that was never answered.
    ASSERT_EQ(byKey.size(), 3);
    EXPECT_EQ(byKey[contentKey].value(), value);
    // Neither the other store's key nor an absent one is held: empty, size 0.
    for (const QByteArray& key : {metadataKey, absent}) {
        EXPECT_TRUE(byKey[key].value().isEmpty());
        // The total size separates a missing key from an offset past the end: both come with an
        // empty value, but the latter still reports the full 48 bytes.
        EXPECT_EQ(byKey[key].totalValueSize(), 0);
    }

    const QFuture<QByteArray> fromMetadata = server->getValues(
        remote, GetValuesRequest(hashFrom(remote, project), offsets({{metadataKey, 0}}), syncKvMetadata));
    ASSERT_TRUE(pumpUntil([&] { return fromMetadata.isFinished(); }));
    const GetValuesResult metadata = answerOf(fromMetadata);
    EXPECT_EQ(metadata.storageDomain(), syncKvMetadata);
    ASSERT_EQ(metadata.keyValueResultSet().keyValueResults().size(), 1);
    EXPECT_EQ(metadata.keyValueResultSet().keyValueResults().begin()->value(),
              metadataOf(project).get(metadataKey).result());

    // Offsets at full 64-bit width: 2^32 + 10 is not 10.
    const QList<QPair<qint64, QByteArray>> parts{{-5, value},
                                                  {10, value.mid(10)},
                                                  {(qint64(1) << 32) + 10, QByteArray()},
                                                  {qint64(1) << 40, QByteArray()}};
    // A negative offset gives the whole value and 10 gives the last 38 of 48 bytes. Cut to 32
    // bits, 2^32 + 10 would be 10 and 2^40 would be 0, so both would wrongly carry data; at full
    // width they lie past the end and carry nothing.
    for (const auto& [offset, carried] : parts) {
        SCOPED_TRACE(offset);
        const QFuture<QByteArray> part = server->getValues(
            remote, GetValuesRequest(hashFrom(remote, project), offsets({{contentKey, offset}}), "content"));
        ASSERT_TRUE(pumpUntil([&] { return part.isFinished(); }));
        const Set<KeyValueResult> results = answerOf(part).keyValueResultSet().keyValueResults();
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.begin()->value(), carried);
        // The total is that of the whole value, whatever part was carried, so a client can tell
        // how much it still lacks.
        EXPECT_EQ(results.begin()->totalValueSize(), value.size());
    }

    // Two offsets of one key: both are read, and the answer goes with the
    // first read to finish.
    const QFuture<QByteArray> twice = server->getValues(
        remote, GetValuesRequest(hashFrom(remote, project), offsets({{contentKey, 0}, {contentKey, 10}}), "content"));
    ASSERT_TRUE(pumpUntil([&] { return twice.isFinished(); }));
    const Set<KeyValueResult> once = answerOf(twice).keyValueResultSet().keyValueResults();
    // Results are kept by key, so the two reads give one entry; which of them it holds depends on
    // timing, and both are accepted.
    ASSERT_EQ(once.size(), 1);
    EXPECT_TRUE(once.begin()->value() == value || once.begin()->value() == value.mid(10));

    LogCapture capture;
    // The thrown message has no full stop while the logged one does, so the two texts are compared
    // separately.
    EXPECT_EQ(thrownMessage([&] {
                  server->getValues(remote, GetValuesRequest(hashFrom(remote, project), offsets({{contentKey, 0}}),
                                                             "elsewhere"));
              }),
              "Invalid storage domain");
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid storage domain."));
}

TEST_F(SyncServerGetValuesTest, ARequestWithoutKeysIsAnsweredAtOnce)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    const QFuture<QByteArray> answer =
        server->getValues(remote, GetValuesRequest(hashFrom(remote, project), KeyOffsetSet(), "content"));
    // Checked without running the event loop: with no read to wait for, nothing would come later
    // to finish the future.
    ASSERT_TRUE(answer.isFinished());
    const GetValuesResult result = answerOf(answer);
    EXPECT_EQ(result.uuidHash(), hashTo(remote, project));
    EXPECT_EQ(result.storageDomain(), "content");
    EXPECT_TRUE(result.keyValueResultSet().keyValueResults().isEmpty());
}

TEST_F(SyncServerGetValuesTest, RefusalsFailWithTheirMessageAndStatistic)
{
    ProjectDescriptor& project = newProject();
    const PeerKey member = admit(project);
    const PeerKey outsider = stranger();
    // The key is in no store, which does not matter: the requests are turned down on the remote or
    // the project before a value could be missed.
    const KeyOffsetSet one = offsets({{QByteArray(32, 'k'), 0}});

    const qint64 notMember = statistic("syncserver.getvalues.remote.not.in.project");
    EXPECT_EQ(thrownMessage([&] { server->getValues(outsider, GetValuesRequest(hashFrom(outsider, project), one, "")); }),
              "Remote is not in project");
    // getValue names the project by its plain uuid, not by a hash, and words its refusal
    // differently from getValues.
    EXPECT_EQ(thrownMessage([&] {
                  server->getValue(outsider, GetValueRequest(project.projectUuid(), 0, QByteArray(32, 'k')));
              }),
              "Client is not in project");
    // Both procedures count on the same statistic, hence two more after one refusal from each.
    EXPECT_EQ(statistic("syncserver.getvalues.remote.not.in.project"), notMember + 2);

    const qint64 mismatch = statistic("syncserver.getvalues.projecthash.mismatch");
    // Created only now, so the warnings counted at the end come from the two project mismatches
    // and not from the membership refusals above.
    LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { server->getValues(member, GetValuesRequest(hashTo(member, project), one, "")); }),
              "Could not find project with this hashed project uuid.");
    EXPECT_EQ(thrownMessage([&] {
                  // A uuid that no project has is reported as a project that is not active, but is
                  // counted as a hash mismatch.
                  server->getValue(member, GetValueRequest(QByteArray(16, 'u'), 0, QByteArray(32, 'k')));
              }),
              member.toTag() + " project is not active");
    EXPECT_EQ(statistic("syncserver.getvalues.projecthash.mismatch"), mismatch + 2);
    EXPECT_EQ(capture.count(Severity::Warning), 2);
}

// Selector 0 reads the metadata store and the other values tried, negative ones included, read the
// content store.
TEST_F(SyncServerGetValuesTest, GetValueReadsTheStoreItsSelectorNames)
{
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    const QByteArray contentValue = SyncServerTesting::syncServerValue(2, 12);
    const QByteArray contentKey = contentOf(project).put(contentValue, false).result();
    contentOf(project).writer().commit().waitForFinished();
    const QByteArray metadataKey = *fill(metadataOf(project), 1, 13).begin();
    const QByteArray metadataValue = metadataOf(project).get(metadataKey).result();
    // A key that is not found reads as an empty value, so an empty expectation in the first row
    // could not tell a hit from a miss.
    ASSERT_FALSE(metadataValue.isEmpty());

    struct Case {
        qint64 selector;
        QByteArray key;
        QByteArray value;
    };
    // The two rows with an empty result ask for a key that only the other store holds, which
    // proves that the selector does not fall back to the second store.
    for (const Case& c : QList<Case>{{0, metadataKey, metadataValue},
                                     {0, contentKey, QByteArray()},
                                     {1, contentKey, contentValue},
                                     {7, contentKey, contentValue},
                                     {-1, metadataKey, QByteArray()}}) {
        SCOPED_TRACE(c.selector);
        const QFuture<QByteArray> read = server->getValue(remote, GetValueRequest(project.projectUuid(), c.selector, c.key));
        ASSERT_TRUE(pumpUntil([&] { return read.isFinished(); }));
        // The future holds the bare value, with no envelope to decode as in getValues.
        EXPECT_EQ(read.result(), c.value);
    }
}

TEST_F(SyncServerGetValuesTest, GetValueRequestsThatDoNotDecodeFail)
{
    const QByteArray uuid(16, 'p');
    const QByteArray whole = RPC::Payload<GetValueRequest>::encode(GetValueRequest(uuid, 7, QByteArray(32, 'k')));
    // Bytes after the last element are ignored, so a longer payload decodes to the same request.
    EXPECT_EQ(RPC::Payload<GetValueRequest>::decode(whole + "tail"), GetValueRequest(uuid, 7, QByteArray(32, 'k')));
    LogCapture capture;
    EXPECT_EQ(thrownMessage([] { RPC::Payload<GetValueRequest>::decode(QByteArray()); }),
              "dataSize needs to be positive");
    // The first length prefix claims more than the payload holds.
    QByteArray overlong = whole;
    overlong[0] = char(100);
    // The payload is cut to 40 bytes, so an element of 100 cannot fit and the decoder must stop
    // instead of reading past the end.
    EXPECT_EQ(thrownMessage([&] { RPC::Payload<GetValueRequest>::decode(overlong.left(40)); }),
              "Invalid size for element");
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not read entire bytearray."));
}

TEST_F(SyncServerGetValuesTest, ValueProceduresReturnBeforeAnyReadFinishes)
{
    // A content store that answers 300 ms later, from a timer on this thread:
    // a server that waited for a read here would never return.
    database().setContentStoreTemplate(QJsonObject{{"type", "MemoryAsync"}, {"delay", 300}});
    // Made after the template is set, so that the project's content store is the delayed one.
    ProjectDescriptor& project = newProject();
    const PeerKey remote = admit(project);
    ContentAddressed::Store content = contentOf(project);
    QList<QPair<QByteArray, qint64>> wanted;
    for (quint32 i = 0; i < 3; ++i) {
        // Answered by the timer on this thread: wait by running the loop.
        const QFuture<QByteArray> put = content.put(SyncServerTesting::syncServerValue(i, 14), false);
        ASSERT_TRUE(pumpUntil([&] { return put.isFinished(); }));
        wanted.append({put.result(), 0});
    }
    const QFuture<void> committed = content.writer().commit();
    ASSERT_TRUE(pumpUntil([&] { return committed.isFinished(); }));

    const QFuture<QByteArray> values =
        server->getValues(remote, GetValuesRequest(hashFrom(remote, project), offsets(wanted), "content"));
    const QFuture<QByteArray> value =
        server->getValue(remote, GetValueRequest(project.projectUuid(), 1, wanted.first().first));
    // The loop has not run since the two calls, so the timer that answers the reads cannot have
    // fired, however slow the machine is; this check does not depend on timing.
    EXPECT_FALSE(values.isFinished());
    EXPECT_FALSE(value.isFinished());
    ASSERT_TRUE(pumpUntil([&] { return values.isFinished() && value.isFinished(); }));
    EXPECT_EQ(answerOf(values).keyValueResultSet().keyValueResults().size(), 3);
    EXPECT_EQ(value.result(), SyncServerTesting::syncServerValue(0, 14));
}

// Drives the collector by hand, without a server or store: it is given the answer's header and the
// keys still awaited, and finishes its future when the last of them is reported.
TEST(SyncServerAsyncFetchTest, CompletesOnceWhenEveryKeyHasReported)
{
    // Only the hash and the domain are set; they must come out unchanged in the finished answer.
    GetValuesResult started;
    started.uuidHash(QByteArray(32, 'h'));
    started.storageDomain("content");
    const QByteArray a(32, 'a');
    const QByteArray b(32, 'b');
    QFuture<QByteArray> future;
    {
        AsyncFetch fetch(started, Set<QByteArray>{a, b});
        future = fetch.future();
        fetch.received(KeyOffset(a, 0), "first");
        EXPECT_FALSE(future.isFinished());
        // A failed key counts as reported too; otherwise one bad read would keep the whole answer
        // back.
        fetch.failed(b);
        ASSERT_TRUE(future.isFinished());
        // Late reports change nothing.
        fetch.received(KeyOffset(a, 2), "late");
        // This key has already been reported as failed, so a value arriving now must not bring it
        // into the answer.
        fetch.received(KeyOffset(b, 0), "late");
    }
    // A second completion would show up as a second result.
    ASSERT_EQ(future.resultCount(), 1);
    const GetValuesResult answer = RPC::Payload<GetValuesResult>::decode(future.result());
    EXPECT_EQ(answer.uuidHash(), started.uuidHash());
    EXPECT_EQ(answer.storageDomain(), "content");
    // Only the received key has an entry, with 5 as the length of "first". The failed key is left
    // out, whereas a key that is merely absent from the store is answered with an empty value.
    EXPECT_EQ(answer.keyValueResultSet().keyValueResults(),
              (Set<KeyValueResult>{KeyValueResult(a, "first", 5, QByteArray())}));

    // Gone before it completed: the asking side is not left waiting.
    QFuture<QByteArray> abandoned;
    {
        AsyncFetch fetch(started, Set<QByteArray>{a});
        abandoned = fetch.future();
    }
    // Destroying the collector with a key outstanding both cancels and finishes the future, so a
    // waiter wakes up and can see that there is no result to read.
    EXPECT_TRUE(abandoned.isFinished());
    EXPECT_TRUE(abandoned.isCanceled());
}

} // namespace

} // namespace SyncServerKeyValueTestLocal
