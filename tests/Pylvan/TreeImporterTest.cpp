// The jail tool's tree importer, the way folders go into versions: a tree
// comes in as it was on disk, or the import fails naming the path that
// could not be kept (an unreadable folder, a name that is not UTF-8, a time
// a version cannot hold, a file that never holds still), and a file that
// changes while it is read is stored as one state it had, never torn.
#include "TreeImporter.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/ProjectStoreFixture.h"
#include "Support/ChildProcess.h"
#include "Support/SmallDisk.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/KeyStream.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TreeImporterTestLocal {

namespace {

// Writes the file at the path (bytes, as a name that is not UTF-8 needs).
void writeRaw(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.constData() << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
}

void makeFolder(const QByteArray& path)
{
    ASSERT_EQ(::mkdir(path.constData(), 0755), 0) << path.constData() << ": " << std::strerror(errno);
}

void setTime(const QByteArray& path, qint64 seconds, long nanoseconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0) << path.constData();
}

// The millisecond of the file's modification time, as a version keeps it.
qint64 modifiedMs(const QByteArray& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.constData(), &info), 0);
    return qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

QByteArray pattern(int size, char seed)
{
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 251);
    return bytes;
}

// Runs the function on a thread of its own whose permission overrides
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) are dropped, as an ordinary owner's
// process runs: capabilities belong to a thread, so the test's own threads
// keep theirs. Without those capabilities (not root) it just runs there.
void runAsOrdinaryOwner(const std::function<void()>& function)
{
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ::syscall(SYS_capset, &header, data);
        }
        function();
    });
    thread.join();
}

class TreeImporterTest : public ProjectStoreFixture::ProjectStoreTest {
protected:
    void SetUp() override
    {
        ProjectStoreTest::SetUp();
        makeProject();
        _store = open();
        ASSERT_EQ(_store->state(), ProjectStore::Loaded);
        _tree = QFile::encodeName(QDir(_temp.path()).filePath("tree"));
        makeFolder(_tree);
    }

    void TearDown() override
    {
        // Folders a case locked are opened again, so that they can go.
        QByteArray command = "chmod -R u+rwx '" + _tree + "' 2>/dev/null";
        (void)std::system(command.constData());
    }

    QByteArray path(const QByteArray& relative) const { return _tree + '/' + relative; }

    // The tree imported; the message of the failure, if it failed.
    std::shared_ptr<Dir> importTree(QString* failure, const TreeImporter::PieceReadHook& hook = {})
    {
        std::shared_ptr<Dir> root;
        runAsOrdinaryOwner([&] {
            try {
                TreeImporter importer(*_store);
                importer.setPieceReadHook(hook);
                root = importer.import(QDir(QFile::decodeName(_tree)), "root");
            } catch (const Exception& e) {
                *failure = e.message();
            } catch (const std::exception& e) {
                *failure = QString::fromUtf8(e.what());
            }
        });
        return root;
    }

    QByteArray contentOf(const EntryPtr& entry)
    {
        const auto* file = dynamic_cast<const File*>(entry.get());
        if (!file)
            return "<not a file>";
        if (file->contentKey().isEmpty())
            return QByteArray();
        return _store->content(true).merkle().reader().open(file->contentKey())->readAll();
    }

    std::shared_ptr<ProjectStore> _store;
    QByteArray _tree;
};

