/*
 * Tests the record base that the model classes share: a small handle pointing to reference-counted
 * Data. Copies share the Data until one of them is written, which gives the writer its own. Fields
 * can be reached through typed accessors, or by index through data() with QVariant values.
 * Comparison, hashing and visiting walk the same fields, and the tests hold them to one rule:
 * equal records hash alike, whatever the insertion order of their sets.
 */
#include "TestRecords.h"

#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/StringInfo.h"

#include <gtest/gtest.h>

namespace RecordTestLocal {

// The indexes follow the field order: 0 is name, 1 value, 2 mandatory. Index 3 is past the end, so
// get returns an invalid variant and set returns false.
TEST(Record, EmptyExtensionAndFieldAccessByIndex)
{
    Extension e;
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e.name(), QString());
    EXPECT_EQ(e.value(), QByteArray());
    EXPECT_EQ(e.mandatory(), 0);
    EXPECT_FALSE(e.data()->get(3).isValid());
    EXPECT_FALSE(e.data()->set(3, QVariant(QStringLiteral("x"))));

    EXPECT_TRUE(e.data()->set(2, QVariant(QStringLiteral("12"))));
    EXPECT_EQ(e.mandatory(), 12);
    // Text that is no number is still accepted by set and stores 0, so a true result does not
    // prove that the text was numeric.
    EXPECT_TRUE(e.data()->set(2, QVariant(QStringLiteral("abc"))));
    EXPECT_EQ(e.mandatory(), 0);

    EXPECT_TRUE(e.data()->set(0, QVariant(QStringLiteral("n"))));
    EXPECT_EQ(e.data()->get(0), QVariant(QStringLiteral("n")));
    EXPECT_EQ(e.data()->get(2).userType(), int(QMetaType::LongLong));
    EXPECT_FALSE(e.isEmpty());
}

// Fields live in the shared Data, not in the handle. A data member added to a record class would
// change these sizes.
TEST(Record, HandleIsSixteenBytesAndRecordsAddNoMembers)
{
    EXPECT_EQ(sizeof(ModelObject), 16u);
    EXPECT_EQ(sizeof(Extension), 16u);
    EXPECT_EQ(sizeof(Everything), 16u);
}

TEST(Record, CopyOnWrite)
{
    Extension source("a", "b", 1);
    Extension copy = source;
    EXPECT_EQ(copy.constData().get(), source.constData().get());
    // The first write to shared Data: copy moves to Data of its own before the change, so source
    // keeps "a".
    copy.name("changed");
    EXPECT_EQ(source.name(), "a");
    EXPECT_EQ(copy.name(), "changed");
    EXPECT_NE(copy.constData().get(), source.constData().get());

    // Only one handle holds the Data: written in place.
    const ModelObject::Data* before = copy.constData().get();
    // before is a raw pointer and isn't counted, which leaves the handle copy as the single
    // holder. The next write therefore needs no new Data.
    EXPECT_EQ(before->referenceCount(), 1);
    copy.mandatory(7);
    EXPECT_EQ(copy.constData().get(), before);

    // The all-fields constructor allocates one Data and never writes the static one.
    EXPECT_TRUE(Extension().isEmpty());
    // Default-constructed records share one static Data, so creating them allocates none.
    EXPECT_EQ(Extension().constData().get(), Extension::Data::empty());
}

TEST(Record, FieldsSetBackToDefaultsAreEmpty)
{
    Extension e("x", "y", 3);
    e.name(QString()).value(QByteArray()).mandatory(0);
    // The record keeps its own Data after the reset. isEmpty and equality go by the field values,
    // not by the address of the static Data.
    EXPECT_NE(e.constData().get(), Extension::Data::empty());
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e, Extension());
}

TEST(Record, LinkedDataIsWrittenInPlaceUntilUnlinked)
{
    Extension a("a", "", 0);
    // Must come before the copy: b is made from a linked handle and joins the link, so writing
    // through b changes what a reads.
    a.link();
    Extension b = a;
    EXPECT_TRUE(b.linksTo(a));
    b.name("shared");
    EXPECT_EQ(a.name(), "shared");
    // Called on a, it ends the link for b as well. The name written so far stays in both, and b's
    // next write goes to a copy.
    a.unlinkAll();
    EXPECT_FALSE(a.linksTo(b));
    b.name("own");
    EXPECT_EQ(a.name(), "shared");
}

