// The writable view of a project: open refusals, writes that stay in the
// file cache until the last writer closes, reads and truncation against a
// model, the path operations with open files, and a device that may not
// change files.
#include "ProjectViewFixture.h"
#include "VersionFixture.h"

#include "Pylvan/FileLock/Support/FileLockTesting.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Realm/Support/RealmTesting.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/Utilities.h"

#include <QSemaphore>

#include <gtest/gtest.h>

#include <vector>

namespace MountableProjectTestLocal {

using MountTesting::patterned;
using MountTesting::treeText;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

using MountableProjectTest = MountTesting::ProjectViewFixture;

// The whole file through the handle, read at once.
QByteArray readAll(MountableProject& view, Mountable::FileHandle handle, quint64 size)
{
    // The buffer has the full asked size, since read() fills it in place. It is then cut to the
    // count that read() returned: asking for 4 bytes of a 3-byte file gives a 3-byte array, and a
    // negative count gives an empty one.
    QByteArray bytes(int(size), '\0');
    const qint64 count = view.read(handle, 0, size, bytes.data());
    bytes.resize(int(qMax<qint64>(count, 0)));
    return bytes;
}

// Writes the bytes into the file at the path (made when missing) and closes.
void put(MountableProject& view, const QString& path, const QByteArray& bytes)
{
    // The bytes go in at offset 0 without truncating first, so on an existing longer file the tail
    // would stay: "ab" put over "hello" gives "abllo". A failed ASSERT here returns from this
    // helper only, and the calling test goes on.
    if (!view.statEntry(path)) {
        ASSERT_TRUE(view.mkfile(path, false));
    }
    const Mountable::FileHandle handle = view.openFile(path, Mountable::ReadWrite);
    ASSERT_EQ(view.write(handle, 0, quint64(bytes.size()), bytes.constData()), bytes.size());
    // With no other writer open on the path, this close is what brings the bytes into the tree.
    ASSERT_TRUE(view.close(handle));
}

// Looks at the tree itself, unlike statEntry(), which shows the cached state of an open file.
// Comparing the two tells whether a write has been flushed. The cast gives null when the entry is
// not a File, so callers check the result or know that the file is there.
std::shared_ptr<const File> treeFile(const MountableProject& view, const QString& path)
{
    return std::dynamic_pointer_cast<const File>(view.entryFromPathInternal(path));
}

} // namespace

TEST_F(MountableProjectTest, OpenRefusalsLeaveTheOpenHandleAlone)
{
    auto project = view();
    ASSERT_TRUE(project->mkfile("/f", false));
    ASSERT_TRUE(project->mkdir("/d"));
    const Mountable::FileHandle open = project->openFile("/f", Mountable::ReadWrite);
    // These three unflushed bytes are the evidence for later: if a refused open disturbed the
    // record behind this handle, reading them back below would fail.
    ASSERT_EQ(project->write(open, 0, 3, "abc"), 3);

    struct Case {
        QString path;
        bool reuseHandle;
        QString message;
    };
    // The first row uses a path that could be opened, so the handle already in use is the sole
    // reason for its refusal. The other rows take a fresh handle, so there the path is the reason.
    const std::vector<Case> cases{
        {"/f", true, "Handle already exists."},
        {"", false, "Can't open file with an empty path."},
        {"/missing", false, "File path does not exist."},
        {"/d/missing", false, "File path does not exist."},
        {"/d", false, "Entry at path is not a file."},
        {"/", false, "Entry at path is not a file."},
    };
    for (const Case& row : cases) {
        for (const Mountable::Flags flags : {Mountable::ReadOnly, Mountable::ReadWrite}) {
            SCOPED_TRACE(row.message.toStdString() + " " + row.path.toStdString());
            // A new capture for each attempt, so that a message logged by an earlier row cannot
            // satisfy the check.
            LogCapture log;
            const Mountable::FileHandle handle = row.reuseHandle ? open : project->generateFileHandle();
            EXPECT_FALSE(project->open(row.path, handle, flags));
            EXPECT_TRUE(log.contains(Severity::Error, row.message));
            // A refused open must not leave its handle registered, and closing it therefore fails.
            // The reused handle is left out, because closing it would succeed and end the handle
            // that the rest of the test needs.
            if (!row.reuseHandle) {
                EXPECT_FALSE(project->close(handle));
            }
        }
    }
    // The first handle is still open and still writable.
    EXPECT_EQ(readAll(*project, open, 3), "abc");
    EXPECT_EQ(project->write(open, 3, 1, "d"), 1);
    // openFiles() names paths without the leading "/", and a file is listed while a handle on it
    // is open.
    EXPECT_EQ(project->openFiles(), QList<QString>{"f"});

    // A second handle on the same file. It shares the cached bytes with the writer but not the
    // right to write: both write() and truncate() throw through it.
    const Mountable::FileHandle reading = project->openFile("/f", Mountable::ReadOnly);
    EXPECT_EQ(thrownMessage([&] { project->write(reading, 0, 1, "x"); }), "Handle not open for writing.");
    EXPECT_EQ(thrownMessage([&] { project->truncate(reading, 0); }), "Handle not open for writing.");
    // The writer has not closed yet, so "abcd" comes from the file cache, "abc" from the first
    // write plus "d" at offset 3.
    EXPECT_EQ(readAll(*project, reading, 4), "abcd");
    EXPECT_TRUE(project->close(reading));
    EXPECT_TRUE(project->close(open));
    EXPECT_EQ(project->readFile("/f"), "abcd");

    // Closed handles are gone.
    EXPECT_EQ(thrownMessage([&] { project->read(open, 0, 1, nullptr); }),
              "Handle not found for reading file in MountableProject.");
    EXPECT_EQ(thrownMessage([&] { project->write(open, 0, 1, "x"); }),
              "Handle not found for writing file in MountableProject.");
    LogCapture log;
    // With an unknown handle, truncate() and close() log an error and return false, whereas read()
    // and write() throw. Callers have to deal with both ways of failing.
    EXPECT_FALSE(project->truncate(open, 0));
    EXPECT_FALSE(project->close(open));
    EXPECT_TRUE(log.contains(Severity::Error, "Handle not found for truncating file in MountableProject."));
    EXPECT_TRUE(log.contains(Severity::Error, "Handle not found for closing file in MountableProject."));
}

