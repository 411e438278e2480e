/*
 * Builds small trees of archived directories and files and checks four things: their Bix bytes,
 * the order of entries, field access by number, and path lookups with edits. The helpers fix the
 * times and the key, so a test varies only names, sizes and nesting. readDir turns written bytes
 * back into a directory, which lets a tree be compared with its own reading. The edit test works
 * on a copy and then looks at the first tree again, since an edit must not show through in earlier
 * copies.
 */
#include "Pylvan/Model/ArchivedDir.h"
#include "Pylvan/Model/ArchivedEntry.h"
#include "Pylvan/Model/ArchivedFile.h"

#include "Wemba/Model/Signature.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace ArchivedTestLocal {

namespace {

using TestSupport::LogCapture;

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// The key and the time are the same on every call, so two calls with equal name and size give
// equal files. TreesReadBackEqual needs this to get the same file into several directories.
Archived::File file(const QString& name, qint64 size = 3)
{
    return Archived::File(name, QByteArray(64, 'k'), size, utc(1000), {});
}

// The entries pass through a Set, so the order of the list carries no meaning; what a test later
// sees comes from the ordering of the entries themselves.
Archived::Dir dir(const QString& name, const QList<Archived::Entry>& entries)
{
    Set<Archived::Entry> set;
    for (const Archived::Entry& entry : entries)
        set.insert(entry);
    return Archived::Dir(name, utc(2000), set, {});
}

QStringList sortedNames(const Archived::Dir& d)
{
    QStringList names;
    for (const Archived::Entry& entry : d.entries().sorted())
        names << entry.name();
    return names;
}

Archived::Dir readDir(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(Archived::Dir::objectInfo(), bytes, true);
    // The type must match before the cast below, which checks nothing itself. A record of another
    // type becomes the empty directory, so a caller's comparison with a filled tree fails cleanly.
    if (record.constData()->typeId() != Archived::Dir::Type)
        return Archived::Dir();
    return Archived::Dir(static_cast<const Archived::Dir::Data*>(record.constData().get()));
}

} // namespace

TEST(ArchivedRecords, TypeIdentifiersLeadTheBixForm)
{
    // With true as second argument the form opens with the 16-byte type identifier, seen here as
    // 32 hex digits. A changed identifier would no longer match data already written.
    EXPECT_EQ(ModelToBix::convert(Archived::Dir(), true).left(16).toHex(), "967b3277873f171683006955ea34c5bc");
    EXPECT_EQ(ModelToBix::convert(Archived::File(), true).left(16).toHex(), "f7d4886951a2e5c2a54a8a165e7742a0");
    EXPECT_EQ(QMetaType::typeName(Archived::Dir::Type), QByteArray("Archived::Dir"));
    EXPECT_EQ(QMetaType::typeName(Archived::File::Type), QByteArray("Archived::File"));
    EXPECT_EQ(Archived::Dir::objectInfo().name(), "Dir");
    EXPECT_EQ(Archived::File::objectInfo().name(), "File");
    EXPECT_EQ(Archived::Dir::objectInfo().fields().size(), 4);
}

TEST(ArchivedRecords, UnionTagsOfEntries)
{
    const Archived::File f = file("f");
    const Archived::Dir inner = dir("s", {});
    // The fields of a record alone follow its 00 header.
    const QByteArray fileFields = ModelToBix::convert(f, false).mid(1);
    const QByteArray dirFields = ModelToBix::convert(inner, false).mid(1);
    const QByteArray head = QByteArray::fromHex("00") + Bix::writeString("r") + Bix::writeDateTime(utc(2000));
    const QByteArray tail = QByteArray::fromHex("00");

    // Each directory here holds one entry, and of the two bytes after the head only the second
    // differs: 02 for a file, 04 for a directory, 00 for an empty entry, which has no field bytes
    // after it.
    EXPECT_EQ(ModelToBix::convert(dir("r", {f}), false).toHex(),
              (head + QByteArray::fromHex("0102") + fileFields + tail).toHex());
    EXPECT_EQ(ModelToBix::convert(dir("r", {inner}), false).toHex(),
              (head + QByteArray::fromHex("0104") + dirFields + tail).toHex());
    EXPECT_EQ(ModelToBix::convert(dir("r", {Archived::Entry()}), false).toHex(),
              (head + QByteArray::fromHex("0100") + tail).toHex());
}

