// Starts the real daemon binary in a temporary jail and watches what it does.
#include "Daemon.h"

#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Serialization/Forest/ForestDb.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace DaemonTestLocal {

namespace {

using DaemonSupport::announcedKey;
using DaemonSupport::Daemon;
using TestSupport::ChildResult;

// The opening of the line in which a daemon announces its public key. Seeing it means start-up got
// through; its absence from the output of a daemon that has ended means start-up stopped before
// that point.
const QByteArray iAmLine = "I am \"";

// Gives each test a temporary directory and a jail path inside it. A test either starts a daemon
// that should stay up (startDaemon, then a signal and wait) or runs one that should end by itself
// (runToEnd, runRefused), and afterwards looks at the output and the files left in the jail.
// Several starts within one test share the jail, so a later start sees what an earlier one left.
class DaemonTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no daemon runs on an invalid
    // path.
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // The fixture only names this folder and does not create it. A test that plants files before
    // the first start has to make the path itself.
    QString jail() const { return _dir.filePath("x"); }

    // Starts a daemon on the jail and waits until it announces its key.
    std::unique_ptr<Daemon> startDaemon(QStringList extra = {})
    {
        // The extra arguments follow the jail option. The wait below uses EXPECT because ASSERT
        // needs a function returning void; after a timeout the caller therefore still gets the
        // daemon, with the failure recorded.
        auto daemon = std::make_unique<Daemon>(QStringList{"-jail", jail()} + extra);
        daemon->start();
        EXPECT_TRUE(daemon->waitForErr(iAmLine, 60000)) << daemon->currentErr().toStdString();
        return daemon;
    }

    // For command lines or jails with which the daemon should end without a signal. Whether it did
    // is left to the caller, who checks exited and exitCode.
    ChildResult runToEnd(QStringList args)
    {
        Daemon daemon(args);
        daemon.start();
        return daemon.wait(60000);
    }

    // Each call opens the file anew, so it reads what the daemon has saved by then. A value set
    // through the returned object reaches the file at the latest when that object is destroyed,
    // which must happen before the next daemon starts.
    QSettings settings() const { return QSettings(jail() + "/Pylvan/Pylvan.ini", QSettings::IniFormat); }

    // Every file below the directory, by relative path, with its bytes.
    static QMap<QString, QByteArray> filesBelow(const QString& directory)
    {
        // Comparing two of these maps finds added, removed, renamed and changed files at once. A
        // missing directory gives an empty map, and empty subdirectories do not show, so callers
        // check separately that there was something to compare.
        QMap<QString, QByteArray> files;
        QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            files.insert(QDir(directory).relativeFilePath(path),
                         file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
        }
        return files;
    }

    // Starts the daemon on a store it must refuse: it ends with 1 before it
    // announces a key, and no file of the store changes.
    void expectRefusedStore(Daemon& daemon)
    {
        // The snapshot has to be taken before the start. The daemon comes in not yet started, so
        // that a test can first set a wrapper on it. The test process itself must be able to read
        // the store, or both maps would miss the same files.
        const QMap<QString, QByteArray> before = filesBelow(jail() + "/private");
        runRefused(daemon);
        EXPECT_TRUE(filesBelow(jail() + "/private") == before);
    }

    // Checks the refusal without looking at the files, for the case where the store cannot be
    // listed by the test either. Exit code 1 alone would not do, since a bad command line ends
    // with 1 too; the message ties the end to the store.
    static void runRefused(Daemon& daemon)
    {
        daemon.start();
        const ChildResult result = daemon.wait(60000);
        EXPECT_TRUE(result.exited) << result.err.toStdString();
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("Secret store exists but cannot be read")) << result.err.toStdString();
        // Generating a key here would give the device a new identity in place of the one it could
        // not read.
        EXPECT_FALSE(result.err.contains("Generated and stored a new private key."));
        EXPECT_FALSE(result.err.contains(iAmLine));
    }

    // Removed with its contents when the fixture is destroyed, which is after the locals of the
    // test body, the daemons among them, are gone.
    QTemporaryDir _dir;
};