TEST_F(MountableProjectTest, WritesStayInTheCacheUntilTheLastWriterCloses)
{
    auto project = view();
    ASSERT_TRUE(project->mkfile("/f", false));
    // Kept as the reference value for the comparisons below, which compare the File objects and
    // not the pointers.
    const std::shared_ptr<const File> empty = treeFile(*project, "/f");
    ASSERT_TRUE(empty);
    const QString treeBefore = treeText(*project);

    const Mountable::FileHandle first = project->openFile("/f", Mountable::ReadWrite);
    // Two writers on one path, so that the close of the first can be told apart from the close of
    // the last.
    const Mountable::FileHandle second = project->openFile("/f", Mountable::ReadWrite);
    ASSERT_EQ(project->write(first, 0, 10, "0123456789"), 10);

    const std::optional<Stat> stat = project->statEntry("/f");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->size, 10u);
    // Cached bytes that were never flushed have no content key yet, so the stat shows the
    // placeholder while size is already the cached 10.
    EXPECT_EQ(stat->key, MountableProject::placeholderKey());
    EXPECT_TRUE(stat->writable);
    // The tree and the listing still hold the empty file.
    EXPECT_EQ(*treeFile(*project, "/f"), *empty);
    EXPECT_EQ(treeText(*project), treeBefore);
    // The listing is built from the tree and not from the cache. Until the flush it reports size 0
    // for a file whose statEntry() reports 10.
    const std::optional<Mountable::Listing> listing = project->listEntries("/");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1);
    EXPECT_EQ(listing->at(0).second.size, 0u);

    // One of two writers closes: nothing reaches the tree.
    ASSERT_TRUE(project->close(first));
    EXPECT_EQ(*treeFile(*project, "/f"), *empty);
    // The key is still the placeholder, because the second writer keeps the file in the cache.
    EXPECT_EQ(project->statEntry("/f")->key, MountableProject::placeholderKey());

    // This handle wrote nothing itself, yet its close flushes the ten bytes written through the
    // first one: the pending content belongs to the file, not to a handle.
    ASSERT_TRUE(project->close(second));
    const std::shared_ptr<const File> written = treeFile(*project, "/f");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->filesize(), 10u);
    EXPECT_EQ(written->contentKey().size(), 64);
    EXPECT_EQ(stored(written->contentKey()), "0123456789");
    // After the flush the stat, the listing and the tree agree again, and the placeholder is
    // replaced by the key under which the content is stored.
    EXPECT_EQ(project->statEntry("/f")->key, written->contentKey());
    EXPECT_EQ(project->listEntries("/")->at(0).second.size, 10u);
    EXPECT_TRUE(project->openFiles().isEmpty());
    EXPECT_EQ(project->readFile("/f"), "0123456789");
}

TEST_F(MountableProjectTest, OpenedForReadingThenWritingFlushesWithTheWriter)
{
    auto project = view();
    put(*project, "/f", "first");
    // The reader comes first on purpose: the file enters the cache for reading, and the later
    // writer must still get its bytes flushed.
    const Mountable::FileHandle reader = project->openFile("/f", Mountable::ReadOnly);
    const Mountable::FileHandle writer = project->openFile("/f", Mountable::ReadWrite);
    // "first" is 5 bytes long, so writing 7 bytes at offset 5 appends and gives 12 bytes. The
    // reader sees them at once, before any flush.
    ASSERT_EQ(project->write(writer, 5, 7, " second"), 7);
    EXPECT_EQ(readAll(*project, reader, 12), "first second");
    // The flush waits for the last writer and not for the last handle, since the reader is still
    // open here.
    ASSERT_TRUE(project->close(writer));
    EXPECT_EQ(stored(treeFile(*project, "/f")->contentKey()), "first second");
    // The reader still reads, now from the flushed content.
    EXPECT_EQ(readAll(*project, reader, 12), "first second");
    ASSERT_TRUE(project->close(reader));

    // An open file that is written nothing leaves the tree as it was.
    const std::shared_ptr<const File> before = treeFile(*project, "/f");
    const Mountable::FileHandle idle = project->openFile("/f", Mountable::ReadWrite);
    // The file already has 12 bytes, so this truncation changes nothing, and closing must leave an
    // equal File in the tree even though the handle was open for writing.
    ASSERT_TRUE(project->truncate(idle, 12));
    ASSERT_TRUE(project->close(idle));
    EXPECT_EQ(*treeFile(*project, "/f"), *before);
}