// Each tree either comes in whole, or fails naming the path it cannot keep;
// nothing is left out silently.
TEST_F(TreeImporterTest, WhatCannotBeKeptFailsTheImportNamingThePath)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        QString failure; // empty: imported
        std::function<void(const Dir& root)> check;
        bool needsDeniedAccess = false;
    };
    const Case cases[] = {
        {"unreadable folder",
         [&] {
             makeFolder(path("locked"));
             writeRaw(path("locked/inside.txt"), "kept out");
             ASSERT_EQ(::chmod(path("locked").constData(), 0), 0);
         },
         "Could not read " + QFile::decodeName(path("locked")) + ": Permission denied", {}, true},
        {"folder listed but not searchable",
         [&] {
             makeFolder(path("listed"));
             writeRaw(path("listed/inside.txt"), "kept out");
             ASSERT_EQ(::chmod(path("listed").constData(), 0444), 0);
         },
         "Could not read " + QFile::decodeName(path("listed/inside.txt")) + ": Permission denied", {}, true},
        {"unreadable file",
         [&] {
             writeRaw(path("secret.txt"), "kept out");
             ASSERT_EQ(::chmod(path("secret.txt").constData(), 0), 0);
         },
         "Could not read " + QFile::decodeName(path("secret.txt")) + ": Permission denied", {}, true},
        {"file name not UTF-8",
         [&] {
             writeRaw(path("fine.txt"), "fine");
             writeRaw(path("caf\xe9.txt"), "latin-1 name");
         },
         QFile::decodeName(_tree) + "/caf\\xe9.txt has a name that is not valid UTF-8", {}},
        {"folder name not UTF-8",
         [&] {
             makeFolder(path("sub\xc3("));
             writeRaw(path("sub\xc3(/deep.txt"), "below a bad name");
         },
         QFile::decodeName(_tree) + "/sub\\xc3( has a name that is not valid UTF-8", {}},
        {"encoded surrogate in a name",
         [&] { writeRaw(path("half\xed\xa0\x80"), "surrogate"); },
         QFile::decodeName(_tree) + "/half\\xed\\xa0\\x80 has a name that is not valid UTF-8", {}},
        {"times in the first millisecond and just before 1970",
         [&] {
             makeFolder(path("epoch"));
             writeRaw(path("epoch/zero"), "0");
             writeRaw(path("epoch/half"), "0.5 ms");
             writeRaw(path("before"), "-0.5 ms");
             setTime(path("epoch/zero"), 0, 0);
             setTime(path("epoch/half"), 0, 500000);
             setTime(path("before"), -1, 999500000);
             setTime(path("epoch"), 0, 999999);
         },
         {},
         [&](const Dir& root) {
             const auto epoch = std::dynamic_pointer_cast<const Dir>(root.entryByName("epoch"));
             ASSERT_TRUE(epoch);
             EXPECT_EQ(epoch->modificationTime().toMSecsSinceEpoch(), 0);
             EXPECT_EQ(epoch->entryByName("zero")->modificationTime().toMSecsSinceEpoch(), 0);
             EXPECT_EQ(epoch->entryByName("half")->modificationTime().toMSecsSinceEpoch(), 0);
             EXPECT_EQ(root.entryByName("before")->modificationTime().toMSecsSinceEpoch(), -1);
             EXPECT_EQ(contentOf(epoch->entryByName("half")), "0.5 ms");
         }},
        {"UTF-8 names of every length",
         [&] {
             writeRaw(path("\xc3\xa9t\xc3\xa9"), "2 bytes");
             writeRaw(path("\xe2\x82\xac"), "3 bytes");
             writeRaw(path("\xf0\x9f\x8c\xb2"), "4 bytes");
         },
         {},
         [&](const Dir& root) {
             EXPECT_EQ(root.entries().keys(),
                       (QList<QString>{QString::fromUtf8("\xc3\xa9t\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac"),
                                       QString::fromUtf8("\xf0\x9f\x8c\xb2")}));
             EXPECT_EQ(contentOf(root.entryByName(QString::fromUtf8("\xf0\x9f\x8c\xb2"))), "4 bytes");
         }},
    };

    // Whether this process can be denied access at all.
    bool denied = false;
    {
        const QByteArray probe = QFile::encodeName(QDir(_temp.path()).filePath("probe"));
        makeFolder(probe);
        ::chmod(probe.constData(), 0);
        runAsOrdinaryOwner([&] { denied = ::access(probe.constData(), R_OK) != 0; });
        ::rmdir(probe.constData());
    }
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsDeniedAccess && !denied) {
            ++skipped;
            continue;
        }
        TearDown();
        ASSERT_EQ(std::system(("rm -rf '" + _tree + "'").constData()), 0);
        makeFolder(_tree);
        c.make();
        QString failure;
        const std::shared_ptr<Dir> root = importTree(&failure);
        if (c.failure.isEmpty()) {
            ASSERT_TRUE(root) << failure.toStdString();
            EXPECT_EQ(failure, QString());
            c.check(*root);
        } else {
            EXPECT_FALSE(root);
            EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        }
    }
    if (skipped > 0)
        GTEST_SKIP() << skipped << " cases of unreadable entries need a process that can be denied access: the "
                     << "permission overrides of this thread could not be dropped";
}

