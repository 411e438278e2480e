/*
 * Exercises KeysFile against real files in a temporary directory, checking both what its methods
 * return and which bytes and file names end up on disk. A KeysFile built on a free path writes to
 * a temporary file beside it, and commit() puts the result at the final path; one built on a
 * committed file only reads. The tests therefore write and commit in an inner scope, then open a
 * second object or decrypt the file directly. The fixture shares one path and one random key
 * between these steps. Damaged files are made through the encrypted device itself, and failing
 * disks by limiting the size to which files may grow.
 */
#include "Pylvan/Project/KeysFile.h"

#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/EncryptedDevice.h"
#include "Wemba/Cryptography/EntropyPool.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace KeysFileTestLocal {

namespace {

// Eight magic bytes and 24 zero bytes make 32, the length of one key. A change here also moves the
// cuts in RefusedFiles, which rely on the magic ending at byte 8 and the marker at byte 32.
const QByteArray header = QByteArray::fromHex("595d71684e465b0e") + QByteArray(24, '\0');

Set<QByteArray> randomKeys(int count)
{
    Set<QByteArray> keys;
    // Loops on the size of the set, not on a number of draws, so a repeated draw is made up for
    // and the result has exactly count distinct keys.
    while (keys.size() < count)
        keys.insert(EntropyPool::randomBytes(32));
    return keys;
}

class KeysFileTest : public ::testing::Test {
protected:
    // The decrypted contents of an encrypted device file.
    QByteArray plaintext(const QString& file) const
    {
        EncryptedDevice device(QSharedPointer<QFile>::create(file), key);
        // A gtest ASSERT needs a function returning void, so a failed open comes back as a text
        // that no expected plaintext equals, and the caller's comparison fails.
        if (!device.open(QIODevice::ReadOnly))
            return "<does not open>";
        return device.readAll();
    }

    // Writes a committed file with the given plaintext, as a peer or a damaged
    // disk might. The empty plaintext is a device header without blocks.
    void writePlaintext(const QString& file, const QByteArray& bytes) const
    {
        {
            // The block closes the device before the file is resized below, so nothing still
            // buffered can reach the disk after the cut.
            EncryptedDevice device(QSharedPointer<QFile>::create(file), key);
            // A failed ASSERT leaves only this helper, not the calling test, which goes on with
            // whatever is on disk.
            ASSERT_TRUE(device.open(QIODevice::ReadWrite | QIODevice::Truncate));
            // The device writes its own header along with the first bytes, so an empty plaintext
            // needs one byte written and then cut off again.
            const QByteArray written = bytes.isEmpty() ? QByteArray("x") : bytes;
            ASSERT_EQ(device.write(written), written.size());
        }
        if (bytes.isEmpty()) {
            ASSERT_TRUE(QFile::resize(file, EncryptedDevice::headerSize));
        }
    }

    // Whether an event of the severity begins with the text and names the path
    // in the named value.
    static bool logged(const TestSupport::LogCapture& log, Severity severity, const QString& text,
                       const QString& name, const QString& path)
    {
        for (const LogEvent& event : log.events())
            if (event.severity == severity && event.message().startsWith(text) &&
                event.variables.value(name).toString() == path)
                return true;
        return false;
    }

    // The files in the directory of the keys file.
    QStringList files() const { return QDir(directory).entryList(QDir::Files, QDir::Name); }

    // Members are initialized in the order declared: directory is built from temporary and path
    // from directory, so these three must stay in this order.
    QTemporaryDir temporary;
    // Not yet created: the constructor makes the missing directory.
    const QString directory = QDir(temporary.path()).filePath("versionKeyLists");
    const QString path = QDir(directory).filePath("version");
    const SymmetricKey key{EntropyPool::randomBytes(32)};
};

// Lets writes of this process grow no file beyond the limit while it lives.
class FileSizeLimit {
public:
    // The limit applies to the whole process, so an instance should enclose just the call that is
    // meant to fail.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &_previous);
        // By default SIGXFSZ ends the process. Ignored, it lets the write that exceeds the limit
        // return an error, which KeysFile can then handle.
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _previous;
        // Only the soft limit is lowered. The hard limit stays, since an unprivileged process
        // could not raise it again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the handler, so the default action is never in force while
        // the low limit still applies.
        setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, _handler);
    }

