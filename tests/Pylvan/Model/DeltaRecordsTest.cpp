/*
 * Checks the records used to ask for and answer with version deltas: the defaults and numbered
 * fields, the ordering between records, and the way through Bix bytes and back. Fields are read
 * and set through data() by number as well as through the named accessors, and both views must
 * agree. The payload test writes without a type identifier, so the reader has to know the class
 * and be told that no identifier leads.
 */
#include "Pylvan/Model/DeltaIterator.h"
#include "Pylvan/Model/DeltaIteratorResult.h"
#include "Pylvan/Model/DeltaSizeRequest.h"
#include "Pylvan/Model/VersionDeltaSize.h"

#include "Pylvan/RecordBytes.h"

#include "Wemba/Model/ModelEnumInfo.h"

#include <gtest/gtest.h>

namespace DeltaRecordsTestLocal {

TEST(DeltaRecords, IteratorTypeField)
{
    DeltaIterator request;
    EXPECT_TRUE(request.uuidHash().isEmpty());
    EXPECT_TRUE(request.versionId().isEmpty());
    EXPECT_TRUE(request.domain().isEmpty());
    EXPECT_TRUE(request.iteratorId().isEmpty());
    EXPECT_EQ(request.type(), DeltaType::Full);
    const QVariant type = request.data()->get(4);
    // The field hands out the registered enum type, not a bare integer, so code that only sees the
    // QVariant can still tell what it holds.
    EXPECT_EQ(type.userType(), qMetaTypeId<DeltaType>());
    EXPECT_EQ(QByteArray(QMetaType::typeName(type.userType())), "DeltaType");
    EXPECT_EQ(QMetaType::sizeOf(type.userType()), 8);
    EXPECT_EQ(type.value<DeltaType>(), DeltaType::Full);

    // This copy keeps Full while the request changes to Diff, which leaves two records that differ
    // in the type alone; Full sorts first.
    const DeltaIterator full = request;
    // Both a plain number and an enum value are accepted: 1 becomes Diff, and the later call sets
    // Full again.
    EXPECT_TRUE(request.data()->set(4, QVariant(1u)));
    EXPECT_EQ(request.type(), DeltaType::Diff);
    EXPECT_GT(request.compare(full), 0);
    EXPECT_LT(full.compare(request), 0);
    EXPECT_TRUE(request.data()->set(4, QVariant::fromValue(DeltaType::Full)));
    EXPECT_EQ(request.type(), DeltaType::Full);
    // The type is field 4 and the last one, so index 5 is refused whichever form the value has.
    EXPECT_FALSE(request.data()->set(5, QVariant(1u)));
    EXPECT_FALSE(request.data()->set(5, QVariant::fromValue(DeltaType::Diff)));

    // The field is described as the enum "DeltaType" with its names.
    const FieldInfo field = DeltaIterator::objectInfo().fields().at(4);
    EXPECT_EQ(field.name(), "type");
    ASSERT_TRUE(field.elementType().canConvert<ModelEnumInfo>());
    const ModelEnumInfo info = field.elementType().value<ModelEnumInfo>();
    EXPECT_EQ(info.name(), "DeltaType");
    EXPECT_EQ(info.values(), (std::vector<QString>{"Full", "Diff"}));
}

TEST(DeltaRecords, Ordering)
{
    // Sizes are signed, since a delta can shrink a version. Compared as unsigned, -1 would be the
    // largest value and sort after 0.
    EXPECT_LT(VersionDeltaSize(-1, {}).compare(VersionDeltaSize(0, {})), 0);
    EXPECT_GT(VersionDeltaSize(0, {}).compare(VersionDeltaSize(-1, {})), 0);
    // Records of different classes have an order too, and it must turn round when the operands are
    // swapped.
    EXPECT_LT(DeltaIterator().compare(DeltaIteratorResult()), 0);
    EXPECT_GT(DeltaIteratorResult().compare(DeltaIterator()), 0);

    const DeltaIteratorResult result("it", {"c", "a", "b"});
    // The keys went in as c, a, b and come out sorted, so the list doesn't depend on the order of
    // insertion.
    EXPECT_EQ(result.data()->get(1).toList(), QVariantList({QByteArray("a"), QByteArray("b"), QByteArray("c")}));
    EXPECT_FALSE(result.data()->get(2).isValid());

    VersionDeltaSize size;
    EXPECT_EQ(size.size(), 0);
    EXPECT_EQ(size.data()->get(0).userType(), int(QMetaType::LongLong));
    EXPECT_TRUE(size.data()->set(0, QVariant(qlonglong(-42))));
    EXPECT_EQ(size.size(), -42);
    EXPECT_FALSE(size.data()->set(2, QVariant(qlonglong(1))));
}

TEST(DeltaRecords, PayloadsRoundTrip)
{
    // The two requests fill opposite fields: one has a version id and no iterator id, the other an
    // iterator id and no version id. Empty fields thus have to survive the trip in both places.
    const DeltaIterator first(QByteArray(32, 'h'), QByteArray(64, 'v'), "", "", DeltaType::Diff);
    const DeltaIterator next(QByteArray(32, 'h'), "", "", "iterator", DeltaType::Full);
    const DeltaIteratorResult page("iterator", {QByteArray(64, 'k'), QByteArray(64, 'l')});
    const DeltaSizeRequest sizeRequest(QByteArray(32, 'h'), QByteArray(64, 'v'), {"e"});
    const VersionDeltaSize size(-7, {"e"});

    for (const DeltaIterator& request : {first, next}) {
        const QByteArray payload = ModelToBix::convert(request, false);
        // The false given to convert must match the false given to readRecord, or the reader would
        // take field bytes for an identifier.
        EXPECT_NE(payload.left(16), DeltaIterator::TypeIdentifier);
        const DeltaIterator back = readRecord<DeltaIterator>(payload, false);
        EXPECT_EQ(back, request);
        EXPECT_EQ(back.type(), request.type());
    }
    EXPECT_EQ(readRecord<DeltaIteratorResult>(ModelToBix::convert(page, false), false).keys(), page.keys());
    EXPECT_EQ(readRecord<DeltaSizeRequest>(ModelToBix::convert(sizeRequest, false), false), sizeRequest);
    EXPECT_EQ(readRecord<VersionDeltaSize>(ModelToBix::convert(size, false), false).size(), -7);

    // The empty answer stays the empty answer: a peer that did not serve.
    EXPECT_TRUE(readRecord<DeltaIteratorResult>(ModelToBix::convert(DeltaIteratorResult(), false), false).isEmpty());
}

} // namespace DeltaRecordsTestLocal