TEST(Record, ComparisonOrder)
{
    // Shorter comes first and content decides between equal lengths, so "b" is before "aa". Record
    // fields of these types follow the same rule.
    EXPECT_LT(cmp<QString>("b", "aa"), 0);
    EXPECT_LT(cmp<QByteArray>("b", "aa"), 0);
    EXPECT_LT(Extension("b", "", 0).compare(Extension("aa", "", 0)), 0);
    EXPECT_GT(Extension("", "aa", 0).compare(Extension("", "b", 0)), 0);
    EXPECT_LT(Extension("", "", -5).compare(Extension("", "", 2)), 0);

    // sorted() orders byte arrays alphabetically, unlike cmp above: by length "b" would come
    // before "ab".
    const List<QByteArray> sorted = Set<QByteArray>{"b", "ab", "a"}.sorted();
    EXPECT_EQ(sorted, (List<QByteArray>{"a", "ab", "b"}));

    // The names decide here: "Signature" is after "Extension", while its identifier of 01 bytes
    // would put it first.
    const ObjectInfo signature(QStringLiteral("Signature"), ModelObject(), QByteArray(16, '\1'), {});
    EXPECT_EQ(signature.compare(Extension::objectInfo()), 1);
    EXPECT_EQ(Extension::objectInfo().compare(signature), -1);
    EXPECT_EQ(Extension::objectInfo().compare(Extension::objectInfo()), 0);

    // Different classes are never equal and order by name.
    EXPECT_NE(ModelObject(Extension()), ModelObject(Inner()));
    EXPECT_LT(Extension().compare(Inner()), 0);
    // The class name outranks the content, so the larger field values of the Extension don't
    // matter.
    EXPECT_GT((Inner(4).compare(Extension("z", "z", 9))), 0);
    EXPECT_EQ(ModelObject().compare(Extension()), 1);
}

// The smaller set comes first, whatever it holds. With equal sizes the sorted elements are
// compared in turn: {1, 9} is before {2, 9} because 1 < 2 settles it.
TEST(Record, SetsCompareBySizeThenSortedElements)
{
    EXPECT_LT((Set<QByteArray>{"zz"}.compare(Set<QByteArray>{"a", "b"})), 0);
    EXPECT_GT((Set<QByteArray>{"a", "c"}.compare(Set<QByteArray>{"a", "b"})), 0);
    EXPECT_EQ(Set<QByteArray>({"a", "b"}).compare(Set<QByteArray>{"b", "a"}), 0);
    EXPECT_LT((Set<Inner>{Inner(1), Inner(9)}).compare(Set<Inner>{Inner(2), Inner(9)}), 0);
}

TEST(Record, SetsBecomeSortedVariantLists)
{
    // Many elements, so that the hash order is unlikely to be sorted by chance.
    Set<QByteArray> bytes;
    QVariantList expected;
    for (char c = 'a'; c <= 'z'; ++c)
        bytes.insert(QByteArray(1, c));
    for (const QByteArray& element : bytes.sorted())
        expected.append(QVariant(element));
    // The variant list has the order of sorted(), so it does not depend on the hash order of the
    // set.
    EXPECT_EQ(QVariant(bytes).toList(), expected);

    Everything record;
    // The negative number checks that records in a set field are ordered by signed value.
    record.innerSet(Set<Inner>{Inner(3), Inner(1), Inner(2), Inner(-4)});
    QList<qint64> values;
    for (const QVariant& element : record.data()->get(Everything::Field_innerSet).toList())
        values << element.value<Inner>().value();
    EXPECT_EQ(values, (QList<qint64>{-4, 1, 2, 3}));
}

TEST(Record, EqualRecordsHashEqually)
{
    Extension a("name", "value", 3);
    Extension b("name", "value", 3);
    // The two records have separate Data, so the equal hashes must come from the content and not
    // from the address.
    EXPECT_NE(a.constData().get(), b.constData().get());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.constData()->simpleHash(nullptr), b.constData()->simpleHash(nullptr));
    EXPECT_EQ(qHash(a), qHash(b));
    // A seed changes nothing about the rule: the same seed on equal records gives the same hash.
    EXPECT_EQ(qHash(a, 77), qHash(b, 77));
    EXPECT_NE(a, Extension("name", "value", 4));

    EXPECT_EQ(ModelObject().constData()->simpleHash(nullptr), 0xbaf5e7befd1af1c3ULL);
    // A record class without fields hashes to its metatype number. The casts give both sides the
    // same unsigned type.
    EXPECT_EQ(quint64(Nothing().constData()->simpleHash(nullptr)), quint64(Nothing::Type));
}