TEST_F(MountableProjectTest, ReadsAndTruncationFollowAModelFile)
{
    auto project = view();
    ASSERT_TRUE(project->mkfile("/m", false));
    const Mountable::FileHandle handle = project->openFile("/m", Mountable::ReadWrite);
    // The expected content, kept in step by the write and truncate lambdas below. Each of them
    // applies one operation to the project and the same one to this array.
    QByteArray model;

    // Every offset of the file, one byte and a stretch to the end (and past it).
    const auto checkEveryOffset = [&](const char* step) {
        SCOPED_TRACE(step);
        // The size comes from the cached record, as the handle stays open during all the steps. A
        // failed ASSERT leaves this lambda only, and the trace names the step.
        ASSERT_EQ(project->statEntry("/m")->size, quint64(model.size()));
        ASSERT_EQ(readAll(*project, handle, quint64(model.size())), model);
        // The stride keeps large files quick: for 70000 bytes it is 70000 / 97 = 721, which probes
        // offsets 0, 721 and so on up to 69937. Files shorter than 194 bytes are probed at each
        // offset. The empty file is probed once, at offset 0, which is its end, and must give 0
        // bytes.
        for (int offset = 0; offset <= model.size(); offset += qMax(1, model.size() / 97)) {
            char one = 0;
            const qint64 count = project->read(handle, quint64(offset), 1, &one);
            if (offset == model.size()) {
                EXPECT_EQ(count, 0) << offset;
                continue;
            }
            ASSERT_EQ(count, 1) << offset;
            ASSERT_EQ(one, model.at(offset)) << offset;
            // Asks for 100 bytes more than are left, so the read has to stop at the end of the
            // file and return the shorter count.
            QByteArray rest(model.size() - offset + 100, '\0');
            ASSERT_EQ(project->read(handle, quint64(offset), quint64(rest.size()), rest.data()),
                      model.size() - offset);
            rest.resize(model.size() - offset);
            ASSERT_EQ(rest, model.mid(offset)) << offset;
        }
    };
    const auto write = [&](int offset, const QByteArray& bytes) {
        ASSERT_EQ(project->write(handle, quint64(offset), quint64(bytes.size()), bytes.constData()), bytes.size());
        // A write that starts past the end must fill the gap with zeros. At size 73000, writing 10
        // bytes at 90000 first adds 17000 zeros and ends at 90010.
        if (model.size() < offset)
            model.append(QByteArray(offset - model.size(), '\0'));
        // The replaced range may reach past the end, and then the model grows: 4000 bytes at 69000
        // in a 70000-byte file replace the last 1000 and add 3000, giving 73000.
        model.replace(offset, bytes.size(), bytes);
    };
    const auto truncate = [&](int size) {
        ASSERT_TRUE(project->truncate(handle, quint64(size)));
        // Shrinking drops the tail and growing appends zeros, so one call covers both directions.
        if (size < model.size())
            model.truncate(size);
        else
            model.append(QByteArray(size - model.size(), '\0'));
    };

    write(0, patterned(70000, 1));
    checkEveryOffset("first write");
    write(5000, patterned(3000, 2));     // inside
    write(69000, patterned(4000, 3));    // across the end
    write(90000, patterned(10, 4));      // past the end: a zero-filled gap
    checkEveryOffset("overwrites and a gap");
    truncate(0);
    checkEveryOffset("truncated to 0");
    // A file truncated to nothing reports an empty key and not the placeholder, although its
    // writer is still open.
    EXPECT_EQ(project->statEntry("/m")->key, QByteArray());
    // Prepares the next two truncations: 20000 written bytes grow to 50000 with 30000 zeros, and
    // the cut at 12345 then falls inside the written part.
    write(0, patterned(20000, 5));
    truncate(50000);
    checkEveryOffset("grown with zeros");
    truncate(12345);
    checkEveryOffset("cut in the middle");
    // Starts exactly at the cut, so the size becomes 12445. Bytes that were there before the
    // truncation must not show up behind it.
    write(12345, patterned(100, 6));
    checkEveryOffset("written after the cut");
    {
        // Nothing to write past the end changes nothing.
        LogCapture log;
        // Unlike the write at 90000 above, a write of length 0 must not fill the gap up to its
        // offset: the size stays 12445.
        EXPECT_EQ(project->write(handle, 100000, 0, ""), 0);
        EXPECT_EQ(log.count(Severity::Bug), 0);
        checkEveryOffset("an empty write past the end");
    }

    // Until here the checks read from the open file. After this close the same content must come
    // from the tree and from the store under the file's key.
    ASSERT_TRUE(project->close(handle));
    EXPECT_EQ(project->readFile("/m"), model);
    EXPECT_EQ(stored(treeFile(*project, "/m")->contentKey()), model);
}

