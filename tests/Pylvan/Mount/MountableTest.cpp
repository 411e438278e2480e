// The mountable interface's own operations: process-wide handles, the
// whole-file helpers and the copier, on an in-memory view that records its
// calls and on read-only version views.
#include "MemoryView.h"
#include "VersionFixture.h"

#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Logging/LogEvent.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <vector>

namespace MountableTestLocal {

using MountTesting::MemoryView;
using MountTesting::patterned;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

// Runs the operations that Mountable builds on a view's own calls: drawing handles, reading or
// writing a file in one go, and copying files and trees between two views. A typical test fills
// one or two in-memory views, sets a public field such as shortReadAt or refuseRename to cause a
// fault, and runs one operation. It then looks at the resulting content, the recorded calls, the
// handles still open and the captured log. The log capture is created after the setup, just before
// the operation it watches. The last tests use a stored version as the source, where changes are
// refused and open handles have to be found by trying to close them.
constexpr quint64 MiB = 1048576;

// The events of a severity whose template is the text.
QList<LogEvent> eventsOf(const LogCapture& capture, Severity severity, const QString& message)
{
    QList<LogEvent> found;
    // Compares the raw template with its placeholders unfilled, so an event matches whatever
    // values its variables carry.
    for (const LogEvent& event : capture.events())
        if (event.severity == severity && event.messageTemplate == message)
            found << event;
    return found;
}

// The lengths and offsets of the recorded reads or writes.
std::vector<std::pair<quint64, quint64>> transfers(const MemoryView& view, const QString& word)
{
    std::vector<std::pair<quint64, quint64>> found;
    // A recorded call is split at its blanks, and fields 2 and 3 become the pair, offset first. A
    // call ending in "1048576 1" gives {1048576, 1}. Text that is not a number converts to 0, so a
    // changed call format shows up as zeros in the comparison.
    for (const QString& call : view.calls(word))
        found.emplace_back(call.section(' ', 2, 2).toULongLong(), call.section(' ', 3, 3).toULongLong());
    return found;
}

} // namespace

// A process of its own, so that no test before it has drawn a handle.
TEST_CHILD(mountableFirstHandles)
{
    MemoryView view;
    view.putFile("/a", "x");
    const Mountable::FileHandle first = view.generateFileHandle();
    const Mountable::FileHandle second = view.generateFileHandle();
    // openFile draws from the same counter as generateFileHandle, which is why its handle follows
    // the two drawn directly.
    const Mountable::FileHandle opened = view.openFile("/a", Mountable::ReadOnly);
    // The parent test compares this line as text, so the order and the single blanks matter. It
    // trims the newline.
    std::printf("%llu %llu %llu\n", first, second, opened);
    return 0;
}

TEST(Mountable, TheFirstHandlesOfAProcessAre11And12)
{
    // The name has to match the one given to TEST_CHILD above.
    const TestSupport::ChildResult result = TestSupport::runChild("mountableFirstHandles");
    // The exit code and output mean something only if the child ended by itself, so this stops the
    // test otherwise and shows the child's error output.
    ASSERT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.trimmed(), "11 12 13");
}

TEST(Mountable, HandlesAreUniqueAcrossViewsAndAFailedOpenBurnsOne)
{
    MemoryView one;
    MemoryView two;
    one.putFile("/f", "1");
    two.putFile("/f", "2");
    const Mountable::FileHandle a = one.openFile("/f", Mountable::ReadOnly);
    const Mountable::FileHandle b = two.openFile("/f", Mountable::ReadOnly);
    // The two opens go to different views and still get neighbouring numbers, which counters kept
    // per view could not give. This relies on nothing else in the process drawing a handle in
    // between.
    EXPECT_EQ(b, a + 1);

    // openFile reports a refusal by throwing, so a caller never gets a handle that is not open.
    EXPECT_EQ(thrownMessage([&] { one.openFile("/missing", Mountable::ReadOnly); }), "Can't open file");
    EXPECT_EQ(one.openHandles(), 1u);
    // The refused open used b + 1; it is never handed out again.
    EXPECT_EQ(one.calls("open").last(), QStringLiteral("open /missing %1 0").arg(b + 1));
    // If a were 11, b would be 12, the refused open would use up 13 and this one would get 14.
    EXPECT_EQ(two.openFile("/f", Mountable::ReadWrite), b + 2);
}