TEST_F(DaemonTest, JailHoldsSettingsLogAndKey)
{
    auto daemon = startDaemon();
    const QByteArray err = daemon->currentErr();
    const QString key = announcedKey(err);
    // 32 bytes are 256 bits; at 6 bits a character, Base64 without padding takes 43 characters.
    ASSERT_EQ(key.size(), 43) << err.toStdString();

    // The log file in the jail: "Pylvan-yyyy-MM-dd-hh-mm-ss-<pid>.log", holding the same line.
    const QStringList logs = QDir(jail()).entryList({"Pylvan-*.log"}, QDir::Files);
    // The jail is new and has seen one start, so there is one log file.
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^Pylvan-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d+\.log$)").match(logs.first()).hasMatch());
    QFile log(QDir(jail()).filePath(logs.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The daemon is still running at this point, so the line must already have reached the file
    // and not wait in a buffer until exit.
    EXPECT_TRUE(log.readAll().contains(("I am \"" + key + "\"").toUtf8()));

    daemon->kill(SIGTERM);
    ChildResult result = daemon->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);

    // The settings live in the jail, and the start was counted there.
    EXPECT_TRUE(QFile::exists(jail() + "/Pylvan/Pylvan.ini"));
    // An INI file holds text, so the count is compared as a string.
    EXPECT_EQ(settings().value("startCount").toString(), "1");
    // The key is in the secret store of the jail.
    EXPECT_TRUE(QFile::exists(jail() + "/private/current"));
}

TEST_F(DaemonTest, BadCommandLinesExitWithOne)
{
    // The help option counts as a bad command line too and ends with 1. In the second list the
    // jail option is complete, so the refusal comes from what follows it.
    for (const QStringList& args : {QStringList{"-unknown"}, QStringList{"-jail", jail(), "-log"},
                                    QStringList{"--help"}}) {
        ChildResult result = runToEnd(args);
        EXPECT_TRUE(result.exited) << args.join(' ').toStdString();
        EXPECT_EQ(result.exitCode, 1) << args.join(' ').toStdString();
    }
}

TEST_F(DaemonTest, SecondInstanceExitsAndFirstKeepsRunning)
{
    auto first = startDaemon();
    ChildResult second = runToEnd({"-jail", jail()});
    EXPECT_TRUE(second.exited);
    // Finding another instance is not an error: the exit code is 0, and only the message tells
    // this end from an ordinary one.
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.err.contains("Pylvan already running, exiting.")) << second.err.toStdString();

    // The first instance still answers on its lock socket and ends on "quit".
    QLocalSocket socket;
    socket.connectToServer(jail() + "/pylvanLock");
    ASSERT_TRUE(socket.waitForConnected(10000));
    socket.write("quit");
    socket.flush();
    // No event loop runs in the test, so the bytes have to be pushed out by hand before the
    // disconnect. The result is not checked, because nothing may be left to write after the flush.
    socket.waitForBytesWritten(10000);
    socket.disconnectFromServer();
    ChildResult result = first->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    // An orderly end removes the socket file. One that stays behind is what a killed daemon
    // leaves.
    EXPECT_FALSE(QFile::exists(jail() + "/pylvanLock"));
}

TEST_F(DaemonTest, SignalsEndTheDaemonCleanly)
{
    // A hang-up is an orderly end too: the lock socket goes, the next start
    // counts no crash.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // The rounds share one jail, so each start after the first runs on what the previous
        // signal left behind.
        auto daemon = startDaemon();
        daemon->kill(signal);
        ChildResult result = daemon->wait(60000);
        EXPECT_TRUE(result.exited) << signal;
        EXPECT_EQ(result.exitCode, 0) << signal;
        EXPECT_FALSE(QFile::exists(jail() + "/pylvanLock")) << signal;
    }
    // This fourth start follows the SIGHUP round and would report a crash if that end had not
    // counted as orderly.
    auto daemon = startDaemon();
    EXPECT_FALSE(daemon->currentErr().contains("crash")) << daemon->currentErr().toStdString();
    daemon->kill(SIGTERM);
    daemon->wait(60000);
}