TEST(ArchivedRecords, EntryOrderIsDirsThenNameLengthThenCodeUnits)
{
    struct Case {
        QList<Archived::Entry> entries;
        QStringList order;
    };
    // The first two rows swap the names, and the directory leads both times, so kind outranks
    // name. Then "zz" comes before "aaa" because it is shorter, and "B" (0x42) before "a" (0x61)
    // because equal lengths fall back to code units, without regard to case.
    const std::vector<Case> cases{
        {{file("b"), dir("a", {})}, {"a", "b"}},
        {{file("a"), dir("b", {})}, {"b", "a"}},
        {{file("aaa"), file("zz")}, {"zz", "aaa"}},
        {{file("a"), file("B")}, {"B", "a"}},
    };
    for (const Case& c : cases) {
        const Archived::Dir d = dir("r", c.entries);
        EXPECT_EQ(sortedNames(d), c.order);
        // The written form follows the same order.
        const QByteArray bytes = ModelToBix::convert(d, true);
        EXPECT_LT(bytes.indexOf(Bix::writeString(c.order.at(0))), bytes.indexOf(Bix::writeString(c.order.at(1))));
    }
}

TEST(ArchivedRecords, TreesReadBackEqual)
{
    // Two equal files in different directories are written once and referred to.
    const Archived::Dir tree = dir("root", {file("a"), dir("s", {file("a"), dir("t", {})}), dir("u", {file("a")}),
                                            Archived::Entry()});
    const QByteArray bytes = ModelToBix::convert(tree, true);
    const Archived::Dir back = readDir(bytes);
    EXPECT_TRUE(back == tree);
    // Equality alone would not notice a change in the written form; writing the copy again must
    // give the same bytes, with the same entry order and references.
    EXPECT_EQ(ModelToBix::convert(back, true), bytes);

    int empties = 0;
    for (const Archived::Entry& entry : back.entries()) {
        if (!entry.isFile() && !entry.isDir()) {
            ++empties;
            EXPECT_TRUE(entry.name().isEmpty());
        }
    }
    EXPECT_EQ(empties, 1) << "an empty entry reads back as neither file nor directory";
    EXPECT_TRUE(back.entryFromPath("/s/t").isDir());
    EXPECT_TRUE(back.entryFromPath("/u/a").isFile());
}

TEST(ArchivedRecords, EntryHandles)
{
    Archived::Entry entry = file("f");
    EXPECT_TRUE(entry.isFile());
    EXPECT_FALSE(entry.isDir());
    EXPECT_EQ(entry.toFile().name(), "f");
    EXPECT_TRUE(entry.toDir() == Archived::Dir()) << "a file asked as a directory is the empty directory";
    EXPECT_EQ(entry.name(), "f");

    // A record of a class that is neither file nor directory can be assigned, but the entry then
    // counts as neither kind and its name is null.
    entry = Signature();
    EXPECT_FALSE(entry.isFile());
    EXPECT_FALSE(entry.isDir());
    EXPECT_TRUE(entry.name().isNull());

    // The empty records of the classes are entries of their kind.
    EXPECT_TRUE(Archived::Entry(Archived::Dir()).isDir());
    // The cast hides the static class, so the kind can only come from the record itself.
    entry = static_cast<const ModelObject&>(Archived::File());
    EXPECT_TRUE(entry.isFile());
}

