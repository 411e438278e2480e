// The read-only view of one version: lookups, handles, reads at any offset
// and the refusal of every change.
#include "VersionFixture.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <functional>
#include <vector>

namespace MountableVersionTestLocal {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

using MountableVersionTest = MountTesting::VersionFixture;

// Checks a view that shows one stored version as a read-only tree. Paths are looked up in the
// version's own entries, files are read through handles kept in a table inside the view, and
// changes are turned down with a log line or silently. The fixture supplies three versions and
// their expected contents, and view() wraps one of them for a test. A refusal can come back as an
// empty optional, false or 0, or as an exception, and the tests pin down which one each call uses.
constexpr quint64 MiB = 1048576;

// The one event of the severity whose template is the text; an invalid
// event's variables are empty.
QList<LogEvent> eventsOf(const LogCapture& capture, Severity severity, const QString& message)
{
    QList<LogEvent> found;
    for (const LogEvent& event : capture.events())
        if (event.severity == severity && event.messageTemplate == message)
            found << event;
    return found;
}

} // namespace

TEST_F(MountableVersionTest, NameAndRoot)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    // The root key is optional, so its presence is checked before it is dereferenced below.
    ASSERT_TRUE(_v2->rootKey().has_value());
    // The name comes from the root key, so versions whose trees differ get different names, as the
    // next comparison with _v3 shows.
    EXPECT_EQ(version->name(), "Project_" + toBase64Url(*_v2->rootKey()));
    EXPECT_EQ(version->version(), _v2);
    EXPECT_NE(view(_v3)->name(), version->name());

    // Both the empty path and a single slash name the root.
    for (const QString& path : {QString(), QStringLiteral("/")}) {
        SCOPED_TRACE(path.toStdString());
        const std::optional<Stat> root = version->statEntry(path);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->type, Stat::Dir);
        // The children are docs, empty.txt and ten.txt. Only direct children count, not what lies
        // deeper.
        EXPECT_EQ(root->childCount, 3);
        EXPECT_EQ(root->size, 0u);
        EXPECT_FALSE(root->writable);
        EXPECT_FALSE(root->special);
        EXPECT_EQ(root->key, _v2->root()->stat(false).key);
    }
}

TEST_F(MountableVersionTest, StatOfEachKindOfPath)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    // Read from the version's own tree, so that the key reported by the view is compared with one
    // found another way.
    const QByteArray bigKey =
        std::dynamic_pointer_cast<const File>(_v2->root()->entryFromPath("/docs/deep/nested/big.bin"))->contentKey();
    struct Case {
        QString path;
        // When this is false, the fields after it are only fillers and are not compared.
        bool exists;
        Stat::Type type;
        quint64 size;
        qint32 childCount;
    };
    // The paths that must fail are a missing name, a path below a file, one without the leading
    // slash, one with a doubled slash and one in the wrong case. None of them is normalised into a
    // match.
    const std::vector<Case> cases{
        {"/empty.txt", true, Stat::File, 0, 0},
        {"/ten.txt", true, Stat::File, 10, 0},
        {"/docs", true, Stat::Dir, 0, 3},
        {"/docs/void", true, Stat::Dir, 0, 0},
        {"/docs/deep/nested/big.bin", true, Stat::File, quint64(bigSize), 0},
        {"/docs/missing", false, Stat::File, 0, 0},
        {"/ten.txt/below", false, Stat::File, 0, 0},
        {"docs", false, Stat::File, 0, 0},
        {"/docs//void", false, Stat::File, 0, 0},
        {"/Docs", false, Stat::File, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const std::optional<Stat> stat = version->statEntry(c.path);
        ASSERT_EQ(stat.has_value(), c.exists);
        // Asked before the missing paths are skipped: writable() says no for them as well.
        EXPECT_FALSE(version->writable(c.path));
        if (!c.exists)
            continue;
        EXPECT_EQ(stat->type, c.type);
        EXPECT_EQ(stat->size, c.size);
        EXPECT_EQ(stat->childCount, c.childCount);
        EXPECT_FALSE(stat->writable);
        EXPECT_EQ(stat->modificationTime.isValid(), true);
    }
    EXPECT_EQ(version->statEntry("/docs/deep/nested/big.bin")->key, bigKey);
    // A file without content has an empty key, so a caller cannot expect every file to have one.
    EXPECT_TRUE(version->statEntry("/empty.txt")->key.isEmpty());
}

