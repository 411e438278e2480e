/*
 * Checks the in-memory entry model, File and Dir on their common base Entry, without any store.
 * Covered are what constructors and setters refuse, how sizes and counts are summed, how entries
 * are ordered, compared and hashed, and how internal paths are resolved. Directories are built
 * bottom-up from finished entries and are then shared by pointer, so many checks are about object
 * identity. The last tests cover the static construction hooks and a map key that one thread sets
 * while another reads it.
 */
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTimeZone>

#include <atomic>
#include <thread>

namespace EntryTestLocal {

namespace {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// The length File accepts as the key of stored content.
const QByteArray key64(64, 'k');

std::shared_ptr<File> file(const QString& name, quint64 size = 3, qint64 msecs = 1000)
{
    // The key goes with the size: File refuses a key on an empty file, and refuses a non-empty
    // file without one.
    return std::make_shared<File>(name, utc(msecs), size, size ? key64 : QByteArray());
}

// A directory holding the given entries.
std::shared_ptr<Dir> dir(const QString& name, const QList<EntryPtr>& entries, qint64 msecs = 0)
{
    // Keyed by the entries' own names, so a repeated name would leave just the last entry in the
    // directory.
    auto map = std::make_shared<QMap<QString, EntryPtr>>();
    for (const EntryPtr& entry : entries)
        map->insert(entry->name(), entry);
    return Dir::create(name, utc(msecs), map, QByteArray());
}

} // namespace

TEST(File, ConstructionChecks)
{
    const QDateTime t = utc(5000);
    // A valid time one hour ahead of UTC, so it is turned down for its zone alone.
    const QDateTime local(QDate(2024, 3, 5), QTime(12, 0), QTimeZone(3600));
    struct Case {
        const char* what;
        std::function<void()> make;
        QString message;
    };
    // A file of size 0 must have no key, and any other needs 64 bytes for stored content or a
    // single byte for content still pending. The message quotes the length it was given, 32 or 0.
    // Setters hold to the same rules as the constructors, which the rename, retime and
    // setContentKey cases show.
    const std::vector<Case> cases{
        {"empty name", [&] { File(QString(), t, 0, {}); }, "Cannot create File with empty name"},
        {"null time", [&] { File("f", QDateTime(), 0, {}); }, "Cannot create File with invalid modification time"},
        {"time not in UTC", [&] { File("f", local, 0, {}); }, "Cannot create File with invalid modification time"},
        {"empty with key", [&] { File("f", t, 0, QByteArray(1, '\1')); },
         "Cannot create an empty File with content key"},
        {"32-byte key", [&] { File("f", t, 5, QByteArray(32, 'x')); },
         "Cannot create a non-empty File with invalid content key (32) bytes."},
        {"no key", [&] { File("f", t, 5, QByteArray()); },
         "Cannot create a non-empty File with invalid content key (0) bytes."},
        {"empty file", [&] { File("f", t, 0, {}); }, "<nothing thrown>"},
        {"pending content", [&] { File("f", t, 5, QByteArray(1, '\1')); }, "<nothing thrown>"},
        {"stored content", [&] { File("f", t, 5, key64); }, "<nothing thrown>"},
        {"rename to nothing", [&] { File("f", t, 0, {}).name(QString()); }, "File cannot have an empty name"},
        {"retime to local", [&] { File("f", t, 0, {}).modificationTime(local); },
         "Cannot create File with invalid modification time"},
        {"key for size 0", [&] { File("f", t, 5, key64).setContentKey(0, key64); },
         "Cannot create an empty File with content key"},
        {"dir without name", [&] { Dir(QString(), t, {}); }, "Cannot create Dir with empty name"},
        {"dir in local time", [&] { Dir("d", local, {}); }, "Cannot create Dir with invalid modification time"},
        {"key without map", [&] { Dir::create("d", t, nullptr, "key"); },
         "Content key must be empty for nulled EntryMap"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage(c.make), c.message) << c.what;

    File f("f", t, 5, key64);
    // Two bytes are neither a pending marker nor a full key.
    EXPECT_THROW(f.setContentKey(7, QByteArray(2, 'x')), RuntimeException);
    EXPECT_EQ(f.filesize(), 5u) << "a refused key leaves the file as it was";
    // Size and key change together, and a file with stored content may go back to pending.
    f.setContentKey(7, QByteArray(1, '\1'));
    EXPECT_EQ(f.filesize(), 7u);
    EXPECT_EQ(f.contentKey(), QByteArray(1, '\1'));
}

TEST(Dir, CreateSumsSizesAndDropsEmptyMaps)
{
    const auto d = dir("d", {file("a", 3), file("b", 4), dir("s", {file("c", 10)})});
    // 3 + 4 from the files and 10 from the subdirectory, whose own sum is taken over.
    EXPECT_EQ(d->filesize(), 17u);
    const Stat s = d->stat(true);
    EXPECT_EQ(s.type, Stat::Dir);
    // Direct children only: a, b and s, but not the c inside s.
    EXPECT_EQ(s.childCount, 3);
    EXPECT_TRUE(s.writable);

    // An empty map is dropped like a null one, yet here the key survives, while a null map with a
    // key is refused in the cases above.
    const auto empty = Dir::create("e", utc(0), std::make_shared<QMap<QString, EntryPtr>>(), "key");
    EXPECT_TRUE(empty->entries().isEmpty());
    EXPECT_EQ(empty->stat(false).childCount, 0);
    EXPECT_EQ(empty->entryMapKey(), QByteArray("key"));

    const Stat fs = file("f", 3)->stat(false);
    EXPECT_EQ(fs.type, Stat::File);
    EXPECT_EQ(fs.size, 3u);
    EXPECT_EQ(fs.key, key64);
}

TEST(Entry, OrderPutsDirsBeforeFiles)
{
    const auto a = file("a");
    // The names are picked to pull the other way: z sorts after a, so being a directory must weigh
    // more than the name.
    const auto z = dir("z", {});
    EXPECT_TRUE(*z < *a);
    EXPECT_FALSE(*a < *z);
    // Files that differ only in their content key go by the key bytes.
    const File low("f", utc(1), 5, QByteArray(64, '\x01'));
    // 0x81 is above 0x01 only when bytes are compared as unsigned. As signed char it would be -127
    // and come first.
    const File high("f", utc(1), 5, QByteArray(64, '\x81'));
    // The cast selects the comparison of the base class, the one used when the kind of entry is
    // not known.
    EXPECT_TRUE(static_cast<const Entry&>(low) < high);
    EXPECT_FALSE(static_cast<const Entry&>(high) < low);
    // An entry must not sort before itself, or sorting and ordered containers break.
    EXPECT_FALSE(static_cast<const Entry&>(low) < low);
    EXPECT_NE(static_cast<const Entry&>(low), static_cast<const Entry&>(high));
    EXPECT_NE(static_cast<const Entry&>(*a), static_cast<const Entry&>(*z));
}

TEST(Dir, EqualityIsDeepUnlessBothKeysDecide)
{
    const auto one = dir("r", {file("f"), dir("s", {file("g")})});
    const auto two = dir("r", {file("f"), dir("s", {file("g")})});
    EXPECT_TRUE(*one == *two) << "separately built, equal contents";
    EXPECT_TRUE(static_cast<const Entry&>(*one) == static_cast<const Entry&>(*two));
    // Same name, time, size and count: ordered by the entry objects' addresses, one way only.
    EXPECT_NE(*one < *two, *two < *one);

    // Differs only in a file name two levels down, with the same sizes and counts, so a look at
    // the top level is not enough.
    const auto deeper = dir("r", {file("f"), dir("s", {file("h")})});
    EXPECT_FALSE(*one == *deeper);

    // Stored keys of one length decide without looking at the entries.
    const auto keyed1 = one->copyDir();
    const auto keyed2 = two->copyDir();
    keyed1->setEntryMapKey(QByteArray(64, 'a'));
    keyed2->setEntryMapKey(QByteArray(64, 'b'));
    // The contents are still equal here. The two 64-byte keys differ, and that settles it.
    EXPECT_FALSE(*keyed1 == *keyed2);
    keyed2->setEntryMapKey(QByteArray(32, 'b'));
    EXPECT_TRUE(*keyed1 == *keyed2) << "keys of different lengths: the entries decide";
}

TEST(Dir, CompareLogsWhyOnlyWhenAsked)
{
    const auto a = dir("a", {file("f")});
    const auto b = dir("b", {file("f")});
    {
        LogCapture capture;
        EXPECT_FALSE(a->compare(*b, true));
        ASSERT_TRUE(capture.contains(Severity::Verbose, "Names are different"));
        // Other events may be captured as well, so the one with this message is looked up before
        // its variables are checked.
        for (const LogEvent& event : capture.events()) {
            if (event.message() == "Names are different") {
                EXPECT_EQ(event.variables.value("_name").toString(), "a");
                EXPECT_EQ(event.variables.value("other._name").toString(), "b");
            }
        }
    }
    {
        LogCapture capture;
        EXPECT_FALSE(a->compare(*b, false));
        EXPECT_FALSE(capture.contains(Severity::Verbose, "Names are different"));
    }
    // One capture serves both comparisons below, which works because each is expected to log a
    // different message.
    LogCapture capture;
    // Same name and entries, but time 5 against 0.
    EXPECT_FALSE(a->compare(*dir("a", {file("f")}, 5), true));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Modification times are different"));
    EXPECT_FALSE(a->compare(*dir("a", {file("g")}), true));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Sub entry can't be found. Dir differs."));
}

TEST(Dir, InternalPathValidity)
{
    // Being valid does not mean that a path can be resolved: "." passes here, yet entryFromPath
    // finds nothing for it.
    for (const QString path : {"", ".", "/", "/a/b/", "/a"})
        EXPECT_TRUE(Dir::isValidInternalPath(path)) << path.toStdString();
    struct Case {
        QString path;
        QString log;
    };
    for (const Case& c : {Case{"a/b", "path should always start with a slash: \"a/b\""},
                          Case{"/a//b", "path contains empty components: \"/a//b\""}}) {
        LogCapture capture;
        EXPECT_FALSE(Dir::isValidInternalPath(c.path));
        EXPECT_TRUE(capture.contains(Severity::Error, c.log)) << c.path.toStdString();
    }
}

TEST(Dir, EntryFromPath)
{
    // Kept in variables because the lookups below must return these very objects, not copies.
    const auto b = file("b");
    const auto a = dir("a", {b});
    const auto f = file("f");
    const auto root = dir("r", {a, f});
    EXPECT_EQ(root->entryFromPath(""), root);
    EXPECT_EQ(root->entryFromPath("/"), root);
    EXPECT_EQ(root->entryFromPath("/a"), a);
    EXPECT_EQ(root->entryFromPath("/a/"), a);
    EXPECT_EQ(root->entryFromPath("/a/b"), b);
    EXPECT_EQ(root->entryFromPath("/A/b"), nullptr) << "case-sensitive";
    EXPECT_EQ(root->entryFromPath("/x/b"), nullptr);
    {
        LogCapture capture;
        // The path is well formed but goes through a file. Finding nothing is an ordinary answer,
        // so nothing is logged, unlike for the malformed path below.
        EXPECT_EQ(root->entryFromPath("/f/x"), nullptr);
        EXPECT_TRUE(capture.events().isEmpty());
    }
    LogCapture capture;
    // Logged twice: an error from the path check that says what is wrong, and a bug from the
    // lookup, since passing such a path is the caller's mistake.
    EXPECT_EQ(root->entryFromPath("a"), nullptr);
    EXPECT_TRUE(capture.contains(Severity::Error, "path should always start with a slash: \"a\""));
    EXPECT_TRUE(capture.contains(Severity::Bug, "Path is not valid: "));
    capture.clear();
    // Gets through the path check and is stopped by the lookup's own test for a leading slash.
    EXPECT_EQ(root->entryFromPath("."), nullptr);
    EXPECT_TRUE(capture.contains(Severity::Bug, "Path does not start with a slash."));
}

TEST(Dir, CountsAndTreeGraph)
{
    const auto root = dir("r", {file("x"), file("y"), dir("s", {file("p"), file("q"), file("u")})});
    // x, y and s, then p, q and u inside s, make 6. The directory asked does not count itself.
    EXPECT_EQ(root->recursiveEntryCount(), 6u);
    EXPECT_TRUE(root->isValidRecursive());

    const auto graph = dir("r", {file("f", 3, 1000)}, 0);
    // The number in parentheses after a name is the modification time in milliseconds, and each
    // level of nesting puts one more bar in front of the line.
    EXPECT_EQ(graph->treeGraph(), "\nDir: r (0)\n|   File: f <> f (1000) (3 bytes)\n");

    const auto nested = dir("r", {dir("s", {file("f", 3, 1000)}, 7)}, 0);
    EXPECT_EQ(nested->treeGraph(), "\nDir: r (0)\n|   Dir: s (7)\n|   |   File: f <> f (1000) (3 bytes)\n");
}

TEST(Entry, HashesIgnoreContentAndPointersHashByIdentity)
{
    const File one("f", utc(1), 5, QByteArray(64, 'a'));
    const File two("f", utc(1), 5, QByteArray(64, 'b'));
    // The two files are unequal, as their keys differ, but may share a hash. Equal entries must
    // hash alike, and leaving out the content does not break that.
    EXPECT_EQ(qHash(static_cast<const Entry&>(one), 7), qHash(static_cast<const Entry&>(two), 7));

    QSet<EntryPtr> set;
    const auto a = file("a");
    set.insert(a);
    set.insert(a);
    // Equal to a in value but a separate object, so it counts: three inserts leave two members.
    set.insert(file("a"));
    EXPECT_EQ(set.size(), 2) << "sets of pointers are sets of objects";
}

TEST(Entry, HooksSeeEveryEntry)
{
    int built = 0;
    int destroyed = 0;
    // The hooks are static and see entries made anywhere in the process. They capture locals of
    // this test, so they have to be cleared before it returns.
    Entry::contructorFunc = [&](Entry*) { ++built; };
    Entry::destructorFunc = [&](Entry*) { ++destroyed; };
    {
        const auto d = dir("d", {file("f")});
        // Copying a directory makes one new entry and shares the file inside. That gives f, d and
        // the copy: 3 built and, once the scope ends, 3 destroyed.
        const auto copy = d->copy();
    }
    Entry::contructorFunc = nullptr;
    Entry::destructorFunc = nullptr;
    EXPECT_EQ(built, 3);
    EXPECT_EQ(destroyed, 3);
}

TEST(Dir, EntryMapKeyIsSafeToRecordWhileOthersRead)
{
    const auto d = dir("d", {file("f")});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const QByteArray key = d->entryMapKey();
            // The reader may see no key yet or a whole one, but not a half-written one. A failed
            // ASSERT returns from this lambda only, so the main thread still finishes and joins.
            ASSERT_TRUE(key.isEmpty() || key.size() == 64);
            (void)(*d == *d->copyDir());
        }
    });
    // The fill byte changes on every round and wraps after 256, so the reader keeps meeting new
    // values.
    for (int i = 0; i < 2000; ++i)
        d->setEntryMapKey(QByteArray(64, char(i)));
    stop = true;
    // The thread uses d and stop by reference and must be finished before they go out of scope.
    reader.join();
    Dir::AtomicByteArray a(QByteArray("x"));
    Dir::AtomicByteArray b(QByteArray("y"));
    // Assignment copies the value held and not the lock or other means that guards it, so clearing
    // a below is a change to a alone.
    a = b;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == QByteArray("y"));
    a.clear();
    EXPECT_TRUE(a.isEmpty());
}

} // namespace EntryTestLocal
