#pragma once

// The real daemon binary, started by a test. It runs in a network namespace
// of its own (where only the loopback interface exists) when the test may
// make one; otherwise its settings switch the LAN broadcaster off before it
// starts. Either way no test daemon sends anything to the host's network.
#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QMap>
#include <QVariant>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace DaemonSupport {

// True when the tests can put a daemon into a network namespace of its own.
inline bool namespacesAvailable()
{
    static const bool available = ::geteuid() == 0 && !QStandardPaths::findExecutable("unshare").isEmpty() &&
                                  !QStandardPaths::findExecutable("ip").isEmpty() &&
                                  QProcess::execute("unshare", {"-n", "true"}) == 0;
    return available;
}

// Runs the program in a fresh namespace whose loopback interface is up.
inline QStringList loopbackNamespace()
{
    return {"unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
}

// Runs the program in the network namespace of the process.
inline QStringList networkNamespaceOf(pid_t pid)
{
    return {"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--"};
}

class Daemon : public TestSupport::ChildProcess {
public:
    explicit Daemon(const QStringList& args) : ChildProcess(QString(), args), _args(args)
    {
        setProgram(QStringLiteral(PYLVAN_BINARY));
        // Keep the daemon away from the real home directory and any proxy.
        setEnvironment("HOME", QDir::tempPath());
        setEnvironment("XDG_DATA_HOME", QDir::tempPath() + "/pylvan-test-data-home");
        setEnvironment("XDG_CONFIG_HOME", QDir::tempPath() + "/pylvan-test-config-home");
        setEnvironment("ASAN_OPTIONS", "detect_leaks=0");
        setInnerWrapper({});
    }

    // Runs the daemon under the program (inside the namespace, when there is
    // one), for example {"setpriv", ..., "--"}.
    void setInnerWrapper(const QStringList& wrapper)
    {
        setWrapper(namespacesAvailable() ? loopbackNamespace() + wrapper : wrapper);
    }

    // Runs the daemon in the network namespace of another process instead.
    void joinNamespaceOf(pid_t pid) { setWrapper(networkNamespaceOf(pid)); }

    void start()
    {
        if (!namespacesAvailable())
            switchBroadcasterOff();
        ChildProcess::start();
    }

private:
    // Without a namespace the daemon must not announce itself on the LAN.
    void switchBroadcasterOff()
    {
        const int jail = _args.indexOf("-jail");
        if (jail < 0 || jail + 1 >= _args.size())
            return;
        const QString ini = _args[jail + 1] + "/Pylvan/Pylvan.ini";
        QDir().mkpath(QFileInfo(ini).path());
        QSettings settings(ini, QSettings::IniFormat);
        if (settings.status() == QSettings::NoError && !settings.contains("Peer/BroadCaster"))
            settings.setValue("Peer/BroadCaster", false);
    }

    QStringList _args;
};

// The 43 base64url characters after "I am \"" in a daemon's output.
inline QString announcedKey(const QByteArray& output)
{
    QRegularExpression pattern(R"re(I am "([A-Za-z0-9_-]{43})")re");
    auto match = pattern.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1) : QString();
}

// Writes the values into the settings file of the daemon with that jail.
inline void configureJail(const QString& jail, const QMap<QString, QVariant>& values)
{
    QDir().mkpath(jail + "/Pylvan");
    QSettings settings(jail + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
}

// A daemon in a jail of its own, configured before it starts.
class Node {
public:
    explicit Node(const QString& jail) : jail(jail), daemon(QStringList{"-jail", jail, "-debug"}) {}

    void configure(const QMap<QString, QVariant>& values) { configureJail(jail, values); }

    // Starts it and waits until its network is up; false if it is not up
    // within the time.
    bool startUp(int timeoutMs = 60000)
    {
        daemon.start();
        return daemon.waitForErr("Peer exchanger", timeoutMs) && !key().isEmpty();
    }

    QString key() const { return announcedKey(daemon.currentErr()); }

    // The file in which its peer cache keeps its own certificate.
    QString certificateFile() const { return jail + "/peers/" + key() + ".PeerCertificate"; }

    // Puts the other node's own certificate, as its peer cache wrote it once
    // its listeners were up, into this node's peer cache, as if the two had
    // met before. False if the other's file does not appear in time.
    bool learn(const Node& other, int timeoutMs = 30000)
    {
        const QString source = other.certificateFile();
        for (int waited = 0; !QFileInfo::exists(source); waited += 50) {
            if (waited >= timeoutMs)
                return false;
            QThread::msleep(50);
        }
        QDir().mkpath(jail + "/peers");
        const QString target = jail + "/peers/" + QFileInfo(source).fileName();
        QFile::remove(target);
        return QFile::copy(source, target);
    }
    QByteArray log() const { return daemon.currentErr(); }

    // Ends it with SIGTERM, and SIGKILL when it does not go in time. Once it
    // has ended, the same result again.
    TestSupport::ChildResult stop()
    {
        daemon.kill(SIGTERM);
        return daemon.wait(30000);
    }

    const QString jail;
    Daemon daemon;
};

// A daemon told to stop ends by itself with 0; a sanitizer's report in it
// would have made it end otherwise.
inline void expectCleanEnd(const TestSupport::ChildResult& result)
{
    EXPECT_TRUE(result.exited && result.exitCode == 0 && !result.timedOut) << result.err.toStdString();
}

// Copies each daemon's own certificate, as its peer cache wrote it, into the
// others' peer caches, as if they had met before: the daemons, each started
// once and all stopped, by name with their keys, each one's jail the entry
// of its name in the directory.
inline void meet(const QMap<QString, QString>& keys, const QString& directory)
{
    const QDir jails(directory);
    for (const QString& from : keys.keys()) {
        for (const QString& to : keys.keys()) {
            if (from == to)
                continue;
            const QString file = "/peers/" + keys[from] + ".PeerCertificate";
            ASSERT_TRUE(QFileInfo::exists(jails.filePath(from) + file)) << file.toStdString();
            QDir().mkpath(jails.filePath(to) + "/peers");
            QFile::remove(jails.filePath(to) + file);
            ASSERT_TRUE(QFile::copy(jails.filePath(from) + file, jails.filePath(to) + file));
        }
    }
}

// What a program a test runs to its end left: its exit code (-1 when it
// crashed or did not finish in time), its standard output trimmed, its
// standard error.
struct ProgramResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program, away from the real home directory, and waits for its
// end; kills it when it does not end in time.
ProgramResult runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 600000);

// The jail tool's output of a command that must succeed (its one line, for
// most commands).
QString jailTool(const QStringList& arguments, int timeoutMs = 600000);

// The port in the first "<prefix><port>" line of a daemon's log, as in
// "TCP Listener enabled on port 4711"; 0 when there is none.
inline quint16 loggedPort(const QByteArray& output, const QString& prefix)
{
    const QRegularExpression pattern(QRegularExpression::escape(prefix) + R"((\d+))");
    return quint16(pattern.match(QString::fromUtf8(output)).captured(1).toUInt());
}

} // namespace DaemonSupport