private:
    rlimit _previous{};
    void (*_handler)(int) = nullptr;
};

} // namespace

TEST_F(KeysFileTest, AnEmptyCommittedFileHoldsOnlyTheHeader)
{
    {
        KeysFile writer(path, key);
        // The temporary file is already there, but exists() is about the final path.
        EXPECT_FALSE(writer.exists());
        EXPECT_EQ(writer.fileName(), path);
        ASSERT_TRUE(writer.commit());
        EXPECT_TRUE(writer.exists());
        // The committing object reads the committed file from its first key.
        EXPECT_EQ(writer.keyCount(), 0u);
        Set<QByteArray> keys;
        EXPECT_EQ(writer.readAllKeys(keys), 0u);
    }
    EXPECT_EQ(plaintext(path).toHex(), header.toHex());
    EXPECT_EQ(files(), QStringList{"version"});

    // The path is now taken, so the same constructor call that made a writer above makes a reader
    // here.
    KeysFile reader(path, key);
    EXPECT_EQ(reader.keyCount(), 0u);
    Set<QByteArray> keys;
    EXPECT_EQ(reader.readAllKeys(keys), 0u);
    EXPECT_TRUE(keys.isEmpty());
}

TEST_F(KeysFileTest, KeysRoundTripAndPage)
{
    const Set<QByteArray> first = randomKeys(1000);
    const Set<QByteArray> second = randomKeys(25);
    {
        KeysFile writer(path, key);
        ASSERT_TRUE(writer.writeKeys(first));
        ASSERT_TRUE(writer.writeKeys({}));
        ASSERT_TRUE(writer.writeKeys(second));
        ASSERT_TRUE(writer.commit());
    }
    // The keys follow the header in the order of the sets written.
    QByteArray expected = header;
    for (const Set<QByteArray>* keys : {&first, &second})
        for (const QByteArray& k : *keys)
            expected += k;
    // The order within a set is its iteration order, so the loop above walks the very sets that
    // were written. The empty set between them adds nothing: 32 + 1025 * 32 = 32832 bytes.
    EXPECT_EQ(plaintext(path), expected);

    Set<QByteArray> all = first;
    all.unite(second);
    {
        KeysFile reader(path, key);
        EXPECT_EQ(reader.keyCount(), 1025u);
        Set<QByteArray> keys;
        EXPECT_EQ(reader.readAllKeys(keys), 1025u);
        EXPECT_EQ(keys, all);
        // The read position is at the end after the first call, and reading does not start over.
        EXPECT_EQ(reader.readAllKeys(keys), 0u);
    }
    {
        // Pages of any size continue where the last one stopped.
        KeysFile reader(path, key);
        Set<QByteArray> keys;
        EXPECT_EQ(reader.readKeys(keys, 1), 1u);
        // Asking for more than is left is no error: 1025 keys less the one already read gives
        // 1024.
        EXPECT_EQ(reader.readKeys(keys, 2000), 1024u);
        EXPECT_EQ(reader.readKeys(keys, 5), 0u);
        EXPECT_EQ(keys, all);
    }
}

TEST_F(KeysFileTest, AKeyWrittenTwiceIsStoredTwice)
{
    const QByteArray repeated(32, 'k');
    {
        KeysFile writer(path, key);
        ASSERT_TRUE(writer.writeKeys({repeated}));
        // A set cannot hold the same key twice, so the repeat takes a second call. Stored keys are
        // not compared with new ones: the counts say 2, while the set read back holds 1.
        ASSERT_TRUE(writer.writeKeys({repeated}));
        ASSERT_TRUE(writer.commit());
    }
    KeysFile reader(path, key);
    EXPECT_EQ(reader.keyCount(), 2u);
    Set<QByteArray> keys;
    EXPECT_EQ(reader.readAllKeys(keys), 2u);
    EXPECT_EQ(keys, Set<QByteArray>{repeated});
}