TEST_F(MountableVersionTest, Listings)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    const std::optional<Mountable::Listing> root = version->listEntries("");
    ASSERT_TRUE(root);
    QStringList names;
    for (const Mountable::ListEntry& entry : *root) {
        names << entry.first;
        // Listed entries say writable, although statEntry says otherwise.
        EXPECT_TRUE(entry.second.writable);
    }
    // The entries come sorted by name. The checks by index below depend on this, with docs at 0
    // and ten.txt at 2.
    EXPECT_EQ(names, (QStringList{"docs", "empty.txt", "ten.txt"}));
    EXPECT_EQ(root->at(2).second.size, 10u);
    EXPECT_EQ(root->at(0).second.childCount, 3);
    const std::optional<Mountable::Listing> slash = version->listEntries("/");
    ASSERT_TRUE(slash);
    // Equal lengths have to be certain before both lists are walked with one index.
    ASSERT_EQ(slash->size(), root->size());
    for (int i = 0; i < root->size(); ++i) {
        EXPECT_EQ(slash->at(i).first, root->at(i).first);
        EXPECT_EQ(slash->at(i).second.key, root->at(i).second.key);
    }

    const std::optional<Mountable::Listing> empty = version->listEntries("/docs/void");
    ASSERT_TRUE(empty);
    // An empty folder gives a listing with nothing in it, while a file, a missing path or one
    // without the leading slash gives no listing at all.
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_FALSE(version->listEntries("/ten.txt"));
    EXPECT_FALSE(version->listEntries("/docs/missing"));
    EXPECT_FALSE(version->listEntries("docs"));
}

TEST_F(MountableVersionTest, VersionsShowTheirOwnTrees)
{
    EXPECT_EQ(view(_v1)->readFile("/ten.txt"), _ten);
    EXPECT_EQ(view(_v3)->readFile("/ten.txt"), _tenChanged);
    // The first version has no docs folder, so a view must look only at the tree of its own
    // version.
    EXPECT_FALSE(view(_v1)->statEntry("/docs"));
    EXPECT_EQ(view(_v3)->readFile("/docs/notes.txt"), _notes);
}

TEST_F(MountableVersionTest, AVersionWithoutTheProjectKeyIsRefused)
{
    // The same version, looked up by its id in another store that can find it but not decrypt it.
    const ProjectVersionPtr other = _otherStore->getVersionById(_v3->versionId());
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->isDecryptable());
    // The constructor throws, so no view of an unreadable version ever comes into being.
    EXPECT_EQ(thrownMessage([&] { MountableVersion(other, reader()); }),
              "Can not mount a non-decryptable ProjectVersion");
}

TEST_F(MountableVersionTest, OpenRefusesWhatIsNotAFile)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    // Covers both spellings of the root, folders with and without children, a missing name, a path
    // below a file and one without the leading slash. All are refused with the same message.
    for (const QString& path : QStringList{"", "/", "/docs", "/docs/void", "/docs/missing", "/ten.txt/x", "ten.txt"}) {
        SCOPED_TRACE(path.toStdString());
        // A fresh handle for each path, so that a refusal cannot be caused by a handle already in
        // use.
        const Mountable::FileHandle handle = version->generateFileHandle();
        LogCapture capture;
        EXPECT_FALSE(version->open(path, handle, Mountable::ReadOnly));
        // Collected before the close below, which logs an error of its own.
        const QList<LogEvent> events = eventsOf(capture, Severity::Error, "Entry is not a file.");
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events.first().variables.value("path").toString(), path);
        // Nothing was kept under the handle.
        EXPECT_FALSE(version->close(handle));
        EXPECT_EQ(thrownMessage([&] { version->openFile(path, Mountable::ReadOnly); }), "Can't open file");
    }
}

TEST_F(MountableVersionTest, AnEmptyFileOpensAndReadsNothing)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    const Mountable::FileHandle handle = version->openFile("/empty.txt", Mountable::ReadOnly);
    char byte = 'x';
    // An offset past the end is not an error. It reads 0 bytes, just as at the end itself, even
    // for an offset far larger than the file.
    for (quint64 offset : {0ULL, 1ULL, 1ULL << 40})
        EXPECT_EQ(version->read(handle, offset, 1, &byte), 0);
    // A read of nothing leaves the caller's buffer as it was.
    EXPECT_EQ(byte, 'x');
    EXPECT_TRUE(version->close(handle));
}