TEST_F(DaemonTest, KilledDaemonCountsACrashAtTheNextStart)
{
    auto first = startDaemon();
    // SIGKILL cannot be caught, so the daemon gets no chance to remove its lock socket or save
    // anything.
    first->kill(SIGKILL);
    // The killed process must be gone before the second start, which could otherwise take it for a
    // running instance.
    first->wait(60000);
    ASSERT_TRUE(QFile::exists(jail() + "/pylvanLock"));
    // Read between the kill and the next start, since it is the next start that does the counting.
    // The key may not exist yet, hence the default of 0.
    const qint64 crashesBefore = settings().value("crashCount", "0").toString().toLongLong();

    auto second = startDaemon();
    second->kill(SIGTERM);
    ChildResult result = second->wait(60000);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(settings().value("crashCount").toString().toLongLong(), crashesBefore + 1);
}

TEST_F(DaemonTest, KeyIsGeneratedOnceAndKept)
{
    auto first = startDaemon();
    first->kill(SIGTERM);
    ChildResult one = first->wait(60000);
    // The whole output up to the exit is searched, so a second generation later in the run would
    // be counted too.
    EXPECT_EQ(one.err.count("Generated and stored a new private key."), 1);

    auto second = startDaemon();
    second->kill(SIGTERM);
    ChildResult two = second->wait(60000);
    EXPECT_FALSE(two.err.contains("Generated and stored a new private key."));
    EXPECT_EQ(announcedKey(two.err), announcedKey(one.err));
    // Without this check two empty keys would pass the comparison above.
    EXPECT_EQ(announcedKey(one.err).size(), 43);
}

// Starts and stops the daemon once, so that the jail holds a key and an identity.
#define PREPARE_JAIL()                                                                                 \
    do {                                                                                               \
        auto first = startDaemon();                                                                    \
        first->kill(SIGTERM);                                                                          \
        const ChildResult prepared = first->wait(60000);                                               \
        ASSERT_EQ(prepared.exitCode, 0) << "timed out: " << prepared.timedOut << "\n"                  \
                                        << prepared.err.right(4000).toStdString();                     \
    } while (false)