TEST_F(MountableProjectTest, HugeOffsetsAndReadLengthsAreRefused)
{
    auto project = view();
    put(*project, "/f", "bytes");
    const Mountable::FileHandle handle = project->openFile("/f", Mountable::ReadWrite);
    constexpr quint64 limit = MountableProject::maximumFileSize;
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    char byte = 'x';
    // The rows check the sum of offset and length, also where it overflows. From limit - 1, two
    // bytes end at limit + 1. The largest offset plus 1, and 1 plus the largest length, both wrap
    // around to 0 in 64 bits, so comparing the plain sum with the limit would let them pass. One
    // byte of data is enough, as the calls must throw before they touch it.
    const std::vector<Case> cases{
        {"write past the limit", [&] { project->write(handle, limit, 1, &byte); }},
        {"write across the limit", [&] { project->write(handle, limit - 1, 2, &byte); }},
        {"write at the largest offset", [&] { project->write(handle, ~quint64(0), 1, &byte); }},
        {"write of the largest length", [&] { project->write(handle, 1, ~quint64(0), &byte); }},
        {"truncate past the limit", [&] { project->truncate(handle, limit + 1); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // truncate() is held to the same limit and throws the same message as write().
        EXPECT_EQ(thrownMessage(row.call), "Write beyond the largest file of a project view.");
    }
    // The target is a single byte, so the refusal has to come before anything is copied into it.
    EXPECT_EQ(thrownMessage([&] { project->read(handle, 0, MountableProject::maximumReadLength + 1, &byte); }),
              "Read length above the largest read of a project view.");
    // None of the refused calls may have grown the file.
    EXPECT_EQ(project->statEntry("/f")->size, 5u);
    // A read of the largest length is served (the file is short).
    QByteArray buffer(int(MountableProject::maximumReadLength), '\0');
    EXPECT_EQ(project->read(handle, 0, MountableProject::maximumReadLength, buffer.data()), 5);
    ASSERT_TRUE(project->close(handle));
    EXPECT_EQ(project->readFile("/f"), "bytes");
}

TEST_F(MountableProjectTest, MkdirMakesParentsAndTimesAreCutToMilliseconds)
{
    auto project = view();
    // Only the deepest directory is named; the two above it are made on the way.
    ASSERT_TRUE(project->mkdir("/a/b/c"));
    for (const QString path : {"/a", "/a/b", "/a/b/c"}) {
        const std::optional<Stat> stat = project->statEntry(path);
        ASSERT_TRUE(stat) << path.toStdString();
        EXPECT_EQ(stat->type, Stat::Dir);
    }
    // An existing entry is never replaced: mkdir() and mkfile() return false whether the name is
    // taken by a directory or by a file.
    EXPECT_FALSE(project->mkdir("/a/b"));
    ASSERT_TRUE(project->mkfile("/a/f", false));
    EXPECT_FALSE(project->mkfile("/a/f", false));
    EXPECT_FALSE(project->mkdir("/a/f"));

    for (const QString path : {"/a", "/a/f"}) {
        // The time is passed in nanoseconds and kept in whole milliseconds: 1500000 ns is 1.5 ms
        // and is stored as 1 ms.
        ASSERT_TRUE(project->setModificationTime(path, 1500000));
        EXPECT_EQ(project->statEntry(path)->modificationTime, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
    }
    // An open file takes the time into its cached record as well.
    const Mountable::FileHandle handle = project->openFile("/a/f", Mountable::ReadOnly);
    // 2999999 ns is just under 3 ms and has to come out as 2, which shows that the time is cut and
    // not rounded.
    ASSERT_TRUE(project->setModificationTime("/a/f", 2999999));
    EXPECT_EQ(project->statEntry("/a/f")->modificationTime, QDateTime::fromMSecsSinceEpoch(2, Qt::UTC));
    ASSERT_TRUE(project->close(handle));

    LogCapture log;
    EXPECT_FALSE(project->setModificationTime("/nothing", 1));
    EXPECT_TRUE(log.contains(Severity::Error, "Path does not exist."));
    EXPECT_FALSE(project->remove("/nothing"));
    EXPECT_TRUE(log.contains(Severity::Error, "Entry does not exist: "));
}

// A path with a trailing "/" once made mkdir throw out of the view.
TEST_F(MountableProjectTest, OddPathsNeverThrowOutOfThePathOperations)
{
    auto project = view();
    // One trailing "/" is accepted and names the same directory, but two are refused, and the tree
    // text below shows that the refused call left no "/x/z" behind.
    ASSERT_TRUE(project->mkdir("/x/"));
    ASSERT_TRUE(project->mkdir("/x/y/"));
    EXPECT_FALSE(project->mkdir("/x/z//"));
    EXPECT_EQ(treeText(*project), "/x d\n/x/y d\n");
    put(*project, "/f", "file");

    const std::vector<QString> paths{"", "/", "//", "..", "/..", "/x//y", "relative", "/x/", "/f/",
                                     QStringLiteral("/n") + QChar(0) + QStringLiteral("ul"),
                                     "/" + QString(300, QLatin1Char('l'))};
    // The view is shared by all the rows, so entries that one path leaves behind are still there
    // for the next one.
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        // The return values are ignored on purpose: some of these calls may succeed and others be
        // refused, and the test asks only that none of them throws.
        const std::vector<std::function<void()>> calls{
            [&] { project->mkdir(path); },
            [&] { project->mkfile(path, false); },
            [&] { project->setModificationTime(path, 1); },
            [&] { project->copy(path, path + "c"); },
            [&] { project->copy("/f", path); },
            [&] { project->rename("/f", path); },
            [&] { project->rename(path, "/moved"); },
            [&] { project->statEntry(path); },
            [&] { project->listEntries(path); },
            [&] { project->remove(path); },
            [&] {
                const Mountable::FileHandle handle = project->generateFileHandle();
                // If the odd path can be opened after all, the handle is closed at once, so that
                // it does not stay open during later rows.
                if (project->open(path, handle, Mountable::ReadWrite))
                    project->close(handle);
            },
        };
        for (const std::function<void()>& call : calls) {
            // thrownMessage() gives this text when the call returned normally.
            EXPECT_EQ(thrownMessage(call), "<nothing thrown>");
            // Put the file back where a step moved or removed it.
            if (!project->statEntry("/f"))
                put(*project, "/f", "file");
        }
    }
    EXPECT_EQ(project->readFile("/f"), "file");
}

TEST_F(MountableProjectTest, ARenamedOpenFileKeepsItsWritesAtTheNewPath)
{
    auto project = view();
    put(*project, "/f", "old");
    const Mountable::FileHandle handle = project->openFile("/f", Mountable::ReadWrite);
    // Still unflushed when the rename comes: the tree holds "old" with 3 bytes, the cache "hello"
    // with 5. The new path must show the cached 5.
    ASSERT_EQ(project->write(handle, 0, 5, "hello"), 5);
    ASSERT_TRUE(project->rename("/f", "/g"));
    EXPECT_FALSE(project->statEntry("/f"));
    EXPECT_EQ(project->statEntry("/g")->size, 5u);
    // The handle needs no reopening after the rename. Five bytes plus six more at offset 5 make
    // the 11 bytes of "hello world".
    ASSERT_EQ(project->write(handle, 5, 6, " world"), 6);
    EXPECT_EQ(project->openFiles(), QList<QString>{"g"});
    // The flush has to go to the path the file has now. Flushing to the path it was opened under
    // would bring "/f" back.
    ASSERT_TRUE(project->close(handle));
    EXPECT_FALSE(project->statEntry("/f"));
    EXPECT_EQ(project->readFile("/g"), "hello world");
    EXPECT_EQ(treeFile(*project, "/g")->name(), "g");
}

TEST_F(MountableProjectTest, OpenFilesBelowARenamedDirectoryMoveWithIt)
{
    auto project = view();
    ASSERT_TRUE(project->mkdir("/d/sub"));
    put(*project, "/d/sub/x", "x");
    put(*project, "/d/y", "y");
    put(*project, "/dz", "sibling");
    const Mountable::FileHandle x = project->openFile("/d/sub/x", Mountable::ReadWrite);
    const Mountable::FileHandle y = project->openFile("/d/y", Mountable::ReadWrite);
    // A path that only starts with the same letters stays where it is.
    const Mountable::FileHandle sibling = project->openFile("/dz", Mountable::ReadWrite);
    // Offset 1 lies behind the single letter, so "x" becomes "x-x2" with 4 bytes. The write after
    // the rename goes on at offset 4.
    ASSERT_EQ(project->write(x, 1, 3, "-x2"), 3);
    ASSERT_EQ(project->write(y, 1, 3, "-y2"), 3);
    ASSERT_EQ(project->write(sibling, 0, 3, "SIB"), 3);

    // Open files at two depths have to move with the directory, so their cached paths change from
    // "/d/..." to "/e/...". "/dz" shares the letters "/d" but is not below that directory.
    ASSERT_TRUE(project->rename("/d", "/e"));
    EXPECT_EQ(project->statEntry("/e/sub/x")->size, 4u);
    ASSERT_EQ(project->write(x, 4, 3, "-x3"), 3);
    for (const Mountable::FileHandle handle : {x, y, sibling})
        ASSERT_TRUE(project->close(handle));

    EXPECT_FALSE(project->statEntry("/d"));
    EXPECT_EQ(project->readFile("/e/sub/x"), "x-x2-x3");
    EXPECT_EQ(project->readFile("/e/y"), "y-y2");
    // "SIB" overwrites the first three letters of "sibling", and the flush goes to the unchanged
    // path.
    EXPECT_EQ(project->readFile("/dz"), "SIBling");
}

TEST_F(MountableProjectTest, ARemovedOpenFileNeverComesBack)
{
    auto project = view();
    put(*project, "/f", "content");
    ASSERT_TRUE(project->mkdir("/d"));
    put(*project, "/d/inner", "inner");
    const Mountable::FileHandle file = project->openFile("/f", Mountable::ReadWrite);
    const Mountable::FileHandle inner = project->openFile("/d/inner", Mountable::ReadWrite);
    ASSERT_TRUE(project->remove("/f"));
    // The directory goes together with the open file in it, so detaching has to reach files below
    // the removed path as well.
    ASSERT_TRUE(project->remove("/d"));
    EXPECT_TRUE(project->openFiles().isEmpty());

    // The handles go on working.
    ASSERT_EQ(project->write(file, 0, 3, "NEW"), 3);
    // The record still holds the old content after the removal: "NEW" replaces the first three
    // letters of "content" and leaves "tent".
    EXPECT_EQ(readAll(*project, file, 7), "NEWtent");
    ASSERT_EQ(project->write(inner, 0, 18, "NEW-LONGER-CONTENT"), 18);
    // New entries at the same paths are not taken over by the old handles.
    ASSERT_TRUE(project->mkdir("/d"));
    put(*project, "/d/inner", "fresh");
    // Closing a detached handle succeeds, but its bytes go nowhere. "/f" stays missing, and the
    // new "/d/inner" keeps "fresh" and not the 18 bytes written through the old handle.
    ASSERT_TRUE(project->close(file));
    ASSERT_TRUE(project->close(inner));
    EXPECT_FALSE(project->statEntry("/f"));
    EXPECT_EQ(project->readFile("/d/inner"), "fresh");
}

TEST_F(MountableProjectTest, RenameOntoAnOpenFileDetachesIt)
{
    auto project = view();
    put(*project, "/a", "aaa");
    put(*project, "/b", "bbb");
    const Mountable::FileHandle b = project->openFile("/b", Mountable::ReadWrite);
    // The rename replaces the target file. The open handle keeps the replaced "bbb" and is cut off
    // from the path, so its "XXX" must not overwrite the "aaa" that now stands there.
    ASSERT_TRUE(project->rename("/a", "/b"));
    ASSERT_EQ(project->write(b, 0, 3, "XXX"), 3);
    ASSERT_TRUE(project->close(b));
    EXPECT_EQ(project->readFile("/b"), "aaa");
    EXPECT_FALSE(project->statEntry("/a"));
}

TEST_F(MountableProjectTest, RefusedRenamesLoseNothing)
{
    auto project = view();
    ASSERT_TRUE(project->mkdir("/d/sub"));
    put(*project, "/d/sub/x", "x");
    put(*project, "/f", "file");
    put(*project, "/g", "other");
    // One reference for all the rows: a rename that removed its source before finding the target
    // impossible would show up here at once, and in each row after it.
    const QString before = treeText(*project);

    struct Case {
        QString from;
        QString to;
    };
    const std::vector<Case> cases{
        {"/f", "/d"},          // a file over a directory
        {"/f", "/d/"},         // the same, with a trailing slash
        {"/d", "/f"},          // a directory over a file
        {"/d", "/d/sub/d"},    // into its own subtree
        {"/f", "/missing/f"},  // a missing parent
        {"/f", "/g/f"},        // a file as parent
        {"/f", "/"},           // the root
        {"/", "/r"},           // the root itself
        {"/f", "relative"},    // not a path of the tree
    };
    for (const Case& row : cases) {
        SCOPED_TRACE((row.from + " -> " + row.to).toStdString());
        LogCapture log;
        EXPECT_FALSE(project->rename(row.from, row.to));
        // A rename that the tree cannot carry out is logged with this one message whatever the
        // reason, while a missing source gets an error of its own, checked below.
        EXPECT_TRUE(log.contains(Severity::Bug, "Could not update Dir object."));
        EXPECT_EQ(treeText(*project), before);
    }
    LogCapture log;
    EXPECT_FALSE(project->rename("/missing", "/h"));
    EXPECT_TRUE(log.contains(Severity::Error, "Source does not exist."));
    EXPECT_EQ(treeText(*project), before);
    EXPECT_EQ(project->readFile("/f"), "file");
    EXPECT_EQ(project->readFile("/d/sub/x"), "x");
}

TEST_F(MountableProjectTest, CopyDuplicatesATree)
{
    auto project = view();
    ASSERT_TRUE(project->mkdir("/src/sub"));
    put(*project, "/src/sub/a", "alpha");
    put(*project, "/src/b", patterned(100000));
    ASSERT_TRUE(project->copy("/src", "/dst"));
    // Replacing the prefix in the text of the source tree gives what the copy should look like, so
    // names, kinds and sizes are compared in one go.
    EXPECT_EQ(treeText(*project, "/dst"), treeText(*project, "/src").replace("/src", "/dst"));
    EXPECT_EQ(project->readFile("/dst/sub/a"), "alpha");
    EXPECT_EQ(project->readFile("/dst/b"), patterned(100000));
    // Contents are shared, not copied.
    EXPECT_EQ(treeFile(*project, "/dst/b")->contentKey(), treeFile(*project, "/src/b")->contentKey());

    // The copy shows the tree's state of an open source, and the two go
    // their own ways afterwards.
    const Mountable::FileHandle handle = project->openFile("/src/sub/a", Mountable::ReadWrite);
    ASSERT_EQ(project->write(handle, 0, 5, "ALPHA"), 5);
    // The source has "ALPHA" in the cache but still "alpha" in the tree, and the copy takes the
    // tree's state. The later close flushes to the source path only.
    ASSERT_TRUE(project->copy("/src/sub/a", "/copied"));
    ASSERT_TRUE(project->close(handle));
    EXPECT_EQ(project->readFile("/copied"), "alpha");
    EXPECT_EQ(project->readFile("/dst/sub/a"), "alpha");
    EXPECT_EQ(project->readFile("/src/sub/a"), "ALPHA");

    LogCapture log;
    EXPECT_FALSE(project->copy("/nothing", "/x"));
    EXPECT_TRUE(log.contains(Severity::Error, "Source does not exist."));
}

TEST_F(MountableProjectTest, NameAndSetNameFollowTheHead)
{
    auto project = view();
    const QString current = _descriptor->project()->headVersion()->name().value_or(QString());
    EXPECT_EQ(project->name(), current);
    std::vector<QString> requests;
    QObject::connect(project.get(), &MountableProject::renameProjectRequest,
                     [&](std::reference_wrapper<ProjectDescriptor> descriptor, QString name) {
                         EXPECT_EQ(&descriptor.get(), _descriptor.get());
                         requests.push_back(name);
                     });
    // Asking for the name the project already has succeeds without a request. Another name returns
    // false and emits renameProjectRequest once, leaving the renaming to whoever handles the
    // signal.
    EXPECT_TRUE(project->setName(current));
    EXPECT_FALSE(project->setName("renamed"));
    EXPECT_EQ(requests, std::vector<QString>{"renamed"});
    // In contrast to setName(), this takes effect on the view at once and needs no request.
    EXPECT_TRUE(project->setProjectName("local"));
    EXPECT_EQ(project->name(), "local");
}

// A device's role decides whether the view changes anything; a device that
// may not change files is refused every change and every open for writing.
using JoinedProjectTest = MountTesting::JoinedViewFixture;

// Every change and every open for writing of the joined project's view
// (whose tree is the inviter's "/seen" and "/seen.txt") succeeds when the
// view is writable, and is refused with "Project is not writable." and
// leaves the tree as it was when not; reading works either way.
void expectChangesFollowTheRights(MountableProject& project, bool writable)
{
    EXPECT_EQ(project.writable("/"), writable);
    const QString before = treeText(project);
    // The operations below rely on exactly these two entries, so a different start would make
    // their results meaningless.
    ASSERT_EQ(before, "/seen d\n/seen.txt f 0\n");

    struct Operation {
        const char* name;
        std::function<bool()> call;
    };
    // The order matters when the view is writable, as the operations build on each other: "/seen"
    // is copied before it is removed, and "/seen.txt" gets its time before it is renamed.
    const std::vector<Operation> operations{
        {"mkdir", [&] { return project.mkdir("/new"); }},
        {"mkfile", [&] { return project.mkfile("/new.txt", false); }},
        {"setModificationTime", [&] { return project.setModificationTime("/seen.txt", 1000000); }},
        {"copy", [&] { return project.copy("/seen", "/copy"); }},
        {"rename", [&] { return project.rename("/seen.txt", "/renamed.txt"); }},
        {"remove", [&] { return project.remove("/seen"); }},
        {"setProjectName", [&] { return project.setProjectName("mine"); }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        LogCapture log;
        EXPECT_EQ(operation.call(), writable);
        EXPECT_EQ(log.contains(Severity::Error, "Project is not writable."), !writable);
        // The tree is compared after each refusal, so that a change cannot hide behind a later
        // one.
        if (!writable) {
            EXPECT_EQ(treeText(project), before);
        }
    }
    LogCapture log;
    // On a writable view the rename above has already moved the file, so the old path no longer
    // exists there.
    const QString file = writable ? "/renamed.txt" : "/seen.txt";
    const Mountable::FileHandle writing = project.generateFileHandle();
    EXPECT_EQ(project.open(file, writing, Mountable::ReadWrite), writable);
    EXPECT_EQ(log.contains(Severity::Error, "Project is not writable."), !writable);
    if (writable) {
        ASSERT_EQ(project.write(writing, 0, 11, "participant"), 11);
        ASSERT_TRUE(project.close(writing));
        EXPECT_EQ(project.readFile(file), "participant");
    } else {
        EXPECT_TRUE(project.openFiles().isEmpty());
        // The refused open never registered this handle, so the message says that it was not found
        // and not that it is read-only.
        EXPECT_EQ(thrownMessage([&] { project.write(writing, 0, 1, "x"); }),
                  "Handle not found for writing file in MountableProject.");
        // Reading is allowed.
        EXPECT_EQ(project.readFile(file), QByteArray());
        EXPECT_EQ(treeText(project), before);
    }
    const std::optional<Stat> stat = project.statEntry(file);
    ASSERT_TRUE(stat);
    // The stat of a single entry follows the device's rights, while the children in a listing are
    // marked writable under either role, as the loop at the end expects.
    EXPECT_EQ(stat->writable, writable);
    EXPECT_EQ(project.statEntry("/")->writable, writable);
    const std::optional<Mountable::Listing> listing = project.listEntries("/");
    ASSERT_TRUE(listing);
    ASSERT_FALSE(listing->isEmpty());
    for (const Mountable::ListEntry& child : *listing)
        EXPECT_TRUE(child.second.writable) << child.first.toStdString();
}

TEST_F(JoinedProjectTest, OnlyADeviceThatMayChangeFilesChangesTheTree)
{
    struct Case {
        AccessControlListRole role;
        bool writable;
    };
    for (const Case& row : {Case{AccessControlListRole::Participant, true},
                            Case{AccessControlListRole::Observer, false}}) {
        SCOPED_TRACE(row.writable ? "Participant" : "Observer");
        std::unique_ptr<ProjectDescriptor> descriptor = joined(row.role);
        ASSERT_TRUE(descriptor && descriptor->project());
        auto project = view(*descriptor);
        expectChangesFollowTheRights(*project, row.writable);
        // The view works on the descriptor and so goes first. Then drain() runs, before the
        // directories are deleted under them. The next row joins at the same paths and needs them
        // gone.
        project.reset();
        descriptor.reset();
        drain();
        ASSERT_TRUE(QDir(projectPath()).removeRecursively());
        ASSERT_TRUE(QDir(inviterRoot()).removeRecursively());
    }
}

// A new head in which the inviter gave this device another role decides
// from the update on: made an Observer, the view is no longer writable and
// refuses every change (files stay readable); made a Participant, it may
// change files again. The head changes no file, so the update only reports
// the root as changed.
TEST_F(JoinedProjectTest, ANewHeadWithAnotherRoleDecidesWhetherTheViewMayChangeFiles)
{
    struct Case {
        const char* name;
        AccessControlListRole role;
        AccessControlListRole laterRole;
        bool writableAfter;
    };
    for (const Case& row :
         {Case{"made an Observer", AccessControlListRole::Participant, AccessControlListRole::Observer, false},
          Case{"made a Participant", AccessControlListRole::Observer, AccessControlListRole::Participant, true}}) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ProjectDescriptor> descriptor = joined(row.role, row.laterRole);
        ASSERT_TRUE(descriptor && descriptor->project());
        auto project = view(*descriptor);
        // The view starts with the opposite right, so the final check can only pass if the new
        // head was taken into account.
        ASSERT_EQ(project->writable("/"), !row.writableAfter);
        std::vector<QString> changed;
        QObject::connect(project.get(), &Mountable::entryChanged, [&](const QString& path) { changed.push_back(path); });
        // The prefixes keep the three signals apart in one list: an added entry would appear as
        // "+path" and a removed one as "-path", and either would fail the comparison below.
        QObject::connect(project.get(), &Mountable::entryAdded, [&](const QString& path) { changed.push_back("+" + path); });
        QObject::connect(project.get(), &Mountable::entryRemoved,
                         [&](const QString& path) { changed.push_back("-" + path); });

        handOverLaterHead(*descriptor);
        // The update reaches the view through the event loop, so the test has to run the loop
        // until the first signal arrives.
        ASSERT_TRUE(pumpUntil([&] { return !changed.empty(); }));
        // Exactly one signal, and its empty path stands for the root.
        EXPECT_EQ(changed, std::vector<QString>{QString()});
        EXPECT_EQ(descriptor->state(), ProjectDescriptor::Active);
        EXPECT_EQ(descriptor->project()->headVersion()->versionId(), _laterHeadId);
        // The same view object is used as before the update, so no reopening is needed for the new
        // role to count. The check also requires the starting tree to be unchanged by the new
        // head.
        expectChangesFollowTheRights(*project, row.writableAfter);
        project.reset();
        descriptor.reset();
        drain();
        ASSERT_TRUE(QDir(projectPath()).removeRecursively());
        ASSERT_TRUE(QDir(inviterRoot()).removeRecursively());
    }
}

TEST_F(JoinedProjectTest, TheFirstWriterAsksForTheFileLockAndTheLastCloseReleasesIt)
{
    FileLockTesting::RealmStandIn realmSide(_map);
    const PeerKey realmKey = FileLockTesting::newKey();
    _hub.setConnected(realmKey, true);
    Realm::Realm realm(_hub, QJsonObject{{"config", RealmTesting::configJson(realmKey)},
                                         {"user", RealmTesting::userJson()}});
    _descriptor = create(std::ref(realm));
    loaded(*_descriptor);
    const QByteArray uuid = _descriptor->projectUuid();
    // The realm answers only when the test lets it: an open that waited for
    // the lock would not return.
    QSemaphore answers;
    realmSide.answerWith([&](const QJsonObject& request) {
        // Holds the answer back until a permit is released, for at most 30 seconds. The result is
        // ignored, so after the timeout the request is granted anyway and the test cannot hang
        // here.
        answers.tryAcquire(1, 30000);
        return FileLockTesting::RealmStandIn::grant(request);
    });
    {
        auto project = view(*_descriptor, true);
        ASSERT_TRUE(project->mkfile("/f", false));
        ASSERT_TRUE(project->mkfile("/read-first", false));

        // This open returns although no answer has been released yet, and the request is then seen
        // on the realm's side.
        const Mountable::FileHandle first = project->openFile("/f", Mountable::ReadWrite);
        ASSERT_TRUE(pumpUntil([&] { return realmSide.count() == 1; }));
        // The path already has a writer, so no second request may go out.
        const Mountable::FileHandle second = project->openFile("/f", Mountable::ReadWrite);
        // A path that entered the cache for reading asks for no lock.
        const Mountable::FileHandle reading = project->openFile("/read-first", Mountable::ReadOnly);
        // The reader brought this path into the cache before, so this writer does not ask either.
        // Opened in the other order, it would be a first writer like the one on "/f".
        const Mountable::FileHandle writing = project->openFile("/read-first", Mountable::ReadWrite);
        // More permits than the two requests of this test need, so that the release sent by the
        // last close is answered without waiting.
        answers.release(10);
        ASSERT_TRUE(pumpUntil([&] { return realm.fileLockClient().cache().size() == 1; }));
        EXPECT_EQ(realmSide.count(), 1);
        const QJsonObject asked = realmSide.requests().value(0);
        EXPECT_EQ(asked.value("path").toString(), "/f");
        EXPECT_EQ(asked.value("uuid").toString(), toBase64Url(uuid));
        // State 0 asks for the lock, and the request sent at the last close carries state 1, which
        // gives it back.
        EXPECT_EQ(asked.value("state"), QJsonValue(0));

        ASSERT_TRUE(project->close(first));
        for (const Mountable::FileHandle handle : {reading, writing})
            ASSERT_TRUE(project->close(handle));
        // Lets pending events run before counting, so that a release sent too early would be
        // noticed. The second writer still holds "/f", so the lock must stay in the client's
        // cache.
        drain();
        EXPECT_EQ(realmSide.count(), 1);
        EXPECT_EQ(realm.fileLockClient().cache().size(), 1);

        ASSERT_TRUE(project->close(second));
        ASSERT_TRUE(pumpUntil([&] { return realmSide.count() == 2; }));
        const QJsonObject released = realmSide.requests().value(1);
        EXPECT_EQ(released.value("path").toString(), "/f");
        EXPECT_EQ(released.value("state"), QJsonValue(1));
        EXPECT_EQ(realm.fileLockClient().cache().size(), 0);
    }
    // The view is gone by now. The pool finishes its work first, and then the descriptor, a member
    // that would outlive this test body, is reset while the local realm it was created with still
    // exists.
    _pool.waitForDone();
    _descriptor.reset();
    drain();
}

} // namespace MountableProjectTestLocal
