/*
 * Exercises the version records as typed stores: access by field index, ordering, signing and the
 * trip through Bix. The getters, the setters and data() work on the same store, so a value written
 * by index shows up in the named getter. A version is signed with its id and signature left empty,
 * and whoever verifies it must blank the same two fields on a copy first. Setters return the
 * record, which lets the tests chain them.
 */
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Model/ProjectVersionObject.h"
#include "Pylvan/Model/VersionId.h"

#include "Pylvan/RecordBytes.h"

#include "Wemba/Cryptography/PrivateKey.h"

#include <QPoint>

#include <gtest/gtest.h>

namespace VersionRecordsTestLocal {

namespace {

// Only the id varies between versions made here, so a difference between two of them comes from
// the id or from a field the test changes itself. The signature is left empty.
ProjectVersionObject version(const QByteArray& id)
{
    return ProjectVersionObject(QByteArray(16, 'u'), id, QByteArray(64, 'h'), {QByteArray(64, 'p')},
                                QByteArray(64, 'a'), Signature(), {});
}

} // namespace

TEST(VersionRecords, EmptyVersionSharesOneStore)
{
    const ProjectVersionObject empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.uuid().isEmpty());
    EXPECT_TRUE(empty.id().isEmpty());
    EXPECT_TRUE(empty.infoHash().isEmpty());
    EXPECT_TRUE(empty.parentIds().isEmpty());
    EXPECT_TRUE(empty.accessControlListObjectHash().isEmpty());
    EXPECT_TRUE(empty.extensions().isEmpty());
    EXPECT_EQ(empty.signature(), Signature());
    // Compares addresses, not contents: a default-constructed version points at the shared empty
    // store instead of allocating its own.
    EXPECT_EQ(empty.constData().get(), ProjectVersionObject::Data::empty());

    // create() of any store of the type is the one empty store.
    ProjectVersionObject filled = version("id");
    EXPECT_EQ(filled.data()->create(), ProjectVersionObject::Data::empty());
    EXPECT_EQ(filled.empty(), empty);
}

TEST(VersionRecords, FieldsByIndex)
{
    ProjectVersionObject v = version("id");
    v.parentIds({"b", "a"});
    // Sets come out in ascending byte order.
    EXPECT_EQ(v.data()->get(3).toList(), QVariantList({QByteArray("a"), QByteArray("b")}));
    // The indexes follow the constructor arguments from 0: 1 is the id, 3 the parent ids, 5 the
    // signature and 6 the extensions. Index 7 is past the end and reads as an invalid QVariant.
    EXPECT_EQ(v.data()->get(5).userType(), Signature::Type);
    EXPECT_FALSE(v.data()->get(7).isValid());

    EXPECT_TRUE(v.data()->set(1, QVariant(QByteArray("other"))));
    EXPECT_EQ(v.id(), "other");
    EXPECT_TRUE(v.data()->set(3, QVariantList{QByteArray("c")}));
    EXPECT_EQ(v.parentIds(), Set<QByteArray>({"c"}));

    // One element that is not bytes refuses the whole list.
    EXPECT_FALSE(v.data()->set(3, QVariantList{QByteArray("d"), QVariant(QPoint(1, 2))}));
    // The good element "d" came first in the refused list, yet it was not kept: the old value
    // stays whole when set() returns false.
    EXPECT_EQ(v.parentIds(), Set<QByteArray>({"c"}));
    EXPECT_FALSE(v.data()->set(5, QVariant(QByteArray("not a signature"))));
    EXPECT_EQ(v.signature(), Signature());
    EXPECT_FALSE(v.data()->set(7, QVariant(QByteArray("x"))));
    EXPECT_FALSE(v.data()->set(-1, QVariant(QByteArray("x"))));

    ProjectVersionInfo info("name", "description", "", "root");
    EXPECT_EQ(info.data()->get(0), QVariant(QStringLiteral("name")));
    EXPECT_TRUE(info.data()->set(3, QVariant(QByteArray("key"))));
    EXPECT_EQ(info.rootKey(), "key");
    // This record has four fields, so 3 is the last index and 4 is refused.
    EXPECT_FALSE(info.data()->set(4, QVariant(QByteArray("key"))));
}

