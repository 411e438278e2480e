// The records of key listing, reconciliation and proof, and the wire forms of
// every synchronization record: written without type identifier they read
// back equal, also with bytes after them; with it, the identifier leads.
#include "Pylvan/Sync/EstimateDifferenceRequest.h"
#include "Pylvan/Sync/EstimateDifferenceResult.h"
#include "Pylvan/Sync/GetValuesRequest.h"
#include "Pylvan/Sync/GetValuesResult.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/KeySet.h"
#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/ListKeysRequest.h"
#include "Pylvan/Sync/ListKeysResult.h"
#include "Pylvan/Sync/ProveUuidRequest.h"
#include "Pylvan/Sync/ProveUuidResponse.h"

#include "Pylvan/RecordBytes.h"
#include "Support/Thrown.h"

#include "Wemba/Model/SimpleHash.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/Serialization.h"

#include <gtest/gtest.h>

namespace ListingRecordsTestLocal {

namespace {

const QByteArray hashA(32, 'a');

// Written without type identifier, read back at offset 0 with and without
// bytes after it; written with it, read back through the type description.
template <typename T>
void expectRoundTrip(const T& record, const char* name)
{
    const QByteArray payload = ModelToBix::convert(record, false);
    for (const QByteArray& trailing : {QByteArray(), QByteArray("\x00\x01trailing", 10), QByteArray(3, '\xff')}) {
        quint64 offset = 0;
        const T back = Serialization::For<T>::decode(payload + trailing, offset);
        EXPECT_EQ(back, record) << name << " + " << trailing.size();
        EXPECT_EQ(offset, quint64(payload.size())) << name;
        EXPECT_EQ(ModelToBix::convert(back, false), payload) << name;
    }
    const QByteArray stored = ModelToBix::convert(record, true);
    EXPECT_TRUE(stored.startsWith(T::TypeIdentifier)) << name;
    EXPECT_EQ(stored.mid(16), payload) << name;
    EXPECT_EQ(roundTrip(record), record) << name;
    // The empty record too.
    quint64 offset = 0;
    EXPECT_EQ(Serialization::For<T>::decode(ModelToBix::convert(T(), false), offset), T()) << name;
}

} // namespace

TEST(ListingRecords, TypeIdentifiers)
{
    EXPECT_EQ(KeySet::TypeIdentifier.toHex(), "e063af7476e780158ba0b0b456597848");
    EXPECT_EQ(ListKeysRequest::TypeIdentifier.toHex(), "14ed5f3f3cc1e2fabdd069f1c063cbce");
    EXPECT_EQ(ListKeysResult::TypeIdentifier.toHex(), "1dc201882ff15d4d694dbfa98c7d3165");
    EXPECT_EQ(EstimateDifferenceRequest::TypeIdentifier.toHex(), "81b2b6a88b051c71f9b1562b60410ac7");
    EXPECT_EQ(EstimateDifferenceResult::TypeIdentifier.toHex(), "569674619d58c29ffe67bfe8660b6b50");
    EXPECT_EQ(ListKeysByPrefixRequest::TypeIdentifier.toHex(), "a73b5a11d536e5d13477b725b67d0dcf");
    EXPECT_EQ(ProveUuidRequest::TypeIdentifier.toHex(), "e077868134202831fec452321b732a6d");
    EXPECT_EQ(ProveUuidResponse::TypeIdentifier.toHex(), "db84af2a3e21882574b19702f475435a");
    // Field names and order, as the type description gives them.
    QStringList names;
    const ObjectInfo info = EstimateDifferenceResult::objectInfo();
    for (const FieldInfo& field : info.fields())
        names << field.name();
    EXPECT_EQ(names, QStringList({"uuidHash", "estimatedDifference", "invertibleBloomFilter", "storageDomain"}));
}

TEST(ListingRecords, EveryRecordRoundTrips)
{
    const Key key(QByteArray::fromHex("00ff10"));
    const KeySet keys({Key("b"), Key("aa"), Key(QByteArray(64, 'k'))});
    const KeyOffsetSet offsets({KeyOffset("k", 0), KeyOffset("k", 10), KeyOffset(QByteArray(64, 'x'), -1)});
    const KeyValueResult result("k", "value", 1LL << 40, QByteArray(16, 'h'));
    const KeyValueResultSet results({result, KeyValueResult("l", "", 0, {})});

    expectRoundTrip(key, "Key");
    expectRoundTrip(KeyOffset("k", std::numeric_limits<long long>::min()), "KeyOffset");
    expectRoundTrip(offsets, "KeyOffsetSet");
    expectRoundTrip(GetValuesRequest(hashA, offsets, "metadata"), "GetValuesRequest");
    expectRoundTrip(result, "KeyValueResult");
    expectRoundTrip(results, "KeyValueResultSet");
    expectRoundTrip(GetValuesResult(hashA, results, "content"), "GetValuesResult");
    expectRoundTrip(keys, "KeySet");
    expectRoundTrip(ListKeysRequest(hashA, key, "metadata"), "ListKeysRequest");
    expectRoundTrip(ListKeysResult(hashA, keys, "metadata"), "ListKeysResult");
    expectRoundTrip(EstimateDifferenceRequest(hashA, QByteArray(25920, '\x5a'), "metadata"),
                    "EstimateDifferenceRequest");
    expectRoundTrip(EstimateDifferenceResult(hashA, -3, QByteArray(480, '\x01'), "metadata"),
                    "EstimateDifferenceResult");
    expectRoundTrip(ListKeysByPrefixRequest(hashA, {5, -3, 7, std::numeric_limits<qint64>::min()}, "metadata"),
                    "ListKeysByPrefixRequest");
    expectRoundTrip(ProveUuidRequest(hashA), "ProveUuidRequest");
    expectRoundTrip(ProveUuidResponse(hashA), "ProveUuidResponse");
}

TEST(ListingRecords, PrefixesAreWrittenAscendingWhateverTheInsertionOrder)
{
    Set<qint64> first;
    for (qint64 prefix : {5, -3, 7})
        first.insert(prefix);
    Set<qint64> second;
    for (qint64 prefix : {7, 5, -3})
        second.insert(prefix);
    const ListKeysByPrefixRequest a(hashA, first, "metadata");
    const ListKeysByPrefixRequest b(hashA, second, "metadata");
    const QByteArray bytes = ModelToBix::convert(a, false);
    EXPECT_EQ(bytes, ModelToBix::convert(b, false));
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a, 0), qHash(b, 0));
    // The set as Bix writes it: the count, then -3, 5, 7 as zigzag varints.
    const QByteArray set = Bix::writeUint(3) + Bix::writeSint(-3) + Bix::writeSint(5) + Bix::writeSint(7);
    EXPECT_EQ(set.toHex(), "03050a0e");
    EXPECT_TRUE(bytes.contains(set)) << bytes.toHex().constData();
    EXPECT_LT(bytes.indexOf(set), bytes.indexOf("metadata"));
}