TEST(Mountable, ReadFileReadsUntilTheWholeFileIsThereAndClosesItsHandle)
{
    const QByteArray content = patterned(5000);
    struct Case {
        const char* name;
        // The most bytes a single read returns; 0 sets no limit.
        quint64 readStep;
        // How much of the file reads can reach. All bits set leaves the whole file visible, while
        // 4000 hides the last 1000 of the 5000 bytes.
        quint64 visibleBytes;
        // Index of the read that comes back short, counted from 0; -1 for none. throwReadAt counts
        // the same way.
        int shortReadAt;
        int throwReadAt;
        QString thrown; // empty: the content comes back
    };
    // Three cases must succeed and three must throw. With 999 bytes a read, five reads bring 4995
    // bytes and a sixth the last 5, so readFile has to advance both its offset and its place in
    // the buffer.
    const std::vector<Case> cases{
        {"whole at once", 0, ~0ULL, -1, -1, ""},
        {"in pieces of 999 bytes", 999, ~0ULL, -1, -1, ""},
        {"a short piece is read on", 0, ~0ULL, 0, -1, ""},
        // Fewer bytes than the size: never zeros in place of content.
        {"the file ends early", 0, 4000, -1, -1, "Couldn't read file"},
        {"nothing arrives", 0, 0, -1, -1, "Couldn't read file"},
        {"the view throws", 0, ~0ULL, -1, 0, "disk gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryView view;
        view.putFile("/dir/file", content);
        view.readStep = c.readStep;
        view.visibleBytes = c.visibleBytes;
        view.shortReadAt = c.shortReadAt;
        view.throwReadAt = c.throwReadAt;
        QByteArray got;
        // The assignment happens only if readFile returns, so after a throw there is no partial
        // content to look at.
        const QString thrown = thrownMessage([&] { got = view.readFile("/dir/file"); });
        if (c.thrown.isEmpty()) {
            // This is the text thrownMessage gives when the callable returns normally.
            EXPECT_EQ(thrown, "<nothing thrown>");
            EXPECT_EQ(got, content);
        } else {
            EXPECT_EQ(thrown, c.thrown);
        }
        // Checked for the throwing cases too: readFile must close its handle before the exception
        // reaches the caller, and must do so just once.
        EXPECT_EQ(view.openHandles(), 0u);
        EXPECT_EQ(view.calls("close").size(), 1);
    }
}

TEST(Mountable, ReadFileOfAMissingOrEmptyFileAndWriteFile)
{
    MemoryView view;
    view.putFile("/empty", "");
    EXPECT_EQ(thrownMessage([&] { view.readFile("/nothing"); }), "No such file");
    // A missing file is refused before any open reaches the view, unlike in openFile, where the
    // failed open is recorded.
    EXPECT_TRUE(view.calls("open").isEmpty());
    // Starts with a byte in it, so that the empty result proves readFile returned an empty array.
    QByteArray empty = "x";
    EXPECT_EQ(thrownMessage([&] { empty = view.readFile("/empty"); }), "<nothing thrown>");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(view.openHandles(), 0u);

    view.writeFile("/new", "some bytes");
    EXPECT_EQ(view.content("/new"), "some bytes");
    EXPECT_EQ(view.openHandles(), 0u);
    // writeFile only makes new files. An existing path fails at the creation step, and so does a
    // path whose parent folder is missing.
    EXPECT_EQ(thrownMessage([&] { view.writeFile("/new", "again"); }), "Couldn't make file");
    EXPECT_EQ(thrownMessage([&] { view.writeFile("/no/parent", "x"); }), "Couldn't make file");

    // Writes are counted from 0 over the life of the view. The write to /new was number 0, so the
    // fault hits the one to /short.
    view.shortWriteAt = 1;
    EXPECT_EQ(thrownMessage([&] { view.writeFile("/short", "abc"); }), "Couldn't write file");
    // That failure leaves its handle open.
    EXPECT_EQ(view.openHandles(), 1u);
}

// The copier between two recording views, by file size: how the content
// moves and that it arrives whole.
TEST(MountableCopier, MovesFileContentInChunksOfOneMebibyte)
{
    struct Case {
        quint64 size;
        std::vector<std::pair<quint64, quint64>> chunks; // offset, length
    };
    // Sizes on both sides of the chunk limit. A file of exactly 1 MiB takes one chunk with no
    // empty one after it, and one byte more adds a chunk of length 1 at offset 1048576.
    const std::vector<Case> cases{
        {0, {}},
        {100, {{0, 100}}},
        {MiB, {{0, MiB}}},
        {MiB + 1, {{0, MiB}, {MiB, 1}}},
        {3 * MiB, {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryView from;
        MemoryView to;
        const QByteArray content = patterned(int(c.size), 7);
        from.putFile("/source.bin", content);
        LogCapture capture;
        ASSERT_TRUE(Mountable::copier(from, to, "/source.bin", "/target.bin"));
        EXPECT_EQ(to.content("/target.bin"), content);
        EXPECT_EQ(transfers(from, "read"), c.chunks);
        // The same list is expected on both sides: what is read at an offset must be written at
        // that offset with the same length.
        EXPECT_EQ(transfers(to, "write"), c.chunks);
        // An empty file is made, never opened.
        EXPECT_EQ(from.calls("open").size(), c.size == 0 ? 0 : 1);
        EXPECT_EQ(to.calls("mkfile"), QStringList{"mkfile /target.bin"});
        EXPECT_EQ(from.openHandles() + to.openHandles(), 0u);
        EXPECT_EQ(capture.count(Severity::Error) + capture.count(Severity::Bug), 0);
    }
}

TEST(MountableCopier, ReplacesAnExistingFileThroughAMovedAsideCopy)
{
    MemoryView from;
    MemoryView to;
    from.putFile("/new.txt", "new content");
    to.putDir("/dir");
    to.putFile("/dir/old.txt", "old content");
    ASSERT_TRUE(Mountable::copier(from, to, "/new.txt", "/dir/old.txt"));

    EXPECT_EQ(to.content("/dir/old.txt"), "new content");
    const QStringList renames = to.calls("rename");
    ASSERT_EQ(renames.size(), 1);
    // A recorded rename reads "rename", old path, new path, so field 2 is the name the old file
    // was given.
    const QString aside = renames.first().section(' ', 2, 2);
    // The name is the target's full path followed by 43 characters, none of them a slash, so the
    // old file stays in its own folder while it is out of the way.
    EXPECT_TRUE(QRegularExpression("^/dir/old\\.txt[A-Za-z0-9_-]{43}$").match(aside).hasMatch()) << aside.toStdString();
    // Once the copy has succeeded, the old file is the one thing removed.
    EXPECT_EQ(to.calls("remove"), QStringList{"remove " + aside});
    EXPECT_EQ(to.nodes().size(), 3u); // "/", "/dir" and the copy
    // The old file went aside before the new one was made.
    const QStringList calls = to.calls();
    // If mkfile were not in the list at all, its index would be -1 and the comparison would fail
    // too.
    EXPECT_LT(calls.indexOf(renames.first()), calls.indexOf("mkfile /dir/old.txt"));
}

// Each failure after the target was moved aside: the handles are given back
// first, then the new target goes and the old one returns.
TEST(MountableCopier, AFailedStepClosesBothHandlesAndRestoresTheOldFile)
{
    struct Case {
        const char* name;
        std::function<void(MemoryView& from, MemoryView& to)> inject;
        QString logged;
        // Whether the copier gets as far as opening the files. A refused mkfile stops it earlier,
        // so there is no close to look for.
        bool opened;
    };
    // An exception in the middle of reading is logged with the message about opening, while a
    // short read or write has a message of its own.
    const std::vector<Case> cases{
        {"short write", [](MemoryView&, MemoryView& to) { to.shortWriteAt = 1; }, "Could not write file.", true},
        {"short read", [](MemoryView& from, MemoryView&) { from.shortReadAt = 2; }, "Could not read file.", true},
        {"read throws", [](MemoryView& from, MemoryView&) { from.throwReadAt = 0; }, "Could not open file.", true},
        {"target refuses mkfile", [](MemoryView&, MemoryView& to) { to.refuseMkfile = true; }, "Could not make file.",
         false},
    };
    // Three chunks, numbered 0 to 2, so the short write hits the middle one and the short read the
    // last, after some content has already been moved.
    const QByteArray newContent = patterned(int(3 * MiB), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryView from;
        MemoryView to;
        from.putFile("/big.bin", newContent);
        to.putFile("/big.bin", "the old file");
        c.inject(from, to);
        LogCapture capture;
        EXPECT_FALSE(Mountable::copier(from, to, "/big.bin", "/big.bin"));

        EXPECT_EQ(eventsOf(capture, Severity::Error, c.logged).size(), 1) << capture.messages().join('\n').toStdString();
        EXPECT_EQ(to.content("/big.bin"), "the old file");
        // The root and the restored file. A leftover aside copy would make it three.
        EXPECT_EQ(to.nodes().size(), 2u);
        EXPECT_EQ(from.openHandles(), 0u);
        EXPECT_EQ(to.openHandles(), 0u);
        const QStringList calls = to.calls();
        // Matches only the rename back, from the longer name to the plain one. The first rename
        // has the two names the other way round and does not fit the pattern.
        const int restored = calls.lastIndexOf(QRegularExpression("^rename /big\\.bin\\S{43} /big\\.bin$"));
        ASSERT_GE(restored, 0);
        if (c.opened) {
            ASSERT_EQ(from.calls("close").size(), 1);
            EXPECT_LT(calls.indexOf(QRegularExpression("^close ")), restored);
        }
    }
}

TEST(MountableCopier, AnExceptionIsLoggedWithItsMessage)
{
    MemoryView from;
    MemoryView to;
    from.putFile("/f", "content");
    from.throwReadAt = 0;
    LogCapture capture;
    EXPECT_FALSE(Mountable::copier(from, to, "/f", "/g"));
    const QList<LogEvent> events = eventsOf(capture, Severity::Error, "Could not open file.");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().variables.value("fromPath").toString(), "/f");
    // The variable's name is the text of an expression, parentheses included, and the lookup needs
    // exactly that spelling.
    EXPECT_EQ(events.first().variables.value("e.message()").toString(), "disk gone");
    // Nothing was moved aside, so the new target stays as far as it got.
    EXPECT_TRUE(to.calls("rename").isEmpty());
}

TEST(MountableCopier, RefusalsThatChangeNothing)
{
    MemoryView from;
    from.putDir("/tree");
    from.putFile("/tree/a", "a");
    from.putFile("/file", "f");
    MemoryView to;
    to.putDir("/tree");
    to.putFile("/tree/b", "b");
    MemoryView readOnly;
    readOnly.readOnly = true;
    MemoryView refusing;
    refusing.putFile("/file", "old");
    // The target exists here, so the copier must move it aside first, and that is the step which
    // fails.
    refusing.refuseRename = true;

    struct Case {
        const char* name;
        // A reference, because cases share views. Three of them use the same target, so a change
        // left behind by one would reach the next.
        MemoryView& target;
        QString fromPath;
        QString toPath;
        Severity severity;
        QString logged; // empty: no log line at all
    };
    const std::vector<Case> cases{
        {"directory onto an existing path", to, "/tree", "/tree", Severity::Bug, "Source is a Dir and target exists."},
        {"directory onto an existing file", to, "/tree", "/tree/b", Severity::Bug, "Source is a Dir and target exists."},
        {"target not writable", readOnly, "/file", "/file", Severity::Bug, ""},
        {"missing source", to, "/nothing", "/x", Severity::Bug, ""},
        {"target cannot be moved aside", refusing, "/file", "/file", Severity::Bug, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the nodes, taken before the call, so later changes in the view cannot alter
        // it.
        const std::map<QString, MemoryView::Node> before = c.target.nodes();
        LogCapture capture;
        EXPECT_FALSE(Mountable::copier(from, c.target, c.fromPath, c.toPath));
        EXPECT_EQ(c.target.nodes().size(), before.size());
        // A path that did not exist before, such as /x, is expected to give empty content.
        EXPECT_EQ(c.target.content(c.toPath), before.count(c.toPath) ? before.at(c.toPath).content : QByteArray());
        // A node made and then removed would leave the count as it was, so the recorded calls are
        // checked as well. The put functions used for the setup are not among them.
        EXPECT_TRUE(c.target.calls("mkdir").isEmpty() && c.target.calls("mkfile").isEmpty());
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(capture.events().isEmpty()) << capture.messages().join('\n').toStdString();
        } else {
            const QList<LogEvent> events = eventsOf(capture, c.severity, c.logged);
            ASSERT_EQ(events.size(), 1);
            EXPECT_EQ(events.first().variables.value("fromPath").toString(), c.fromPath);
        }
    }
}

TEST(MountableCopier, AFailedChildStopsTheDirectoryCopy)
{
    MemoryView from;
    from.putDir("/d");
    from.putFile("/d/a", "a");
    from.putFile("/d/b", "b");
    from.putFile("/d/c", "c");
    // Reads are counted across files: /d/a takes number 0, so number 1 belongs to the second
    // child.
    from.shortReadAt = 1; // the read of /d/b
    MemoryView to;
    LogCapture capture;
    EXPECT_FALSE(Mountable::copier(from, to, "/d", "/e"));
    // What was copied before the failure stays in place; the copier does not undo a partly copied
    // folder.
    EXPECT_EQ(to.content("/e/a"), "a");
    EXPECT_EQ(to.nodes().count("/e/c"), 0u);
    const QList<LogEvent> invariants = eventsOf(capture, Severity::Bug, "Invariant {condition} failed");
    ASSERT_EQ(invariants.size(), 1);
    // The copier calls itself for a child and logs the failed condition as source text. Rewriting
    // that expression in the copier changes this string too.
    EXPECT_EQ(invariants.first().variables.value("condition").toString(),
              "!copier(fromMountable, toMountable, fromPath + subPath, toPath + subPath)");
}

namespace {

using MountCopierFromVersion = MountTesting::VersionFixture;

} // namespace

TEST_F(MountCopierFromVersion, CopiesAVersionsTreeIntoAWritableView)
{
    const std::unique_ptr<MountableVersion> version = view(_v3);
    MemoryView to;
    // The root is the empty path: children are named by "/" and their name.
    ASSERT_TRUE(Mountable::copier(*version, to, "", "/copy"));
    EXPECT_EQ(to.content("/copy/ten.txt"), _tenChanged);
    EXPECT_EQ(to.content("/copy/docs/notes.txt"), _notes);
    EXPECT_EQ(to.content("/copy/docs/deep/nested/big.bin"), _big);
    // Only the presence is checked, since content() is empty for a missing file as well.
    EXPECT_EQ(to.nodes().count("/copy/empty.txt"), 1u);
    EXPECT_TRUE(to.nodes().at("/copy/docs/void").dir);
    // Children are copied in name order and folders are entered on the way: three chunks of
    // big.bin, then notes.txt, then ten.txt. The empty file causes no write.
    EXPECT_EQ(transfers(to, "write"),
              (std::vector<std::pair<quint64, quint64>>{{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {0, 10}, {0, 10}}));
    EXPECT_EQ(to.openHandles(), 0u);
}

TEST_F(MountCopierFromVersion, AFailedWriteGivesTheVersionsHandleBack)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    MemoryView to;
    to.putFile("/big.bin", "old");
    // The third chunk fails, after two have been read from the version and written.
    to.shortWriteAt = 2;
    // This handle and the one drawn after the copy enclose the handles the copier drew in between,
    // as the counter only goes up.
    const Mountable::FileHandle before = version->generateFileHandle();
    EXPECT_FALSE(Mountable::copier(*version, to, "/docs/deep/nested/big.bin", "/big.bin"));
    const Mountable::FileHandle after = version->generateFileHandle();
    EXPECT_EQ(to.content("/big.bin"), "old");
    EXPECT_EQ(to.openHandles(), 0u);
    // No handle drawn during the copy is still open in the version view.
    LogCapture capture;
    for (Mountable::FileHandle handle = before + 1; handle < after; ++handle)
        EXPECT_FALSE(version->close(handle)) << handle;
    // A refused close logs one error. With 20 before and 23 after, handles 21 and 22 are tried and
    // 23 - 20 - 1 = 2 errors are expected.
    EXPECT_EQ(capture.count(Severity::Error), int(after - before - 1));
}

TEST_F(MountCopierFromVersion, WholeFileHelpersOnAVersion)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    EXPECT_EQ(version->readFile("/docs/deep/nested/big.bin"), _big);
    // A path must start with "/".
    EXPECT_EQ(thrownMessage([&] { version->readFile("ten.txt"); }), "No such file");
    EXPECT_EQ(thrownMessage([&] { version->readFile("/docs/missing"); }), "No such file");
    EXPECT_EQ(version->readFile("/empty.txt"), QByteArray());
    // A folder exists, so it gets past the check for a missing path and fails at the open instead.
    EXPECT_EQ(thrownMessage([&] { version->readFile("/docs"); }), "Can't open file");
    // The view refuses to make any file, so a new path and an existing one fail with the same
    // message.
    EXPECT_EQ(thrownMessage([&] { version->writeFile("/new.txt", "x"); }), "Couldn't make file");
    EXPECT_EQ(thrownMessage([&] { version->writeFile("/ten.txt", "x"); }), "Couldn't make file");
}

} // namespace MountableTestLocal
