// The records of the value exchange: key prefixes, the parts of a value and
// how they are joined and checked, and the records' wire forms.
#include "Pylvan/Sync/GetValuesRequest.h"
#include "Pylvan/Sync/GetValuesResult.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/KeyOffset.h"
#include "Pylvan/Sync/KeyOffsetSet.h"
#include "Pylvan/Sync/KeyValueResult.h"
#include "Pylvan/Sync/KeyValueResultSet.h"

#include "Pylvan/Constants.h"
#include "Support/LogCapture.h"

#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <vector>

namespace ValueRecordsTestLocal {

namespace {

// Runs the value records through tables of cases, mostly on one 100-byte value that is cut into
// parts, hashed, checked and joined again. A step of 7 repeats only after 256 bytes, so all bytes
// of that value differ and a part cut at the wrong place shows. Refusals are judged twice, by the
// returned bool and by the invariant lines that failedInvariants reads from a log capture, which
// must therefore exist before the checked call. The last tests cover type identifiers, wire bytes,
// sorted sets and access to fields by index.
QByteArray bytes(int size, int seed = 0)
{
    QByteArray value(size, '\0');
    for (int i = 0; i < size; ++i)
        value[i] = char(i * 7 + seed);
    return value;
}

// The conditions of the Bug lines logged while the capture lived.
QStringList failedInvariants(const TestSupport::LogCapture& capture)
{
    QStringList conditions;
    for (const LogEvent& event : capture.events()) {
        // Matches the template with its placeholder unfilled; the failed condition is in the
        // event's variables. Bug lines with any other template are left out of the result.
        if (event.severity == Severity::Bug && event.messageTemplate == "Invariant {condition} failed")
            conditions << event.variables.value("condition").toString();
    }
    return conditions;
}

} // namespace

TEST(ValueRecords, KeyPrefix)
{
    struct Case {
        QByteArray key;
        long long prefix;
    };
    // A 32-byte key of which only the first eight bytes count. As a signed number they are -2^56 +
    // 1 = -72057594037927935.
    QByteArray high = QByteArray::fromHex("ff00000000000001");
    high += QByteArray(24, 'z');
    // The first eight bytes are read as a big-endian signed number, and a shorter key is not
    // padded on the right: 0102 gives 1 * 256 + 2 = 258. A lone ff is 255, since the sign bit is
    // reached only with eight bytes.
    const std::vector<Case> cases{
        {QByteArray(), 0},
        {QByteArray::fromHex("01"), 1},
        {QByteArray::fromHex("0102"), 258},
        {QByteArray::fromHex("ff"), 255},
        {high, -72057594037927935LL},
        {QByteArray::fromHex("0102030405060708"), 0x0102030405060708LL},
        {QByteArray::fromHex("010203040506070809ff"), 0x0102030405060708LL},
        {QByteArray::fromHex("8000000000000000"), std::numeric_limits<long long>::min()},
        {QByteArray::fromHex("ffffffffffffffff"), -1},
        {QByteArray::fromHex("7fffffffffffffff00"), std::numeric_limits<long long>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Key::prefix(c.key), c.prefix) << c.key.toHex().constData();
}

TEST(ValueRecords, FromCutsTheStoredValueAtTheOffset)
{
    const QByteArray value = bytes(100);
    struct Case {
        long long offset;
        int partSize;
    };
    // A negative offset counts as 0 and gives the whole value; an offset at or past the end gives
    // an empty part, not an error.
    const std::vector<Case> cases{
        {0, 100}, {1, 99}, {99, 1}, {100, 0}, {101, 0}, {1LL << 40, 0}, {std::numeric_limits<long long>::max(), 0},
        {-5, 100}, {std::numeric_limits<long long>::min(), 100},
        // Not cut to 32 bits: 2^32 + 10 is past the end, not offset 10.
        {(1LL << 32) + 10, 0},
    };
    for (const Case& c : cases) {
        const KeyValueResult result = KeyValueResult::from(value, KeyOffset("key", c.offset));
        EXPECT_EQ(result.key(), "key") << c.offset;
        // The part is the tail that starts at the offset: offset 99 leaves the last byte, offset 1
        // the last 99.
        EXPECT_EQ(result.value(), value.right(c.partSize)) << c.offset;
        // The total stays that of the stored value however small the part is, which lets a
        // receiver see that bytes are lacking.
        EXPECT_EQ(result.totalValueSize(), 100) << c.offset;
        // Cutting does not hash. A partial result needs calculateHash() as well, because isValid()
        // refuses a part without a hash.
        EXPECT_TRUE(result.valueHash().isEmpty()) << c.offset;
        EXPECT_EQ(result.isComplete(), c.partSize == 100) << c.offset;
    }
    // The empty value is complete at any offset.
    EXPECT_TRUE(KeyValueResult::from(QByteArray(), KeyOffset("key", 5)).isComplete());
}

TEST(ValueRecords, ValueHashIsKeyedAndSixteenBytes)
{
    const QByteArray value = bytes(100);
    KeyValueResult result = KeyValueResult::from(value, KeyOffset("key", 0));
    // Takes the stored value as an argument, because a partial result holds only its tail while
    // the hash covers the whole.
    result.calculateHash(value);
    EXPECT_EQ(result.valueHash().size(), 16);
    EXPECT_EQ(result.valueHash(), KeyValueResult::hashOf(value));
    // Same length, but every byte is one higher, so only the content can make the hashes differ.
    EXPECT_NE(KeyValueResult::hashOf(value), KeyValueResult::hashOf(bytes(100, 1)));
    // Keccak-256 of the salt and the value, cut to 16 bytes.
    const QByteArray salt(PylvanConstants::valueHashSalt, int(sizeof PylvanConstants::valueHashSalt));
    // The salt goes before the value, and the first 16 of the 32 digest bytes are kept. Keccak_256
    // in Qt is not Sha3_256: the padding differs, and so do the digests.
    EXPECT_EQ(result.valueHash(), QCryptographicHash::hash(salt + value, QCryptographicHash::Keccak_256).left(16));
}

TEST(ValueRecords, Validity)
{
    const QByteArray value = bytes(100);
    const QByteArray hash = KeyValueResult::hashOf(value);
    struct Case {
        const char* name;
        KeyValueResult result;
        bool valid;
        QString invariant;
    };
    // An empty invariant means that nothing may be logged. A complete value with the wrong hash is
    // invalid without a Bug line, while an empty key, a total below the size and a part without a
    // hash each log their condition.
    const std::vector<Case> cases{
        {"empty record", KeyValueResult(), false, "key().isEmpty()"},
        {"complete without hash", KeyValueResult("k", value, 100, {}), true, {}},
        {"complete with its hash", KeyValueResult("k", value, 100, hash), true, {}},
        {"complete with another hash", KeyValueResult("k", value, 100, KeyValueResult::hashOf("x")), false, {}},
        {"longer than the total", KeyValueResult("k", value, 99, hash), false, "totalValueSize() < value().size()"},
        {"partial without hash", KeyValueResult("k", value.left(10), 100, {}), false,
         "totalValueSize() > value().size() && valueHash().isEmpty()"},
        {"partial with a hash", KeyValueResult("k", value.left(10), 100, hash), true, {}},
        {"partial with a wrong hash", KeyValueResult("k", value.left(10), 100, QByteArray(16, 'x')), true, {}},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so lines logged by one case are not counted for the next.
        TestSupport::LogCapture capture;
        // A part with a wrong hash still passes: the hash covers the whole value and can be
        // compared only once all bytes are there.
        EXPECT_EQ(c.result.isValid(), c.valid) << c.name;
        const QStringList logged = failedInvariants(capture);
        EXPECT_EQ(logged, c.invariant.isEmpty() ? QStringList() : QStringList{c.invariant}) << c.name;
    }
    // The empty record is complete, though not valid.
    EXPECT_TRUE(KeyValueResult().isComplete());
}

TEST(ValueRecords, AppendJoinsTwoPartsOfOneValue)
{
    const QByteArray value = bytes(100);
    const QByteArray hash = KeyValueResult::hashOf(value);
    // Both parts carry the hash and the total of the whole value, not of their own 10 and 90
    // bytes.
    KeyValueResult first("k", value.left(10), 100, hash);
    const KeyValueResult rest("k", value.mid(10), 100, hash);
    EXPECT_FALSE(first.isComplete());

    TestSupport::LogCapture capture;
    // Joins in place: the bytes of the argument go after those already held.
    ASSERT_TRUE(first.append(rest));
    EXPECT_TRUE(failedInvariants(capture).isEmpty());
    EXPECT_EQ(first.value(), value);
    EXPECT_TRUE(first.isComplete());
    // Now that the value is complete, this compares its bytes with the hash, which it could not do
    // for the first ten alone.
    EXPECT_TRUE(first.isValid());
    EXPECT_EQ(first.totalValueSize(), 100);
    // The other part is left as it was.
    EXPECT_EQ(rest.value(), value.mid(10));

    // Joined in the wrong order, the bytes are wrong and the hash says so.
    KeyValueResult swapped("k", value.mid(90), 100, hash);
    // 10 + 90 bytes fit the total of 100, so append() accepts them. It does not check the order,
    // so a caller has to ask isValid() after the last part.
    ASSERT_TRUE(swapped.append(KeyValueResult("k", value.left(90), 100, hash)));
    EXPECT_TRUE(swapped.isComplete());
    EXPECT_FALSE(swapped.isValid());
}

TEST(ValueRecords, AppendRefusals)
{
    const QByteArray value = bytes(100);
    const QByteArray hash = KeyValueResult::hashOf(value);
    const QByteArray one = bytes(1);
    const QByteArray oneHash = KeyValueResult::hashOf(one);
    struct Case {
        const char* name;
        KeyValueResult first;
        KeyValueResult second;
        QStringList invariants;
    };
    // The conditions are listed in the order they are logged. An invalid part gives two lines,
    // first the one from isValid() and then the one from append(). A total of 1 is refused
    // although 0 + 1 bytes would fit, and 20 + 90 = 110 is over the total of 100.
    const std::vector<Case> cases{
        {"invalid first", KeyValueResult("k", value.left(10), 100, {}), KeyValueResult("k", value.mid(10), 100, hash),
         {"totalValueSize() > value().size() && valueHash().isEmpty()", "!isValid() || !other.isValid()"}},
        {"invalid second", KeyValueResult("k", value.left(10), 100, hash), KeyValueResult("", value.mid(10), 100, hash),
         {"key().isEmpty()", "!isValid() || !other.isValid()"}},
        {"other key", KeyValueResult("k", value.left(10), 100, hash), KeyValueResult("l", value.mid(10), 100, hash),
         {"key() != other.key()"}},
        {"first without hash", KeyValueResult("k", value, 100, {}), KeyValueResult("k", QByteArray(), 100, hash),
         {"valueHash().isEmpty() || valueHash() != other.valueHash()"}},
        {"other hash", KeyValueResult("k", value.left(10), 100, hash),
         KeyValueResult("k", value.mid(10), 100, QByteArray(16, 'x')),
         {"valueHash().isEmpty() || valueHash() != other.valueHash()"}},
        {"total of 1", KeyValueResult("k", QByteArray(), 1, oneHash), KeyValueResult("k", one, 1, oneHash),
         {"totalValueSize() < 2 || totalValueSize() != other.totalValueSize()"}},
        {"other total", KeyValueResult("k", value.left(10), 100, hash), KeyValueResult("k", value.mid(10), 101, hash),
         {"totalValueSize() < 2 || totalValueSize() != other.totalValueSize()"}},
        {"too long together", KeyValueResult("k", value.left(20), 100, hash),
         KeyValueResult("k", value.mid(10), 100, hash), {"value().size() + other.value().size() > totalValueSize()"}},
        {"after the whole value", KeyValueResult("k", value, 100, hash), KeyValueResult("k", value.right(1), 100, hash),
         {"value().size() + other.value().size() > totalValueSize()"}},
    };
    for (const Case& c : cases) {
        // A copy, since append() changes its object and the case is needed unchanged for the
        // comparison below.
        KeyValueResult first = c.first;
        TestSupport::LogCapture capture;
        EXPECT_FALSE(first.append(c.second)) << c.name;
        EXPECT_EQ(failedInvariants(capture), c.invariants) << c.name;
        // A refused append leaves the record exactly as it was, so a caller can still go on with
        // the right part.
        EXPECT_EQ(first, c.first) << c.name;
    }

    // An empty second part of a complete value is accepted.
    KeyValueResult whole("k", value, 100, hash);
    // 100 + 0 does not exceed the total, and an empty part with a hash is itself a valid partial
    // record.
    EXPECT_TRUE(whole.append(KeyValueResult("k", QByteArray(), 100, hash)));
    EXPECT_EQ(whole.value(), value);
}

TEST(ValueRecords, TypeIdentifiers)
{
    // These sixteen bytes lead a record that is written with its type, so a changed identifier
    // changes the wire form.
    EXPECT_EQ(Key::TypeIdentifier.toHex(), "867c357c5764a107207f66b4da13e1fd");
    EXPECT_EQ(KeyOffset::TypeIdentifier.toHex(), "8bd9a72ddc85ea3f30b3aebec4c38f89");
    EXPECT_EQ(KeyOffsetSet::TypeIdentifier.toHex(), "c823bb6bef97b30f8fee7d64719752ab");
    EXPECT_EQ(GetValuesRequest::TypeIdentifier.toHex(), "be445f33dbb4ab07e020ae59197ad790");
    EXPECT_EQ(KeyValueResult::TypeIdentifier.toHex(), "162b9cf60699dc399aabb9a23f96ad02");
    EXPECT_EQ(KeyValueResultSet::TypeIdentifier.toHex(), "060fc9a7a57915bf3366df251510bdde");
    EXPECT_EQ(GetValuesResult::TypeIdentifier.toHex(), "4bb9041b708d3389a397bae8b5573a82");
    EXPECT_EQ(Key::objectInfo().name(), "Key");
    EXPECT_EQ(GetValuesResult::objectInfo().name(), "GetValuesResult");
}

// The exact bytes of a key and a key offset: a record is its fields in
// index order, each as Bix writes it; with the flag, the type identifier
// leads.
TEST(ValueRecords, WireBytes)
{
    const Key key(QByteArray::fromHex("0102"));
    const QByteArray plain = ModelToBix::convert(key, false);
    EXPECT_EQ(ModelToBix::convert(key, true), Key::TypeIdentifier + plain);
    // Compares with the literal as well, because the line above would also hold for a changed
    // identifier.
    EXPECT_TRUE(ModelToBix::convert(key, true).toHex().startsWith("867c357c5764a107207f66b4da13e1fd"));
    // 02 is the length of the key, followed by its two bytes. Only the end is checked; what comes
    // before it is left open.
    EXPECT_TRUE(plain.endsWith(QByteArray::fromHex("020102"))) << plain.toHex().constData();
}

TEST(ValueRecords, SetsAreWrittenSorted)
{
    // The same key twice with two offsets: both kept, the smaller offset first.
    const KeyOffsetSet offsets({KeyOffset("bb", 7), KeyOffset("a", 3), KeyOffset("bb", -2), KeyOffset("ab", 0)});
    EXPECT_EQ(offsets.keyOffsets().size(), 4);
    const QVariantList order = offsets.data()->get(0).toList();
    ASSERT_EQ(order.size(), 4);
    // Sorted by key first, where a shorter key comes before a longer one that starts with it, then
    // by signed offset, so -2 comes before 7.
    const List<KeyOffset> sorted = offsets.keyOffsets().sorted();
    ASSERT_EQ(sorted.size(), 4);
    EXPECT_EQ(sorted[0], KeyOffset("a", 3));
    EXPECT_EQ(sorted[1], KeyOffset("ab", 0));
    EXPECT_EQ(sorted[2], KeyOffset("bb", -2));
    EXPECT_EQ(sorted[3], KeyOffset("bb", 7));

    const KeyOffsetSet reversed({KeyOffset("ab", 0), KeyOffset("bb", 7), KeyOffset("bb", -2), KeyOffset("a", 3)});
    // The same four entries given in another order must produce the same bytes, so the wire form
    // does not depend on how the set was filled.
    EXPECT_EQ(ModelToBix::convert(reversed, false), ModelToBix::convert(offsets, false));
    EXPECT_EQ(reversed, offsets);
}

TEST(ValueRecords, GetValuesResultTakesASetOfResults)
{
    // The second result holds one byte of a total of 2 and no hash, which isValid() would refuse.
    // The set and the answer carry it all the same.
    const Set<KeyValueResult> results{KeyValueResult("k", "v", 1, {}), KeyValueResult("l", "w", 2, {})};
    GetValuesResult answer;
    // The setters chain, and the one in the middle takes the plain set and wraps it in a
    // KeyValueResultSet.
    answer.uuidHash(QByteArray(32, 'h')).keyValueResultSet(results).storageDomain("content");
    EXPECT_EQ(answer.keyValueResultSet(), KeyValueResultSet(results));
    EXPECT_EQ(answer.keyValueResultSet().keyValueResults(), results);
    EXPECT_EQ(answer.storageDomain(), "content");
}

TEST(ValueRecords, FieldAccessThroughVariants)
{
    KeyOffset offset("k", 5);
    EXPECT_EQ(offset.data()->get(1).toLongLong(), 5);
    // Index 1 is the last field; reading past it gives an invalid QVariant, and writing past it
    // below returns false.
    EXPECT_FALSE(offset.data()->get(2).isValid());
    EXPECT_TRUE(offset.data()->set(1, QVariant(qlonglong(-9))));
    EXPECT_EQ(offset.offset(), -9);
    EXPECT_FALSE(offset.data()->set(2, QVariant(qlonglong(1))));
    // A variant of the wrong type is refused, and the offset keeps its -9.
    EXPECT_FALSE(offset.data()->set(1, QVariant::fromValue(Key("x"))));
    EXPECT_EQ(offset.offset(), -9);

    KeyOffsetSet set;
    // One element of the wrong type refuses the whole list: the good KeyOffset before it is not
    // kept either, so the set stays empty.
    EXPECT_FALSE(set.data()->set(0, QVariantList{QVariant::fromValue(KeyOffset("a", 1)), QVariant(qlonglong(3))}));
    EXPECT_TRUE(set.keyOffsets().isEmpty());
    EXPECT_TRUE(set.data()->set(0, QVariantList{QVariant::fromValue(KeyOffset("a", 1))}));
    EXPECT_EQ(set.keyOffsets().size(), 1);
}

} // namespace ValueRecordsTestLocal