TEST(VersionRecords, Ordering)
{
    // The shorter name first, before any byte comparison.
    const ProjectVersionInfo b("b", "", "", "");
    const ProjectVersionInfo aa("aa", "", "", "");
    EXPECT_LT(b.compare(aa), 0);
    EXPECT_GT(aa.compare(b), 0);

    // Records of different types by type name.
    EXPECT_LT(ProjectVersionInfo().compare(ProjectVersionObject()), 0);
    EXPECT_GT(ProjectVersionObject().compare(ProjectVersionInfo()), 0);

    // Field by field in index order: uuid decides before id.
    ProjectVersionObject first = version("zz");
    ProjectVersionObject second = version("aa");
    // The ids point the other way, "zz" against "aa", so the result is negative only because 'u'
    // against 'v' in the uuid is decided first.
    second.uuid(QByteArray(16, 'v'));
    EXPECT_LT(first.compare(second), 0);
}

TEST(VersionRecords, SignatureCoversEverythingButIdAndSignature)
{
    const PrivateKey key = PrivateKey::random();
    // Built with an empty id and an empty signature: this is the exact form that gets signed, and
    // the one that has to be rebuilt to verify.
    ProjectVersionObject unsignedForm = version(QByteArray());
    const Signature signature = Signature::sign(unsignedForm, key);

    // One signature serves two versions with different ids, which works only because the id is
    // blank in the signed form.
    const ProjectVersionObject one = ProjectVersionObject(version(QByteArray(64, '1'))).signature(signature);
    const ProjectVersionObject two = ProjectVersionObject(version(QByteArray(64, '2'))).signature(signature);
    EXPECT_NE(one, two);
    for (const ProjectVersionObject& v : {one, two}) {
        ProjectVersionObject copy = v;
        // verify() is given a copy with both fields blanked, as the signature was made over that
        // form. The copy is needed because v is const and must keep its own id.
        copy.id(QByteArray()).signature(Signature());
        EXPECT_TRUE(v.signature().verify(copy));
    }
    // Any covered field breaks it.
    ProjectVersionObject changed = one;
    // Both fields are blanked here too, so the added extension is the one difference left to make
    // the check fail.
    changed.id(QByteArray()).signature(Signature()).extensions({"x"});
    EXPECT_FALSE(one.signature().verify(changed));
}

TEST(VersionRecords, BixRoundTrip)
{
    const PrivateKey key = PrivateKey::random();
    ProjectVersionObject v = version(QByteArray());
    v.parentIds({QByteArray(64, 'p'), QByteArray(64, 'q')}).extensions({"carried", "along"});
    // sign() sees v while its signature is still empty, and the result is stored only afterwards.
    // The id was never set, so blanking the signature is enough to verify further down.
    v.signature(Signature::sign(v, key));
    const ProjectVersionObject back = roundTrip(v);
    EXPECT_EQ(back, v);
    // Extensions are opaque bytes to the record, and they are under the signature, so losing one
    // on the way would break verification as well.
    EXPECT_EQ(back.extensions(), v.extensions());
    ProjectVersionObject copy = back;
    EXPECT_TRUE(back.signature().verify(copy.signature(Signature())));

    const ProjectVersionInfo info("My project", "About it", "avatar", QByteArray(64, 'r'));
    EXPECT_EQ(roundTrip(info), info);
    // The hash comes first and the version id second; reading versionId() after the trip shows
    // that the two byte fields are not swapped.
    const VersionId id(QByteArray(32, 'h'), QByteArray(64, 'v'), {"e"});
    EXPECT_EQ(roundTrip(id), id);
    EXPECT_EQ(roundTrip(id).versionId(), QByteArray(64, 'v'));

    // A document of another type does not read as a version.
    EXPECT_TRUE(readRecord<ProjectVersionObject>(ModelToBix::convert(info, true), true).isEmpty());
}

} // namespace VersionRecordsTestLocal
