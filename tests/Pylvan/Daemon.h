#pragma once

// The real daemon binary, started by a test. It runs in a network namespace
// of its own (where only the loopback interface exists) when the test may
// make one; otherwise its settings switch the LAN broadcaster off before it
// starts. Either way no test daemon sends anything to the host's network.
#include "Support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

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
    void joinNamespaceOf(pid_t pid) { setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--"}); }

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

} // namespace DaemonSupport