TEST_F(DaemonTest, AMissingDeviceKeyWithSealedDataRefusesToStartAndWritesNothing)
{
    // A macro and not a helper function, because a failed ASSERT returns only from the function it
    // stands in: here it ends the test itself.
    PREPARE_JAIL();
    ASSERT_TRUE(QDir(jail() + "/private").removeRecursively());
    const QMap<QString, QByteArray> identities = filesBelow(jail() + "/identities");
    // The sealed identity is what tells this jail from a new one. Were there none, a missing key
    // would look like a first start, for which generating a key is right.
    ASSERT_FALSE(identities.isEmpty());

    const ChildResult result = runToEnd({"-jail", jail()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_EQ(result.err.count("The device key is missing"), 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Restore")) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains("Generated and stored a new private key."));
    EXPECT_FALSE(result.err.contains(iAmLine));
    // Not even an empty key folder may appear, so that a restored one can be put back in place.
    EXPECT_FALSE(QFileInfo::exists(jail() + "/private"));
    EXPECT_TRUE(filesBelow(jail() + "/identities") == identities);
}

TEST_F(DaemonTest, AMissingEmptiedOrDamagedIdentityStoreRefusesToStart)
{
    PREPARE_JAIL();
    const QString store = jail() + "/identities/identity";
    // Taken before any damage; the loop below puts these files back ahead of each case.
    const QMap<QString, QByteArray> original = filesBelow(jail() + "/identities");
    // The sealed identity's bytes in the file, found through the file's only key.
    QByteArray sealed;
    {
        // The inner block closes the database before the cases delete, truncate or rewrite its
        // file.
        ForestDb db(store);
        const List<QByteArray> keys = db.keys();
        ASSERT_EQ(keys.size(), 1);
        sealed = db.get(keys.first());
    }
    // One way of harming the store and the text expected for it. A failed ASSERT inside a damage
    // function leaves just that function; the failure is recorded and the loop goes on.
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* message;
    };
    const Case cases[] = {
        {"deleted", [&] { ASSERT_TRUE(QFile::remove(store)); }, "is missing"},
        {"folder deleted", [&] { ASSERT_TRUE(QDir(jail() + "/identities").removeRecursively()); },
         "is missing with its folder"},
        {"emptied", [&] { ASSERT_TRUE(QFile::resize(store, 0)); }, "is empty"},
        {"flipped byte",
         [&] {
             QFile file(store);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             QByteArray bytes = file.readAll();
             const int at = bytes.indexOf(sealed);
             ASSERT_GE(at, 0);
             // Flips one bit halfway through the sealed bytes, so the damage falls in the
             // identity's record and not in some other part of the file. With 100 sealed bytes
             // found at offset 40, that is byte 90. The file keeps its length.
             bytes[at + sealed.size() / 2] = char(bytes[at + sealed.size() / 2] ^ 0x10);
             // Reading left the position at the end of the file; without the seek the changed copy
             // would be appended behind the intact one.
             ASSERT_TRUE(file.seek(0));
             ASSERT_EQ(file.write(bytes), bytes.size());
         },
         "The identity store"},
    };
    for (const Case& c : cases) {
        // Each case starts from the stored identity.
        ASSERT_TRUE(QDir(jail() + "/identities").removeRecursively());
        for (auto it = original.cbegin(); it != original.cend(); ++it) {
            // The folder was just removed, and a relative path may name a subfolder, so the parent
            // is made for each file.
            QDir().mkpath(QFileInfo(jail() + "/identities/" + it.key()).path());
            QFile file(jail() + "/identities/" + it.key());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(it.value()), it.value().size());
        }
        c.damage();
        const ChildResult result = runToEnd({"-jail", jail()});
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.exitCode, 1) << c.name << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.message)) << c.name << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("The identity store")) << c.name << result.err.toStdString();
        // A newly generated identity would hide the loss of the stored one, so a refusal must come
        // without it.
        EXPECT_FALSE(result.err.contains("Generating a new identity.")) << c.name;
        EXPECT_FALSE(result.err.contains(iAmLine)) << c.name;
    }
}