TEST(ListingRecords, SettingPrefixesThatDoNotConvertKeepsTheOldOnes)
{
    ListKeysByPrefixRequest request(hashA, {1, 2}, "metadata");
    EXPECT_FALSE(request.data()->set(1, QVariantList{QVariant::fromValue(Key("x"))}));
    EXPECT_FALSE(request.data()->set(1, QVariant::fromValue(Key("x"))));
    EXPECT_EQ(request.prefixes(), (Set<qint64>{1, 2}));
    EXPECT_TRUE(request.data()->set(1, QVariantList{QVariant(qlonglong(-4))}));
    EXPECT_EQ(request.prefixes(), (Set<qint64>{-4}));
    EXPECT_FALSE(request.data()->get(3).isValid());
    EXPECT_FALSE(request.data()->set(3, QVariant("x")));
}

TEST(ListingRecords, KeySetsAndTheEndOfAListing)
{
    // Equal whatever the insertion order; an emptied set equals the empty one.
    EXPECT_EQ(KeySet({Key("a"), Key("b")}), KeySet({Key("b"), Key("a")}));
    KeySet emptied({Key("a")});
    emptied.keys(Set<Key>());
    EXPECT_EQ(emptied, KeySet());
    EXPECT_EQ(KeySet(Set<Key>()), KeySet());
    // Of two sets of different sizes the smaller orders first, whatever the keys.
    EXPECT_LT(KeySet({Key("z")}).compare(KeySet({Key("a"), Key("b")})), 0);
    // Keys order by length, then bytes.
    EXPECT_LT(Key("zz").compare(Key("aaa")), 0);
    EXPECT_LT(Key(QByteArray::fromHex("7f")).compare(Key(QByteArray::fromHex("80"))), 0);

    // An answer with no keys, read from the wire, ends the listing.
    const ListKeysResult last(hashA, KeySet(), "metadata");
    quint64 offset = 0;
    EXPECT_EQ(Serialization::For<ListKeysResult>::decode(ModelToBix::convert(last, false), offset).keySet(),
              KeySet());
    // The first request of a listing carries the empty key.
    EXPECT_TRUE(ListKeysRequest(hashA, Key(), "metadata").key().key().isEmpty());
}

// A count that the bytes cannot hold is refused, not reserved: a set of 2^40
// prefixes in 20 bytes, a key set of 2^40 keys, a byte array of 2^40 bytes.
TEST(ListingRecords, HugeCountsInShortInputsAreRefused)
{
    const QByteArray huge = Bix::writeUint(1ULL << 40);
    const QByteArray prefixes = Bix::writeByteArray(hashA.left(4)) + huge + Bix::writeSint(1);
    ASSERT_LE(prefixes.size(), 20);
    quint64 offset = 0;
    ListKeysByPrefixRequest request;
    try {
        request = Serialization::For<ListKeysByPrefixRequest>::decode(prefixes, offset);
    } catch (const RuntimeException&) {
    }
    EXPECT_LE(request.prefixes().size(), 1);

    offset = 0;
    KeySet keys;
    try {
        keys = Serialization::For<KeySet>::decode(huge + Bix::writeByteArray("k"), offset);
    } catch (const RuntimeException&) {
    }
    EXPECT_LE(keys.keys().size(), 1);

    offset = 0;
    ProveUuidRequest proof;
    try {
        proof = Serialization::For<ProveUuidRequest>::decode(huge + QByteArray(10, 'x'), offset);
    } catch (const RuntimeException&) {
    }
    EXPECT_TRUE(proof.uuidHash().isEmpty());
}

} // namespace ListingRecordsTestLocal