TEST(Record, InvalidDateTimesCompareAndHashAlike)
{
    // Invalid date-times in any time zone are equal, so they must hash alike,
    // or equality would reach its consistency assertion.
    const QList<QDateTime> invalid{QDateTime(), QDateTime(QDate(), QTime(), Qt::UTC),
                                   QDateTime(QDate(), QTime(), Qt::OffsetFromUTC, 3600),
                                   QDateTime(QDate(2020, 2, 30), QTime(1, 2), Qt::LocalTime)};
    // Compares all 16 ordered pairs, including each value with itself. The 30th of February makes
    // the last one invalid although its parts are set.
    for (const QDateTime& a : invalid) {
        for (const QDateTime& b : invalid) {
            Everything x, y;
            x.when(a);
            y.when(b);
            EXPECT_EQ(x, y);
            EXPECT_EQ(qHash(x), qHash(y));
        }
    }
    Everything valid;
    valid.when(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
    // An unset date-time sorts before any valid one used here.
    EXPECT_LT(Everything().compare(valid), 0);
    Everything sameInstant;
    // 01:00 at an offset of 3600 seconds is 00:00 UTC, the same instant as in valid. Equality and
    // hash go by the instant, not by the way it is written.
    sameInstant.when(QDateTime(QDate(2020, 1, 1), QTime(1, 0), Qt::OffsetFromUTC, 3600));
    EXPECT_EQ(valid, sameInstant);
    EXPECT_EQ(qHash(valid), qHash(sameInstant));
}

TEST(Record, SetsAreOrderIndependent)
{
    Everything a, b;
    a.byteSet(Set<QByteArray>{"x", "yy", "z"}).innerSet(Set<Inner>{Inner(1), Inner(2), Inner(3)});
    Set<QByteArray> other;
    // Same elements in reverse order. The hash must not depend on insertion order, or equal sets
    // would end up with different hashes.
    other << "z" << "yy" << "x";
    Set<Inner> inners;
    inners << Inner(3) << Inner(1) << Inner(2);
    b.byteSet(other).innerSet(inners);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
}

TEST(Record, SetElementsAccess)
{
    Set<QByteArray> empty;
    try {
        empty.someElement();
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Can not take element from empty set");
    }
    // Taking an element needs a non-empty set. The two functions that pick at will throw on an
    // empty one, as someElement does.
    EXPECT_THROW(empty.takeSomeElement(), RuntimeException);
    // A fixed seed makes the random choice repeatable.
    std::mt19937 random(1);
    EXPECT_THROW(empty.randomElement(random), RuntimeException);

    Set<QByteArray> s{"a", "bb", "ccc"};
    EXPECT_TRUE(s.contains(s.randomElement(random)));
    EXPECT_EQ(s.filtered([](const QByteArray& b) { return b.size() > 1; }), (Set<QByteArray>{"bb", "ccc"}));
    // The sum is a new set and s keeps its three elements, which is why its size is 2 after one is
    // taken.
    EXPECT_EQ(s + QSet<QByteArray>{"d"}, (Set<QByteArray>{"a", "bb", "ccc", "d"}));
    // Which element comes out is left open, so the test checks only that it is gone.
    const QByteArray taken = s.takeSomeElement();
    EXPECT_FALSE(s.contains(taken));
    EXPECT_EQ(s.size(), 2);
}

TEST(Record, ListHelpers)
{
    List<QByteArray> l{"ccc", "a", "bb", "d"};
    EXPECT_EQ(l.selectFirst([](const QByteArray& b) { return b.size() == 2; }), "bb");
    try {
        l.selectFirst([](const QByteArray& b) { return b.isEmpty(); });
        FAIL();
    } catch (const NotFoundException& e) {
        EXPECT_EQ(e.message(), "No element was found that matched the predicate.");
    }
    // Sorts by the number the function returns, here the length; "a" and "d" have equal keys and
    // come out in their earlier order.
    l.sortBy([](const QByteArray& b) { return b.size(); });
    EXPECT_EQ(l, (List<QByteArray>{"a", "d", "bb", "ccc"}));
    EXPECT_EQ(QVariant(l).toList().size(), 4);
    // A shorter list comes first even though its element is larger, the same size-first rule as
    // for sets.
    EXPECT_LT(ModelObject::compare(List<Inner>{Inner(1)}, List<Inner>{Inner(qint64(0)), Inner(qint64(0))}, nullptr), 0);
}

TEST(Record, QVariantBridge)
{
    Extension e("x", "", 0);
    QVariant v = e;
    EXPECT_EQ(v.userType(), Extension::Type);
    EXPECT_TRUE(ModelObject::inQVariant(v));
    // The round trip through QVariant hands back the same Data, so no fields are copied.
    EXPECT_EQ(ModelObject::fromQVariant(v).constData().get(), e.constData().get());

    const QVariant text(QStringLiteral("no record"));
    EXPECT_FALSE(ModelObject::inQVariant(text));
    // A variant without a record gives an empty ModelObject instead of an exception. Callers that
    // must tell the cases apart ask inQVariant first.
    EXPECT_TRUE(ModelObject::fromQVariant(text).isEmpty());
    EXPECT_EQ(QVariant(ModelObject()).userType(), ModelObject::Type);

    // A ModelObject handle holding an Extension converts to an Extension variant.
    const ModelObject asBase = e;
    // The variant type follows the Data that the handle holds, not the declared C++ type of the
    // handle.
    EXPECT_EQ(QVariant(asBase).userType(), Extension::Type);
}

TEST(Record, FieldsThroughQVariant)
{
    Everything r;
    auto d = r.data();
    EXPECT_TRUE(d->set(4, QVariant::fromValue(Color::Blue)));
    EXPECT_TRUE(d->set(5, QVariant(Inner(5))));
    EXPECT_TRUE(d->set(7, QVariantList{QByteArray("a"), QByteArray("b")}));
    EXPECT_TRUE(d->set(3, QDateTime(QDate(2021, 5, 6), QTime(1, 2, 3), Qt::UTC)));
    // A record of the wrong class is refused, and the check of inner() below shows that Inner(5)
    // stays in place.
    EXPECT_FALSE(d->set(5, QVariant(Extension())));
    // Gives up the extra hold on the Data, so that r is again its single holder when data() is
    // called below.
    d.reset();
    EXPECT_EQ(r.color(), Color::Blue);
    EXPECT_EQ(r.data()->get(4).userType(), qMetaTypeId<Color>());
    EXPECT_EQ(r.inner(), Inner(5));
    EXPECT_EQ(r.byteSet(), (Set<QByteArray>{"a", "b"}));

    // A failing last element leaves the set as it was.
    EXPECT_FALSE(r.data()->set(7, QVariantList{QByteArray("c"), QVariant::fromValue(Inner(1))}));
    EXPECT_EQ(r.byteSet(), (Set<QByteArray>{"a", "b"}));
    EXPECT_TRUE(r.data()->set(8, QVariantList{QVariant(Inner(1)), QVariant(Inner(2))}));
    EXPECT_EQ(r.innerList(), (List<Inner>{Inner(1), Inner(2)}));
    EXPECT_EQ(r.data()->get(8).toList().size(), 2);
}

TEST(Record, UnionField)
{
    Everything r;
    EXPECT_EQ(r.either(), ModelObject());
    // The field takes an Extension, an Inner or an empty ModelObject. An Everything is refused and
    // the earlier value stays.
    EXPECT_TRUE(r.data()->set(6, QVariant(Extension("e", "", 0))));
    EXPECT_EQ(r.either(), ModelObject(Extension("e", "", 0)));
    EXPECT_FALSE(r.data()->set(6, QVariant(Everything())));
    EXPECT_EQ(r.either(), ModelObject(Extension("e", "", 0)));
    // Setting a plain ModelObject brings the field back to its default.
    EXPECT_TRUE(r.data()->set(6, QVariant(ModelObject())));
    EXPECT_EQ(r.either(), ModelObject());
    EXPECT_TRUE(r.data()->set(6, QVariant(Inner(2))));
    EXPECT_EQ(r.either(), ModelObject(Inner(2)));
}

TEST(Record, TypeInformation)
{
    const ObjectInfo info = Everything::objectInfo();
    EXPECT_EQ(info.name(), "Everything");
    EXPECT_EQ(info.typeIdentifier(), QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
    EXPECT_EQ(info.emptyInstance(), Everything());
    // Asserted first because the checks below index into the list.
    ASSERT_EQ(info.fields().size(), 12);
    for (int i = 0; i < info.fields().size(); ++i)
        EXPECT_EQ(info.fields()[i].index(), i);
    EXPECT_EQ(info.fields()[1].name(), "text");
    // elementType is a variant whose own type tells the kind of field: StringInfo, ObjectInfo,
    // ModelEnumInfo or UnionInfo here. For sets and lists it describes the element, and fieldRank
    // tells the container.
    EXPECT_EQ(info.fields()[1].elementType().userType(), qMetaTypeId<StringInfo>());
    EXPECT_EQ(QMetaType::typeName(qMetaTypeId<StringInfo>()), QByteArray("StringInfo"));
    EXPECT_EQ(info.fields()[5].elementType().value<ObjectInfo>().name(), "Inner");
    const ModelEnumInfo color = info.fields()[4].elementType().value<ModelEnumInfo>();
    EXPECT_EQ(color.name(), "Color");
    EXPECT_EQ(color.values(), (std::vector<QString>{"Red", "Green", "Blue"}));
    const UnionInfo either = info.fields()[6].elementType().value<UnionInfo>();
    ASSERT_EQ(either.types().size(), 2);
    EXPECT_EQ(either.types()[1].name(), "Extension");
    EXPECT_EQ(info.fields()[7].fieldRank(), FieldRank::Set);
    EXPECT_EQ(info.fields()[8].fieldRank(), FieldRank::List);
    EXPECT_EQ(info.fields()[8].elementType().value<ObjectInfo>().name(), "Inner");

    EXPECT_EQ(Extension::TypeIdentifier, QByteArray::fromHex("5e355010642608ac47cbf5cc8d4ce9b8"));
    EXPECT_EQ(ModelObject::info().name(), "ModelObject");
    EXPECT_TRUE(ModelObject::info().fields().isEmpty());
    EXPECT_EQ(ModelObject::info().typeIdentifier().size(), 0);
    EXPECT_TRUE(ObjectInfo().name().isEmpty());
    EXPECT_FALSE(FieldInfo().elementType().isValid());
    EXPECT_TRUE(ModelInfoRegistry::_types().contains(Extension::Type));
    EXPECT_TRUE(ModelInfoRegistry::_types().contains(ModelObject::Type));
}

namespace {
// Writes down the visitor calls in order. The two answers can be set to false to check that the
// contents of an object or a set are then skipped.
struct Recorder : ModelVisitor {
    QStringList calls;
    bool enterObjectAnswer = true;
    bool enterSetAnswer = true;
    bool enterObject(const ModelObject&) override
    {
        calls << "enterObject";
        return enterObjectAnswer;
    }
    void exitObject() override { calls << "exitObject"; }
    bool enterField(unsigned i) override
    {
        calls << QString("field%1").arg(i);
        return true;
    }
    void exitField() override { calls << "exitField"; }
    bool enterSet(unsigned n) override
    {
        calls << QString("set%1").arg(n);
        return enterSetAnswer;
    }
    void exitSet() override { calls << "exitSet"; }
    void visitByteArray(const QByteArray& b) override { calls << QString::fromLatin1(b); }
    void visitString(const QString& s) override { calls << s; }
    void visitInteger(qint64 n) override { calls << QString::number(n); }
};
} // namespace

TEST(Record, Visit)
{
    Recorder r;
    Extension("n", "v", 4).constData()->visit(r);
    EXPECT_EQ(r.calls, (QStringList{"enterObject", "field0", "n", "exitField", "field1", "v", "exitField",
                                    "field2", "4", "exitField", "exitObject"}));

    Recorder refuses;
    refuses.enterObjectAnswer = false;
    Extension("n", "v", 4).constData()->visit(refuses);
    // After a refused enterObject there is no exitObject, so a visitor must not count on paired
    // calls when it answers false.
    EXPECT_EQ(refuses.calls, QStringList{"enterObject"});

    Everything e;
    e.byteSet(Set<QByteArray>{"b", "a"});
    Recorder sets;
    e.constData()->visit(sets);
    // The elements are visited in sorted order although "b" was given first. The search finds
    // byteSet because it is the one set with two elements.
    EXPECT_EQ(sets.calls.mid(sets.calls.indexOf("set2"), 5), (QStringList{"set2", "a", "b", "exitSet", "exitField"}));
    Recorder noSet;
    noSet.enterSetAnswer = false;
    e.constData()->visit(noSet);
    // A refused set has no exitSet either, but the field around it is still closed.
    EXPECT_EQ(noSet.calls.mid(noSet.calls.indexOf("set2"), 2), (QStringList{"set2", "exitField"}));
}

TEST(Record, EqualNestedPairsAreComparedOnce)
{
    Everything a, b;
    a.inner(Inner(3)).innerList(List<Inner>{Inner(3), Inner(3)});
    b.inner(Inner(3)).innerList(List<Inner>{Inner(3), Inner(3)});
    // Collects the pairs of Data already found equal, so that a pair met again in the same
    // comparison need not be walked twice.
    ModelObject::Equals visited;
    EXPECT_EQ(a.compare(b, &visited), 0);
    // A pair is stored with the lower address first, so that comparing a with b and b with a leads
    // to the same entry.
    EXPECT_TRUE(visited.contains(qMakePair(std::min(a.constData().get(), b.constData().get()),
                                           std::max(a.constData().get(), b.constData().get()))));
    // The nested pairs found equal stay in the set as well.
    EXPECT_GE(visited.size(), 2);
}

} // namespace RecordTestLocal