TEST_F(MountableVersionTest, HandleTable)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    const Mountable::FileHandle handle = version->openFile("/ten.txt", Mountable::ReadOnly);

    // The same handle again: refused, and the first stream stays open.
    {
        LogCapture capture;
        // Another file is used on purpose: if this open replaced the stream, the read below would
        // return the bytes of notes.txt.
        EXPECT_FALSE(version->open("/docs/notes.txt", handle, Mountable::ReadOnly));
        EXPECT_EQ(eventsOf(capture, Severity::Error, "Handle already exists.").size(), 1);
    }
    QByteArray bytes(10, '\0');
    EXPECT_EQ(version->read(handle, 0, 10, bytes.data()), 10);
    EXPECT_EQ(bytes, _ten);

    // Two handles on one file read independently.
    const Mountable::FileHandle second = version->openFile("/ten.txt", Mountable::ReadOnly);
    QByteArray a(3, '\0');
    QByteArray b(3, '\0');
    // The later offset is read first, and then the other handle reads from 2. A position shared
    // between the handles would mix the two results up.
    EXPECT_EQ(version->read(second, 7, 3, b.data()), 3);
    EXPECT_EQ(version->read(handle, 2, 3, a.data()), 3);
    EXPECT_EQ(a, "234");
    EXPECT_EQ(b, "789");

    EXPECT_TRUE(version->close(handle));
    const QString gone = "Handle not found for reading file in MountableVersion.";
    {
        LogCapture capture;
        // A read on an unknown handle throws, whereas a close returns false and logs an error. The
        // number 1000 higher stands for a handle that was never opened.
        EXPECT_EQ(thrownMessage([&] { version->read(handle, 0, 1, a.data()); }), gone);
        EXPECT_EQ(thrownMessage([&] { version->read(handle + 1000, 0, 1, a.data()); }), gone);
        // The throw logs nothing.
        EXPECT_TRUE(capture.events().isEmpty());
        EXPECT_FALSE(version->close(handle));
        EXPECT_EQ(eventsOf(capture, Severity::Error, "Handle not found for closing file in MountableVersion.").size(),
                  1);
    }
    // Closing the first handle must leave the second one on the same file usable.
    EXPECT_EQ(version->read(second, 0, 1, a.data()), 1);
    EXPECT_TRUE(version->close(second));
}

// Every change is refused with its one log line and leaves the tree as it was.
TEST_F(MountableVersionTest, EveryChangeIsRefused)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    const Mountable::FileHandle handle = version->generateFileHandle();
    // A writable open succeeds; writing through it does not.
    ASSERT_TRUE(version->open("/ten.txt", handle, Mountable::ReadWrite));
    struct Case {
        const char* name;
        // The calls return either bool or a byte count. Both are turned into a number, so that one
        // comparison with 0 means refused for all of them.
        std::function<qint64()> call;
        Severity severity;
        QString message;
        // The names of the event's variables in sorted order, which is why newPath comes before
        // oldPath.
        QStringList values;
    };
    const std::vector<Case> cases{
        {"mkfile", [&] { return qint64(version->mkfile("/new.txt", false)); }, Severity::Error,
         "Operation unsupported.", {"path"}},
        {"remove", [&] { return qint64(version->remove("/ten.txt")); }, Severity::Error, "Operation unsupported.",
         {"path"}},
        {"setModificationTime", [&] { return qint64(version->setModificationTime("/ten.txt", 1)); }, Severity::Error,
         "Operation unsupported.", {"path"}},
        {"mkdir", [&] { return qint64(version->mkdir("/new")); }, Severity::Error, "Operation unsupported.", {"path"}},
        {"copy", [&] { return qint64(version->copy("/ten.txt", "/eleven.txt")); }, Severity::Bug,
         "Operation unsupported.", {"from", "to"}},
        {"rename", [&] { return qint64(version->rename("/ten.txt", "/eleven.txt")); }, Severity::Error,
         "Operation unsupported.", {"newPath", "oldPath"}},
        {"write", [&] { return version->write(handle, 0, 3, "abc"); }, Severity::Bug,
         "FileHandle::write operation unsupported.", {}},
        {"truncate", [&] { return qint64(version->truncate(handle, 0)); }, Severity::Bug,
         "FileHandle::truncate operation unsupported.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_EQ(c.call(), 0);
        // Exactly one line for each refusal; this also makes first() below valid.
        ASSERT_EQ(capture.events().size(), 1);
        const LogEvent event = capture.events().first();
        EXPECT_EQ(event.severity, c.severity);
        EXPECT_EQ(event.messageTemplate, c.message);
        EXPECT_EQ(QStringList(event.variables.keys()), c.values);
    }
    {
        LogCapture capture;
        // The one refusal here that logs nothing, so it is kept out of the table of cases.
        EXPECT_FALSE(version->setName("renamed"));
        EXPECT_TRUE(capture.events().isEmpty());
    }
    // flush succeeds, since a view that takes no changes has nothing to write out.
    EXPECT_TRUE(version->flush());
    EXPECT_EQ(version->readFile("/ten.txt"), _ten);
    EXPECT_FALSE(version->statEntry("/new.txt"));
    EXPECT_TRUE(version->close(handle));
}