TEST_F(KeysFileTest, AKeyOfAnotherSizeWritesNothing)
{
    for (int size : {0, 31, 33}) {
        SCOPED_TRACE(size);
        const QString file = path + QString::number(size);
        {
            KeysFile writer(file, key);
            Set<QByteArray> keys = randomKeys(10);
            // One wrong key among ten good ones must refuse the whole set, whatever place it takes
            // in the iteration order. The writer stays usable, so the commit below succeeds with
            // the header alone.
            keys.insert(QByteArray(size, 's'));
            EXPECT_FALSE(writer.writeKeys(keys));
            ASSERT_TRUE(writer.commit());
        }
        EXPECT_EQ(plaintext(file), header);
    }
}

TEST_F(KeysFileTest, TheTemporaryFileLivesUntilCommit)
{
    {
        KeysFile writer(path, key);
        const QStringList temporaryFiles = files();
        ASSERT_EQ(temporaryFiles.size(), 1);
        // The random suffix keeps writers of the same version apart.
        EXPECT_TRUE(QRegularExpression("^version-[A-Za-z0-9_-]{11}$").match(temporaryFiles.first()).hasMatch())
            << temporaryFiles.first().toStdString();
        EXPECT_FALSE(QFile::exists(path));
        ASSERT_TRUE(writer.writeKeys(randomKeys(3)));
    }
    // Never committed: removed, and the final path stays free.
    EXPECT_EQ(files(), QStringList());

    // Two writers of one version use two temporary files.
    KeysFile one(path, key);
    KeysFile two(path, key);
    EXPECT_EQ(files().size(), 2);
}

TEST_F(KeysFileTest, TheFirstOfTwoWritersCommits)
{
    const Set<QByteArray> firstKeys = randomKeys(2);
    {
        KeysFile first(path, key);
        KeysFile second(path, key);
        ASSERT_TRUE(first.writeKeys(firstKeys));
        ASSERT_TRUE(second.writeKeys(randomKeys(3)));
        ASSERT_TRUE(first.commit());

        TestSupport::LogCapture log;
        // The second writer was writable until the first one committed. Once the final path is
        // taken it counts as read-only, so its keys cannot replace the committed ones.
        EXPECT_FALSE(second.writeKeys(randomKeys(1)));
        EXPECT_TRUE(log.contains(Severity::Bug, "Trying to write to a read-only KeysFile."));
        EXPECT_FALSE(second.commit());
        EXPECT_TRUE(log.contains(Severity::Bug, "Trying to commit a read-only KeysFile."));
    }
    EXPECT_EQ(files(), QStringList{"version"});
    KeysFile reader(path, key);
    Set<QByteArray> keys;
    EXPECT_EQ(reader.readAllKeys(keys), 2u);
    EXPECT_EQ(keys, firstKeys);
}

TEST_F(KeysFileTest, AFileOpenedForReadingRefusesWrites)
{
    {
        KeysFile writer(path, key);
        ASSERT_TRUE(writer.writeKeys(randomKeys(1)));
        ASSERT_TRUE(writer.commit());
    }
    const QByteArray before = TestSupport::readFile(path);
    KeysFile reader(path, key);
    TestSupport::LogCapture log;
    EXPECT_FALSE(reader.writeKeys(randomKeys(1)));
    EXPECT_FALSE(reader.commit());
    EXPECT_TRUE(log.contains(Severity::Bug, "Trying to write to a read-only KeysFile."));
    EXPECT_TRUE(log.contains(Severity::Bug, "Trying to commit a read-only KeysFile."));
    // The write was refused first, so the first event belongs to it.
    EXPECT_EQ(log.events().first().variables.value("fileName()").toString(), path);

    log.clear();
    Set<QByteArray> keys;
    EXPECT_EQ(reader.readKeys(keys, 0), 0u);
    EXPECT_TRUE(log.contains(Severity::Error, "maxKeyCount should be positive."));
    // The refused call with a count of zero did not move the read position, so the only key is
    // still to come.
    EXPECT_EQ(reader.readKeys(keys, 10), 1u);
    EXPECT_EQ(TestSupport::readFile(path), before);
    EXPECT_EQ(files(), QStringList{"version"});
}