TEST_F(DaemonTest, FirstStartCreatesTheOwnIdentity)
{
    {
        QDir().mkpath(jail() + "/Pylvan");
        QSettings ini(jail() + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
        // The surplus spaces are deliberate: the identity created below must carry the name with
        // its ends trimmed and inner runs reduced to one space. The enclosing block ends before
        // the start, so the setting is in the file by then.
        ini.setValue("currentUserName", "  Daemon   Tester ");
    }
    auto first = startDaemon();
    first->kill(SIGTERM);
    const ChildResult one = first->wait(60000);
    EXPECT_EQ(one.exitCode, 0) << one.err.toStdString();
    EXPECT_EQ(one.err.count("Generating a new identity."), 1) << one.err.toStdString();
    EXPECT_TRUE(QFileInfo(jail() + "/identities").isDir());

    // The own identity is stored under the device key, sealed to it.
    SecureStorePlaintext values(jail() + "/private");
    // The test opens the stores itself once the daemon has ended, with the plaintext backend over
    // the same folder.
    SecretStore secrets(jail() + "/private", values);
    const PrivateKey deviceKey{ByteArray(secrets.getSecret(QString()))};
    // Ties the key read from the store to the one the daemon announced. The lookups below use it
    // both to open the identity store and to find the record in it.
    ASSERT_EQ(toBase64Url(deviceKey.publicKey().encode()), announcedKey(one.err));
    // Opens the store anew on each call, so the second call reads what the second start left there
    // and not a cached record.
    const auto ownIdentity = [&] {
        PrivateKeyValueStore store(jail() + "/identities/identity", deviceKey, nullptr);
        const ModelObject record =
            ModelFromBix::read(Identity::objectInfo(), store.get(deviceKey.publicKey().encode()), true);
        EXPECT_EQ(record.constData()->typeId(), Identity::Type);
        // The store must hold this one identity: a later start that added another beside it would
        // fail here.
        EXPECT_EQ(store.values().size(), 1);
        // The type is tested again because EXPECT does not stop the lambda, and the cast is valid
        // only for a record of this type. Otherwise a default Identity is returned, and the
        // comparisons of the caller fail.
        return record.constData()->typeId() == Identity::Type
                   ? Identity(static_cast<const Identity::Data*>(record.constData().get()))
                   : Identity();
    };
    const Identity identity = ownIdentity();
    EXPECT_EQ(identity.name(), "Daemon Tester");
    EXPECT_EQ(identity.type(), IdentityType::Device);
    // The identity of a device is named by the device's own public key, which is also the key of
    // its record.
    EXPECT_EQ(identity.uuid(), deviceKey.publicKey().encode());
    EXPECT_TRUE(identity.valid());

    // A later start keeps it, whatever the name setting says now.
    settings().setValue("currentUserName", "Someone Else");
    // The temporary settings object above was destroyed at the end of its statement, so the new
    // name is in the file before this start.
    auto second = startDaemon();
    second->kill(SIGTERM);
    const ChildResult two = second->wait(60000);
    EXPECT_EQ(two.exitCode, 0) << two.err.toStdString();
    EXPECT_FALSE(two.err.contains("Generating a new identity."));
    EXPECT_EQ(ownIdentity(), identity);
}

TEST_F(DaemonTest, LegacySettingIsMovedIntoTheStore)
{
    // A random key makes the check exact: the daemon can announce the matching public key only if
    // it took this one from the settings.
    PrivateKey legacy = PrivateKey::random();
    {
        QDir().mkpath(jail() + "/Pylvan");
        QSettings ini(jail() + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
        // The setting holds the private key as Base64 text, while the store checked at the end
        // holds its raw bytes.
        ini.setValue("customDevicePrivateKeyBase64", toBase64Url(legacy.key().toQByteArray()));
    }
    auto daemon = startDaemon();
    daemon->kill(SIGTERM);
    ChildResult result = daemon->wait(60000);
    EXPECT_TRUE(result.err.contains("The legacy secrets Setting::customDevicePrivateKeyBase64 and/or "
                                    "File::encryptedPrivateKey may be removed."));
    EXPECT_FALSE(result.err.contains("Generated and stored a new private key."));
    EXPECT_EQ(announcedKey(result.err), toBase64Url(legacy.publicKey().encode()));

    SecureStorePlaintext values(jail() + "/private");
    SecretStore store(jail() + "/private", values);
    EXPECT_EQ(store.getSecret(QString()), legacy.key().toQByteArray());
}

TEST_F(DaemonTest, AJailTooLongForTheLockSocketIsRefusedWithTheReason)
{
    // The lock socket is "<jail>/pylvanLock": a jail whose socket path takes
    // 109 bytes, one more than a local socket address holds.
    const QString prefix = _dir.filePath(QString());
    // sizeof counts the terminating NUL, so the socket name with its slash takes 12 - 1 = 11
    // bytes. With a prefix of 30 characters, 109 - 11 - 30 = 68 letters are added: the jail has 98
    // and the socket path 109. Characters equal bytes here as long as the temporary path is ASCII.
    const QString longJail = prefix + QString(109 - int(sizeof("/pylvanLock") - 1) - prefix.size(), 'j');
    const ChildResult result = runToEnd({"-jail", longJail});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("too long for its lock socket")) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(iAmLine));
}

TEST_F(DaemonTest, StoredSecretOfWrongSizeStopsStartUp)
{
    {
        SecureStorePlaintext values(jail() + "/private");
        SecretStore store(jail() + "/private", values);
        // The store itself is sound and readable, so the refusal has to come from the length of
        // the secret, not from the reading. The block closes the store before the daemon opens it.
        ASSERT_TRUE(store.storeSecret(QByteArray(32, 'k'), QString()));
    }
    ChildResult result = runToEnd({"-jail", jail()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("Invalid size for private key")) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(iAmLine));
}