// Reads of the 3 MiB file at chosen offsets and lengths, past the end too,
// into buffers exactly as long as what is left, so that a read that goes
// beyond the file's end overruns its buffer.
TEST_F(MountableVersionTest, ReadsReturnExactlyTheFilesBytes)
{
    const std::unique_ptr<MountableVersion> version = view(_v2);
    const Mountable::FileHandle handle = version->openFile("/docs/deep/nested/big.bin", Mountable::ReadOnly);
    const quint64 size = quint64(bigSize);
    const auto check = [&](quint64 offset, quint64 length) {
        // The subtraction is unsigned, so an offset past the end would wrap round to a huge number
        // without this test.
        const quint64 left = offset < size ? size - offset : 0;
        const quint64 expected = std::min(length, left);
        // The view is told the full length although the buffer holds only what is left of the
        // file. It has to stop at the file's end by itself.
        QByteArray buffer(int(std::max<quint64>(expected, 1)), '\x5a');
        const qint64 count = version->read(handle, offset, length, buffer.data());
        // Inside the lambda a failed assertion leaves only this one check; the loops go on with
        // the next pair.
        ASSERT_EQ(count, qint64(expected)) << offset << " " << length;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes. The offset is cut
        // to the size first, because 1 << 40 does not fit the int that mid() takes.
        EXPECT_TRUE(buffer.left(int(expected)) == _big.mid(int(std::min(offset, size)), int(expected)))
            << offset << " " << length;
    };
    // The last offset is 2^64 - 6. Adding a length of 65536 wraps round to 65530, which lies
    // inside the file, so a view that compared offset + length with the size would be caught here.
    const std::vector<quint64> offsets{0,           1,          4095,       4096,       32767,    32768,
                                       MiB - 1,     MiB,        MiB + 1,    size / 2,   size - 4096, size - 1,
                                       size,        size + 1,   1ULL << 40, ~0ULL - 5};
    const std::vector<quint64> lengths{0, 1, 2, 4095, 4096, 4097, 65536, MiB, MiB + 3, size, size + 1, ~0ULL};
    // Every offset is tried with every length, 16 times 12 or 192 reads, all on one handle, so
    // jumps backwards are covered too.
    for (quint64 offset : offsets)
        for (quint64 length : lengths)
            check(offset, length);

    // A fixed seed gives the same offsets and lengths on every run, so a failure can be repeated.
    QRandomGenerator random(20260314);
    for (int i = 0; i < 300; ++i) {
        // The range goes 100 past the size, so that some reads may start beyond the end.
        const quint64 offset = random.bounded(quint32(size + 100));
        const quint64 length = random.bounded(quint32(200000));
        check(offset, length);
    }
    EXPECT_TRUE(version->close(handle));
}

TEST_F(MountableVersionTest, AContentKeyThatNamesNothingFailsThroughTheView)
{
    // Works on a copy, so the tree of _v3 stays as the fixture made it.
    std::shared_ptr<Dir> root = _v3->root()->copyDir();
    // No content was stored under this key, though the entry claims a size of 100 bytes.
    const QByteArray missingKey = MountTesting::patterned(64, 99);
    ASSERT_TRUE(root->insertEntry("/lost.bin", std::make_shared<File>("lost.bin", MountTesting::at("09:30:00.000"),
                                                                      100, missingKey),
                                  MountTesting::at("09:30:00.000")));
    const std::unique_ptr<MountableVersion> version = view(storeVersion({_v3}, root, MountTesting::at("10:30:00.000")));
    // Opening reads nothing yet; the read finds the content missing and
    // throws, instead of reporting an empty file.
    const Mountable::FileHandle handle = version->openFile("/lost.bin", Mountable::ReadOnly);
    QByteArray buffer(100, '\0');
    const QString failure = thrownMessage([&] { version->read(handle, 0, 100, buffer.data()); });
    // The text of the message is left open; what counts is that the read throws at all.
    EXPECT_NE(failure, "<nothing thrown>");
    // readFile passes the same message on and does not replace it with its own about a failed
    // read.
    EXPECT_EQ(thrownMessage([&] { version->readFile("/lost.bin"); }), failure);
    // The failed read leaves the handle in the table, so the caller still has to close it.
    EXPECT_TRUE(version->close(handle));
    // The view's lock was released on the way out: other handles work.
    EXPECT_EQ(version->readFile("/ten.txt"), _tenChanged);
}

} // namespace MountableVersionTestLocal