TEST_F(KeysFileTest, AnEmptyFileAtThePathIsReplaced)
{
    ASSERT_TRUE(QDir().mkpath(directory));
    TestSupport::writeFile(path, QByteArray());
    TestSupport::LogCapture log;
    // A file of zero bytes is removed and the object becomes a writer. This differs from a device
    // header without plaintext, which RefusedFiles expects to be rejected and kept.
    KeysFile writer(path, key);
    EXPECT_TRUE(log.contains(Severity::Notice, "Removing empty KeysFile."));
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_TRUE(writer.writeKeys(randomKeys(4)));
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(KeysFile(path, key).keyCount(), 4u);
}

TEST_F(KeysFileTest, RefusedFiles)
{
    ASSERT_TRUE(QDir().mkpath(directory));
    struct Case {
        const char* what;
        QByteArray plaintext;
        const char* error;
        const char* logged;
    };
    // The cuts follow the header's layout: 5 bytes end inside the magic, 20 bytes hold the magic
    // and 12 of the marker's 24 bytes, and changing byte 32 shows that the marker is compared to
    // its end.
    const std::vector<Case> cases{
        {"other magic", QByteArray::fromHex("595d71684e465b0f") + QByteArray(24, '\0'),
         "Magic number mismatch for keys file.", "Magic number mismatch for keys file: "},
        {"magic cut short", header.left(5), "Magic number mismatch for keys file.",
         "Magic number mismatch for keys file: "},
        {"no plaintext", QByteArray(), "Magic number mismatch for keys file.",
         "Magic number mismatch for keys file: "},
        {"marker byte set", header.left(31) + '\x01' + QByteArray(32, 'k'),
         "Version marker mismatch for keys file.", "Version marker mismatch for keys file: "},
        {"marker cut short", header.left(20), "Version marker mismatch for keys file.",
         "Version marker mismatch for keys file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePlaintext(path, c.plaintext);
        // An empty plaintext still leaves the device's header on disk.
        const QByteArray onDisk = TestSupport::readFile(path);
        // An empty file on disk would take the path of removal and replacement, and the case would
        // no longer test a refusal.
        ASSERT_FALSE(onDisk.isEmpty());
        TestSupport::LogCapture log;
        EXPECT_EQ(TestSupport::thrownMessage([&] { KeysFile file(path, key); }), c.error);
        EXPECT_TRUE(logged(log, Severity::Error, c.logged, "finalPath", path));
        // Refused, not removed, and no temporary file made.
        EXPECT_EQ(TestSupport::readFile(path), onDisk);
        EXPECT_EQ(files(), QStringList{"version"});
    }

    // A file under another key, or not an encrypted device at all.
    for (const QByteArray& bytes : {QByteArray(5000, 'x'), QByteArray(10, 'x')}) {
        TestSupport::writeFile(path, bytes);
        TestSupport::LogCapture log;
        EXPECT_EQ(TestSupport::thrownMessage([&] { KeysFile file(path, key); }), "Could not open existing KeysFile.");
        EXPECT_TRUE(logged(log, Severity::Error, "Could not open existing keys file: ", "finalPath", path));
        EXPECT_EQ(TestSupport::readFile(path), bytes);
    }

    // The path still holds the ten bytes from the loop above, yet the message is about the key, so
    // the key's length is checked before the existing file is opened.
    EXPECT_EQ(TestSupport::thrownMessage([&] { KeysFile file(path, SymmetricKey(QByteArray(31, 'k'))); }),
              "KeysFile should be provided a valid Symmetric Key");
}

TEST_F(KeysFileTest, ReadingStopsAtATrailingPartialKey)
{
    ASSERT_TRUE(QDir().mkpath(directory));
    const QByteArray a(32, 'a');
    const QByteArray b(32, 'b');
    writePlaintext(path, header + a + b + QByteArray(5, 'p'));
    {
        KeysFile reader(path, key);
        // After the header come 32 + 32 + 5 = 69 bytes, and 69 / 32 rounds down to 2 keys.
        EXPECT_EQ(reader.keyCount(), 2u);
        Set<QByteArray> keys;
        // Used to read the partial key again and again for ever.
        EXPECT_EQ(reader.readKeys(keys, 10), 2u);
        EXPECT_EQ(reader.readKeys(keys, 10), 0u);
        EXPECT_EQ(keys, Set<QByteArray>({a, b}));
    }
    {
        KeysFile reader(path, key);
        Set<QByteArray> keys;
        EXPECT_EQ(reader.readAllKeys(keys), 2u);
    }

    // Only a partial key after the header.
    writePlaintext(path, header + QByteArray(31, 'p'));
    KeysFile reader(path, key);
    // 31 bytes are one short of a key, so the count rounds down to 0.
    EXPECT_EQ(reader.keyCount(), 0u);
    Set<QByteArray> keys;
    EXPECT_EQ(reader.readAllKeys(keys), 0u);
    EXPECT_TRUE(keys.isEmpty());
}

TEST_F(KeysFileTest, AFailedConstructionLeavesNoTemporaryFile)
{
    // With the directory already made, the construction can fail only at the file itself.
    ASSERT_TRUE(QDir().mkpath(directory));
    // Declared outside the block so that the checks run after the limit is lifted.
    QString message;
    {
        // The file cannot grow beyond 100 bytes: the device's header, written
        // with the first bytes, fails when it reaches the disk.
        FileSizeLimit limit(100);
        message = TestSupport::thrownMessage([&] { KeysFile file(path, key); });
    }
    // Which of the two header writes reports the failure depends on when the device passes its
    // bytes on to the disk.
    EXPECT_TRUE(message == "Could not write magic to KeysFile." ||
                message == "Could not write version marker to KeysFile.")
        << message.toStdString();
    EXPECT_EQ(files(), QStringList());
}

TEST_F(KeysFileTest, AFailedWriteRemovesTheTemporaryFile)
{
    // Built, and given its first keys, before the limit applies, so that the later write is the
    // one that fails.
    KeysFile writer(path, key);
    ASSERT_TRUE(writer.writeKeys(randomKeys(2)));
    TestSupport::LogCapture log;
    {
        // Room for the header and the first block, not for 1000 more keys.
        FileSizeLimit limit(EncryptedDevice::headerSize + 2 * EncryptedDevice::encryptedBlockSize);
        EXPECT_FALSE(writer.writeKeys(randomKeys(1000)));
    }
    EXPECT_TRUE(log.contains(Severity::Error, "Could not write keys to temp keys file"));
    // The writer is still alive here, so the failed write itself removed the file, not the
    // destructor.
    EXPECT_EQ(files(), QStringList());
    // The object can neither write nor commit any more.
    EXPECT_FALSE(writer.writeKeys(randomKeys(1)));
    EXPECT_FALSE(writer.commit());
    EXPECT_FALSE(QFile::exists(path));
    // Writing and committing return false after the failure, but counting keys throws, as a
    // returned 0 would look like an empty file.
    EXPECT_EQ(TestSupport::thrownMessage([&] { writer.keyCount(); }), "File is not open");
}

TEST_F(KeysFileTest, ADirectoryThatCannotBeMadeIsReported)
{
    // A file where the directory would be.
    TestSupport::writeFile(directory, "not a directory");
    TestSupport::LogCapture log;
    // The directory cannot be created while a file has its name, so construction ends before a
    // temporary file could be made.
    EXPECT_EQ(TestSupport::thrownMessage([&] { KeysFile file(path, key); }), "Could not create KeysFile.");
    EXPECT_TRUE(logged(log, Severity::Error, "Could not create keys list path: ", "path", path));
}

} // namespace KeysFileTestLocal