TEST_F(DaemonTest, CorruptSecretStoreStopsStartUpAndKeepsTheStore)
{
    auto first = startDaemon();
    first->kill(SIGTERM);
    first->wait(60000);

    const QString current = jail() + "/private/current";
    QFile file(current);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Makes sure that the byte at index 10, changed next, exists.
    ASSERT_GT(bytes.size(), 10);
    bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
    file.seek(0);
    file.write(bytes);
    // The file object lives until the end of the test, so it is closed by hand; otherwise the
    // change could still sit in its buffer when the daemon reads the store.
    file.close();

    ChildResult result = runToEnd({"-jail", jail()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(result.err.contains("Generated and stored a new private key."));
    EXPECT_FALSE(result.err.contains(iAmLine));
    QFile after(current);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Compared with the damaged bytes, not the original ones: the daemon must neither repair nor
    // replace the file.
    EXPECT_EQ(after.readAll(), bytes);
}

TEST_F(DaemonTest, KeyWhoseMetadataIsGoneStopsStartUpAndKeepsTheStore)
{
    auto first = startDaemon();
    first->kill(SIGTERM);
    const QString key = announcedKey(first->wait(60000).err);
    ASSERT_EQ(key.size(), 43);
    // Only the metadata goes; the value files stay and are the sign that a key was once stored
    // here.
    ASSERT_TRUE(QFile::remove(jail() + "/private/current"));

    Daemon second({"-jail", jail()});
    expectRefusedStore(second);
    // An empty folder before and after would also count as unchanged, so the value files must
    // really be there.
    ASSERT_FALSE(filesBelow(jail() + "/private").isEmpty());
}

TEST_F(DaemonTest, ValueFileWithoutMetadataStopsStartUp)
{
    ASSERT_TRUE(QDir().mkpath(jail() + "/private"));
    // The name has the form of 32 bytes in Base64, 43 characters. No daemon ran in this jail
    // before, so this file alone has to cause the refusal.
    QFile value(jail() + "/private/" + toBase64Url(QByteArray(32, '\x5a')));
    ASSERT_TRUE(value.open(QIODevice::WriteOnly));
    value.write("a value whose metadata was lost");
    value.close();

    Daemon daemon({"-jail", jail()});
    expectRefusedStore(daemon);
}

TEST_F(DaemonTest, UnreadableStoreDirectoryStopsStartUp)
{
    auto first = startDaemon();
    first->kill(SIGTERM);
    first->wait(60000);
    const QString store = jail() + "/private";

    Daemon daemon({"-jail", jail()});
    if (geteuid() == 0) {
        // Root reads every directory: run the daemon as nobody, with the jail
        // open to it and the store (owner only) still root's.
        if (QProcess::execute("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}) != 0)
            GTEST_SKIP() << "running as root and cannot switch to another user with setpriv";
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // QTemporaryDir gives its folder to the owner alone, so another user could not even reach
        // the jail below it.
        ASSERT_TRUE(QFile::setPermissions(_dir.path(), open));
        QDirIterator it(jail(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        ASSERT_TRUE(QFile::setPermissions(jail(), open));
        while (it.hasNext()) {
            const QString path = it.next();
            // The store and what lies in it keep their permissions; opening them too would let the
            // daemon read the store and spoil the case.
            if (!path.startsWith(store)) {
                ASSERT_TRUE(QFile::setPermissions(path, open));
            }
        }
        daemon.setInnerWrapper({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        // The test process stays root and can read the store before and after, so the full
        // comparison works here.
        expectRefusedStore(daemon);
        EXPECT_FALSE(filesBelow(store).isEmpty());
        return;
    }
    // Without root the test loses its own view of the store too, so it takes the snapshot first
    // and compares after the permissions are restored.
    const QMap<QString, QByteArray> before = filesBelow(store);
    ASSERT_FALSE(before.isEmpty());
    // Write and search permission without read: the folder cannot be listed, yet a new key could
    // be written into it. That makes the unchanged contents checked below a real test.
    ASSERT_TRUE(QFile::setPermissions(store, QFile::WriteOwner | QFile::ExeOwner));
    runRefused(daemon);
    // The daemon must not have changed the permissions to help itself. The mask drops the other
    // bits that Qt reports beside the owner's.
    EXPECT_EQ(QFileInfo(store).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::WriteOwner | QFile::ExeOwner);
    // Needed for the comparison that follows, and for the temporary directory to be cleared at the
    // end.
    QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(filesBelow(store) == before);
}

TEST_F(DaemonTest, RefusedStartsDeleteNoLogFile)
{
    auto running = startDaemon({"-debug"});
    // The process id in the name picks out this daemon's file. Without a match, value(0) is empty
    // and the path is the jail folder itself, which is why the next check asks for a file and not
    // for mere existence.
    const QString ownLog = QDir(jail()).filePath(
        QDir(jail()).entryList({QString("Pylvan-*-%1.log").arg(running->pid())}, QDir::Files).value(0));
    ASSERT_TRUE(QFileInfo(ownLog).isFile()) << ownLog.toStdString();
    const qint64 sizeBefore = QFileInfo(ownLog).size();

    // Six refused starts beside the running daemon make seven files, more than the five that
    // pruning keeps. Had a refused start pruned, files would be missing, perhaps the one still
    // being written.
    for (int i = 0; i < 6; ++i) {
        const ChildResult refused = runToEnd({"-jail", jail()});
        EXPECT_EQ(refused.exitCode, 0);
        EXPECT_TRUE(refused.err.contains("Pylvan already running, exiting.")) << refused.err.toStdString();
        ASSERT_TRUE(QFileInfo(ownLog).isFile()) << "after refused start " << i;
    }
    // Each refused start logged its notice to a file of its own.
    const QStringList logs = QDir(jail()).entryList({"Pylvan-*.log"}, QDir::Files);
    EXPECT_EQ(logs.size(), 7);
    int notices = 0;
    for (const QString& name : logs) {
        QFile log(QDir(jail()).filePath(name));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        notices += log.readAll().count("Pylvan already running, exiting.");
    }
    // The total over the seven files: one notice for each refused start and none from the daemon
    // that holds the lock.
    EXPECT_EQ(notices, 6);

    // The running daemon still writes to its file, down to its teardown.
    running->kill(SIGTERM);
    EXPECT_EQ(running->wait(60000).exitCode, 0);
    ASSERT_TRUE(QFileInfo(ownLog).isFile());
    // On Linux a deleted file can still be written through an open handle, so the size is taken by
    // path: it shows that the named file is the one that grew.
    EXPECT_GT(QFileInfo(ownLog).size(), sizeBefore);
    QFile log(ownLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Removed old socket"));

    // The next start that holds the lock prunes to five files, its own among them.
    auto next = startDaemon();
    const QStringList after = QDir(jail()).entryList({"Pylvan-*.log"}, QDir::Files);
    // Seven files were there and this start adds one, so three of the eight must go. The count is
    // taken right after the key is announced, so pruning has to be done by then.
    EXPECT_EQ(after.size(), 5) << after.join(' ').toStdString();
    EXPECT_EQ(after.filter(QString("-%1.log").arg(next->pid())).size(), 1);
    next->kill(SIGTERM);
    next->wait(60000);
}

TEST_F(DaemonTest, DamagedSettingsFileIsKeptAndReported)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "a damaged settings file cannot switch the broadcaster off, and no network namespace can be made";
    const QString ini = jail() + "/Pylvan/Pylvan.ini";
    ASSERT_TRUE(QDir().mkpath(jail() + "/Pylvan"));
    // The last section header is cut off before its closing bracket, which makes QSettings report
    // a format error, while the two counts above it remain readable.
    const QByteArray damaged = "[General]\nstartCount=7\ncrashCount=3\n[CommandServ";
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    auto daemon = startDaemon();
    daemon->kill(SIGTERM);
    const ChildResult result = daemon->wait(60000);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.count("could not be parsed"), 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(ini.toUtf8()));

    const QStringList kept = QDir(jail() + "/Pylvan").entryList({"Pylvan.ini.damaged-*"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(jail() + "/Pylvan/" + kept.first());
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    // The copy must hold the original bytes, cut-off header included, and not a version written
    // back from the parsed values.
    EXPECT_EQ(keptFile.readAll(), damaged);
    // What could be read went on: the count of starts did not begin again.
    EXPECT_EQ(settings().value("startCount").toString(), "8");
    // The file now in place parses again, so the next start will not report the same damage.
    EXPECT_EQ(settings().status(), QSettings::NoError);
}

// An emptied file, or one with NUL bytes where a block was lost, reads as
// valid settings to QSettings: it is kept aside all the same, with a Warning
// naming the copy, and the daemon starts on the defaults.
TEST_F(DaemonTest, EmptiedOrZeroedSettingsFileIsKeptAsideAndTheDefaultsHold)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "a damaged settings file cannot switch the broadcaster off, and no network namespace can be made";
    const QString folder = jail() + "/Pylvan";
    const QString ini = folder + "/Pylvan.ini";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The second case still has a readable count of 7 ahead of the NUL bytes. The checks expect 1
    // and not 8, so values from such a file are not taken over, unlike those from a file with a
    // cut-off header.
    const QByteArray cases[] = {QByteArray(), "[General]\nstartCount=7\n" + QByteArray(4096, '\0')};
    for (const QByteArray& damaged : cases) {
        // The cases share a folder; removing the copy of the previous case lets the check for a
        // single copy speak for this one.
        for (const QString& old : QDir(folder).entryList({"Pylvan.ini.damaged-*"}, QDir::Files))
            QFile::remove(folder + "/" + old);
        {
            QFile file(ini);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damaged);
        }
        auto daemon = startDaemon();
        daemon->kill(SIGTERM);
        const ChildResult result = daemon->wait(60000);
        EXPECT_EQ(result.exitCode, 0);
        const QStringList kept = QDir(folder).entryList({"Pylvan.ini.damaged-*"}, QDir::Files);
        ASSERT_EQ(kept.size(), 1) << result.err.toStdString();
        EXPECT_EQ(result.err.count("is damaged"), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(kept.first().toUtf8())) << result.err.toStdString();
        QFile keptFile(folder + "/" + kept.first());
        ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(keptFile.readAll(), damaged);
        // Nothing of it was taken: the count of starts began again.
        EXPECT_EQ(settings().value("startCount").toString(), "1");
        EXPECT_EQ(settings().status(), QSettings::NoError);
    }
}

TEST_F(DaemonTest, SettingsThatCannotBeSavedAreReported)
{
    // Makes a folder where the settings file should be. It can be neither read nor replaced as a
    // file, even by root, whom permissions would not stop.
    ASSERT_TRUE(QDir().mkpath(jail() + "/Pylvan/Pylvan.ini"));
    auto daemon = startDaemon();
    daemon->kill(SIGTERM);
    const ChildResult result = daemon->wait(60000);
    // Settings that cannot be used do not stop the daemon: it announces its key, runs until the
    // signal and ends normally, with a single report.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.count("Pylvan.ini\" could not be read"), 1) << result.err.toStdString();
}

} // namespace

TEST_F(DaemonTest, AStatisticsKeyThatCannotBeUsedStopsStartUp)
{
    struct Case {
        QString key;
        const char* message;
    };
    // The first value is refused as a key; the second is a newly drawn random key, which no list
    // of trusted keys can contain.
    const Case cases[] = {
        {QString(), "Invalid 'statisticsKey' from settings."},
        {PrivateKey::random().keyBase64(), "Statistics public key is not part of the trusted public keys."},
    };
    for (const Case& c : cases) {
        {
            // The block destroys the settings object, and so writes the file, before the daemon
            // starts. The second round overwrites the value of the first.
            QSettings ini = settings();
            ini.setValue("statisticsKey", c.key);
        }
        ChildResult result = runToEnd({"-jail", jail()});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
        EXPECT_FALSE(result.err.contains(iAmLine));
    }
}

} // namespace DaemonTestLocal