// A file that changes while it is read: read again until it holds still, the
// content and modification time stored those of one state it had; one that
// never holds still fails naming it, after a bounded number of readings that
// each stop at the size the file had when they began.
TEST_F(TreeImporterTest, AFileChangingWhileItIsReadIsNeverStoredTorn)
{
    const int pieceBytes = 1 << 20;
    const int initialSize = 3 * pieceBytes + 5;
    const QByteArray original = pattern(initialSize, 'a');
    const QByteArray rewritten = pattern(initialSize, 'k');
    const qint64 originalSeconds = 1000000000; // 2001-09-09
    struct Case {
        const char* name;
        // What the writer does after a piece has been read (the reading's
        // number from 1, the bytes it has read).
        std::function<void(const QByteArray& file, int attempt, quint64 read)> write;
        QByteArray stored; // empty: the import fails
    };
    const auto overwrite = [](const QByteArray& file, const QByteArray& bytes) {
        const int fd = ::open(file.constData(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0), ssize_t(bytes.size()));
        ::close(fd);
    };
    const auto append = [](const QByteArray& file, const QByteArray& bytes) {
        const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);
    };
    const Case cases[] = {
        {"rewritten in place once",
         [&](const QByteArray& file, int attempt, quint64 read) {
             if (attempt == 1 && read == quint64(pieceBytes))
                 overwrite(file, rewritten);
         },
         rewritten},
        {"rewritten with its old modification time put back",
         [&](const QByteArray& file, int attempt, quint64 read) {
             if (attempt == 1 && read == quint64(pieceBytes)) {
                 overwrite(file, rewritten);
                 setTime(file, originalSeconds, 0);
             }
         },
         rewritten},
        {"appended once",
         [&](const QByteArray& file, int attempt, quint64 read) {
             if (attempt == 1 && read == quint64(pieceBytes))
                 append(file, "tail");
         },
         original + "tail"},
        {"truncated",
         [&](const QByteArray& file, int attempt, quint64 read) {
             if (attempt == 1 && read == quint64(pieceBytes))
                 ASSERT_EQ(::truncate(file.constData(), 100), 0);
         },
         original.left(100)},
        {"rewritten at every reading",
         [&](const QByteArray& file, int attempt, quint64 read) {
             if (read == quint64(pieceBytes))
                 overwrite(file, pattern(initialSize, char('b' + attempt)));
         },
         {}},
        // A fast appender: a piece added for every piece read. Reading to the
        // file's moving end would never finish.
        {"appended at every piece read",
         [&](const QByteArray& file, int, quint64) { append(file, QByteArray(pieceBytes, 'z')); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = path("moving.bin");
        writeRaw(file, original);
        setTime(file, originalSeconds, 0);
        std::map<int, quint64> readPerAttempt;
        std::map<int, qint64> sizeAtAttempt;
        int calls = 0;
        QString failure;
        const std::shared_ptr<Dir> root = importTree(&failure, [&](const QByteArray& read, int attempt, quint64 bytes) {
            EXPECT_EQ(read, file);
            if (++calls > 64)
                throw std::runtime_error("the reading does not end");
            if (!sizeAtAttempt.count(attempt)) {
                // Read before this call: the first piece, of the size noted.
                struct stat info {};
                ::stat(file.constData(), &info);
                sizeAtAttempt[attempt] = info.st_size;
            }
            readPerAttempt[attempt] = bytes;
            c.write(read, attempt, bytes);
        });
        // No reading went past the size the file had when it began.
        for (const auto& [attempt, bytes] : readPerAttempt)
            EXPECT_LE(qint64(bytes), sizeAtAttempt[attempt]) << "reading " << attempt;
        EXPECT_LE(readPerAttempt.size(), std::size_t(TreeImporter::fileReadAttempts));
        if (c.stored.isEmpty()) {
            EXPECT_FALSE(root);
            EXPECT_EQ(failure, QFile::decodeName(file) +
                                   " changed while it was read, each of the 4 times: commit it again once nothing "
                                   "writes to it");
            EXPECT_EQ(readPerAttempt.size(), std::size_t(TreeImporter::fileReadAttempts));
            continue;
        }
        ASSERT_TRUE(root) << failure.toStdString();
        const EntryPtr stored = root->entryByName("moving.bin");
        ASSERT_TRUE(stored);
        const QByteArray content = contentOf(stored);
        EXPECT_EQ(content.size(), c.stored.size());
        EXPECT_TRUE(content == c.stored) << "a mix of the file's states was stored";
        EXPECT_EQ(stored->filesize(), quint64(c.stored.size()));
        // The time is that of the content stored: the file's own now.
        EXPECT_EQ(stored->modificationTime().toMSecsSinceEpoch(), modifiedMs(file));
        ASSERT_EQ(::unlink(file.constData()), 0);
    }
}

TEST(TreeImporter, TimesAreKeptToTheMillisecondWithinWhatAVersionHolds)
{
    const qint64 none = LLONG_MIN;
    const struct {
        timespec time;
        qint64 msecs; // none: a version cannot hold it
    } cases[] = {
        {{0, 0}, 0},
        {{0, 999999}, 0},
        {{0, 1000000}, 1},
        {{-1, 999500000}, -1},
        {{-1, 0}, -1000},
        {{-315619200, 0}, -315619200000LL},    // 1960-01-01
        {{7258118400, 123456789}, 7258118400123LL}, // 2200-01-01
        {{10000000000000LL, 5000000}, 10000000000000005LL}, // in the year 318857
        {{LLONG_MAX / 1000 + 1, 0}, none},
        {{LLONG_MAX, 0}, none},
        {{LLONG_MIN / 1000, 0}, none}, // past the stored form's reach below its epoch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.tv_sec);
        const QDateTime time = TreeImporter::modificationTime(c.time);
        if (c.msecs == none) {
            EXPECT_FALSE(time.isValid());
            continue;
        }
        ASSERT_TRUE(time.isValid());
        EXPECT_EQ(time.timeSpec(), Qt::UTC);
        EXPECT_EQ(time.toMSecsSinceEpoch(), c.msecs);
    }
    EXPECT_EQ(TreeImporter::displayPath("/a/caf\xe9/\xc3\xa9/\xff\xfe"), QString::fromUtf8("/a/caf\\xe9/\xc3\xa9/\\xff\\xfe"));
}

} // namespace

} // namespace TreeImporterTestLocal