TEST(ArchivedRecords, SetAcceptsOnlyEntries)
{
    Archived::Dir d = dir("r", {file("f")});
    const QVariant entries = d.data()->get(Archived::Dir::Field_entries);
    ASSERT_EQ(entries.toList().size(), 1);
    EXPECT_EQ(entries.toList().first().userType(), Archived::Entry::metaTypeId());

    Archived::Dir target;
    EXPECT_TRUE(target.data()->set(Archived::Dir::Field_entries, entries));
    EXPECT_TRUE(target.entries() == d.entries());
    // The list may also hold plain records in place of Entry values, and an empty ModelObject is
    // taken as an empty entry, which makes three.
    const QVariantList records{QVariant(file("g")), QVariant(dir("s", {})), QVariant(ModelObject())};
    EXPECT_TRUE(target.data()->set(Archived::Dir::Field_entries, records));
    EXPECT_EQ(target.entries().size(), 3);

    // The first element would be accepted alone. The foreign second one must refuse the whole
    // list, so the size stays 3 and does not become 1.
    const QVariantList foreign{QVariant(file("g")), QVariant(Signature())};
    EXPECT_FALSE(target.data()->set(Archived::Dir::Field_entries, foreign));
    EXPECT_EQ(target.entries().size(), 3) << "a refused list leaves the field unchanged";
    // The class has four fields, numbered from 0, so 9 is out of range: set answers false and get
    // an invalid QVariant.
    EXPECT_FALSE(target.data()->set(9, QVariant(1)));
    EXPECT_FALSE(target.data()->get(9).isValid());
}

TEST(ArchivedRecords, TimesAreKeptInUtc)
{
    // The instant is 5 seconds after the epoch, read as 01:00:05 on a clock one hour ahead.
    // QDateTime compares instants, so equality with utc(5000) would hold even unconverted; that is
    // why timeSpec is checked separately.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(5000, Qt::OffsetFromUTC, 3600);
    Archived::File f;
    f.modificationTime(local);
    EXPECT_EQ(f.modificationTime().timeSpec(), Qt::UTC);
    EXPECT_EQ(f.modificationTime(), utc(5000));
    Archived::Dir d;
    d.modificationTime(QDateTime(local));
    EXPECT_EQ(d.modificationTime().timeSpec(), Qt::UTC);
    EXPECT_TRUE(Archived::Dir().modificationTime().isNull());
}

TEST(ArchivedRecords, PathsAndEdits)
{
    const Archived::Dir original = dir("r", {dir("a", {file("b"), file("c")}), file("top")});
    // The empty path and "/" both name the directory itself, and a slash at the end is ignored.
    EXPECT_EQ(original.entryFromPath("").toDir().name(), "r");
    EXPECT_EQ(original.entryFromPath("/").toDir().name(), "r");
    EXPECT_EQ(original.entryFromPath("/a/").toDir().name(), "a");
    EXPECT_EQ(original.entryFromPath("/a/b").name(), "b");
    EXPECT_FALSE(original.entryFromPath("/x/b").isFile());
    {
        LogCapture capture;
        // A non-empty path without a leading slash is logged as an error and gives an empty entry,
        // while a well-formed path to a missing entry just gives an empty one.
        const Archived::Entry none = original.entryFromPath("x");
        EXPECT_FALSE(none.isFile() || none.isDir());
        EXPECT_TRUE(capture.contains(Severity::Error, "Path invalid: x"));
    }

    Archived::Dir edited = original;
    EXPECT_TRUE(edited.deleteEntry("/a/b"));
    EXPECT_FALSE(edited.entryFromPath("/a/b").isFile());
    EXPECT_TRUE(edited.entryFromPath("/a/c").isFile());
    EXPECT_TRUE(original.entryFromPath("/a/b").isFile()) << "the earlier copy keeps b";
    EXPECT_FALSE(edited.deleteEntry("/a/b"));
    // "top" is a file, so the path can't go through it and nothing is deleted.
    EXPECT_FALSE(edited.deleteEntry("/top/x"));
    {
        LogCapture capture;
        EXPECT_FALSE(edited.deleteEntry("/a//c"));
        EXPECT_TRUE(capture.contains(Severity::Bug, "Invariant \"!::Dir::isValidInternalPath(path)\" failed"));
    }

    // addEntry refuses a name already present and leaves the old file with its size of 3;
    // updateEntry is the call that replaces it.
    EXPECT_FALSE(edited.addEntry(file("top", 99)));
    EXPECT_EQ(edited.entryByName("top").toFile().fileSize(), 3);
    edited.updateEntry(file("top", 99));
    EXPECT_EQ(edited.entryByName("top").toFile().fileSize(), 99);
    EXPECT_TRUE(edited.addEntry(file("new")));
    // The three are "a", "top" and "new": deleting "/a/b" took an entry out of "a", not out of the
    // root.
    EXPECT_EQ(edited.entries().size(), 3);
    EXPECT_EQ(original.entries().size(), 2);
}

} // namespace ArchivedTestLocal
