// Starts the real daemon binary in a temporary jail and watches what it does.
#include "Support/ChildProcess.h"

#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

namespace {

using TestSupport::ChildProcess;
using TestSupport::ChildResult;

const QByteArray iAmLine = "I am \"";

class Daemon : public ChildProcess {
public:
    explicit Daemon(const QStringList& args) : ChildProcess(QString(), args)
    {
        setProgram(QStringLiteral(PYLVAN_BINARY));
        // Keep the daemon away from the real home directory and any proxy.
        setEnvironment("HOME", QDir::tempPath());
        setEnvironment("XDG_DATA_HOME", QDir::tempPath() + "/pylvan-test-data-home");
        setEnvironment("XDG_CONFIG_HOME", QDir::tempPath() + "/pylvan-test-config-home");
        setEnvironment("ASAN_OPTIONS", "detect_leaks=0");
    }
};

// The 43 base64url characters after "I am \"" in a daemon's output.
QString announcedKey(const QByteArray& output)
{
    QRegularExpression pattern(R"re(I am "([A-Za-z0-9_-]{43})")re");
    auto match = pattern.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1) : QString();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString jail() const { return _dir.filePath("x"); }

    // Starts a daemon on the jail and waits until it announces its key.
    std::unique_ptr<Daemon> startDaemon(QStringList extra = {})
    {
        auto daemon = std::make_unique<Daemon>(QStringList{"-jail", jail()} + extra);
        daemon->start();
        EXPECT_TRUE(daemon->waitForErr(iAmLine, 60000)) << daemon->currentErr().toStdString();
        return daemon;
    }

    ChildResult runToEnd(QStringList args)
    {
        Daemon daemon(args);
        daemon.start();
        return daemon.wait(60000);
    }

    QSettings settings() const { return QSettings(jail() + "/Pylvan/Pylvan.ini", QSettings::IniFormat); }

    QTemporaryDir _dir;
};

TEST_F(DaemonTest, JailHoldsSettingsLogAndKey)
{
    auto daemon = startDaemon();
    const QByteArray err = daemon->currentErr();
    const QString key = announcedKey(err);
    ASSERT_EQ(key.size(), 43) << err.toStdString();

    // The log file in the jail: "Pylvan-yyyy-MM-dd-hh-mm-ss-<pid>.log", holding the same line.
    const QStringList logs = QDir(jail()).entryList({"Pylvan-*.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^Pylvan-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d+\.log$)").match(logs.first()).hasMatch());
    QFile log(QDir(jail()).filePath(logs.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(("I am \"" + key + "\"").toUtf8()));

    daemon->kill(SIGTERM);
    ChildResult result = daemon->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);

    // The settings live in the jail, and the start was counted there.
    EXPECT_TRUE(QFile::exists(jail() + "/Pylvan/Pylvan.ini"));
    EXPECT_EQ(settings().value("startCount").toString(), "1");
    // The key is in the secret store of the jail.
    EXPECT_TRUE(QFile::exists(jail() + "/private/current"));
}

TEST_F(DaemonTest, BadCommandLinesExitWithOne)
{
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
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.err.contains("Pylvan already running, exiting.")) << second.err.toStdString();

    // The first instance still answers on its lock socket and ends on "quit".
    QLocalSocket socket;
    socket.connectToServer(jail() + "/pylvanLock");
    ASSERT_TRUE(socket.waitForConnected(10000));
    socket.write("quit");
    socket.flush();
    socket.waitForBytesWritten(10000);
    socket.disconnectFromServer();
    ChildResult result = first->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(QFile::exists(jail() + "/pylvanLock"));
}

TEST_F(DaemonTest, SignalsEndTheDaemonCleanly)
{
    for (int signal : {SIGTERM, SIGINT}) {
        auto daemon = startDaemon();
        daemon->kill(signal);
        ChildResult result = daemon->wait(60000);
        EXPECT_TRUE(result.exited) << signal;
        EXPECT_EQ(result.exitCode, 0) << signal;
    }
}

TEST_F(DaemonTest, KilledDaemonCountsACrashAtTheNextStart)
{
    auto first = startDaemon();
    first->kill(SIGKILL);
    first->wait(60000);
    ASSERT_TRUE(QFile::exists(jail() + "/pylvanLock"));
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
    EXPECT_EQ(one.err.count("Generated and stored a new private key."), 1);

    auto second = startDaemon();
    second->kill(SIGTERM);
    ChildResult two = second->wait(60000);
    EXPECT_FALSE(two.err.contains("Generated and stored a new private key."));
    EXPECT_EQ(announcedKey(two.err), announcedKey(one.err));
    EXPECT_EQ(announcedKey(one.err).size(), 43);
}

TEST_F(DaemonTest, LegacySettingIsMovedIntoTheStore)
{
    PrivateKey legacy = PrivateKey::random();
    {
        QDir().mkpath(jail() + "/Pylvan");
        QSettings ini(jail() + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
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

TEST_F(DaemonTest, StoredSecretOfWrongSizeStopsStartUp)
{
    {
        SecureStorePlaintext values(jail() + "/private");
        SecretStore store(jail() + "/private", values);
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
    ASSERT_GT(bytes.size(), 10);
    bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
    file.seek(0);
    file.write(bytes);
    file.close();

    ChildResult result = runToEnd({"-jail", jail()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(result.err.contains("Generated and stored a new private key."));
    EXPECT_FALSE(result.err.contains(iAmLine));
    QFile after(current);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
}

} // namespace
