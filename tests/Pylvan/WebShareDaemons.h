#pragma once

// What the daemon tests of the web-share site share: free ports, commands run
// in a daemon's network, and the pair of daemons behind a shared-file link.
// Device A holds the project and serves "QuickShareService"; device B knows
// A's certificate and serves the web-share site on 127.0.0.1 at a free port,
// in A's network namespace (when the tests may make one), so that whatever
// runs near either reaches both and nothing else.
//
//   WebShareDaemons::Pair pair(aJail, bJail);
//   ASSERT_TRUE(pair.startUp());
//   WebShareDaemons::shellNear(pair.b.daemon.pid(), "curl ... " + pair.siteUrl() + "/style.css");
#include "Daemon.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>

namespace WebShareDaemons {

inline quint16 freePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

// The program with its arguments where the process's network is: through
// nsenter into its namespace, or as it is when there are none.
inline std::pair<QString, QStringList> commandNear(pid_t pid, const QString& program, const QStringList& arguments)
{
    if (DaemonSupport::namespacesAvailable())
        return {QStringLiteral("nsenter"),
                QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(pid), QStringLiteral("--"), program} +
                    arguments};
    return {program, arguments};
}

// Runs the script where the daemon's network is; its standard output.
inline QByteArray shellNear(pid_t pid, const QString& script, int timeoutMs = 60000)
{
    QProcess process;
    const auto [program, arguments] = commandNear(pid, "sh", {"-c", script});
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(timeoutMs)) << script.toStdString();
    return process.readAllStandardOutput().trimmed();
}

// Daemon A (the project's device) and daemon B (the web-share site).
class Pair {
public:
    Pair(const QString& aJail, const QString& bJail) : a(aJail), b(bJail), sitePort(freePort())
    {
        a.configure({{"Peer/BroadCaster", false}});
        b.configure({{"WebShare/Enabled", true}, {"WebShare/Port", sitePort}, {"Peer/BroadCaster", false}});
    }

    // Starts A, gives B A's certificate and starts B in A's network.
    bool startUp()
    {
        if (!a.startUp()) {
            ADD_FAILURE() << "A did not start\n" << a.log().toStdString();
            return false;
        }
        if (!b.learn(a)) {
            ADD_FAILURE() << "A wrote no certificate";
            return false;
        }
        if (DaemonSupport::namespacesAvailable())
            b.daemon.joinNamespaceOf(a.daemon.pid());
        if (!b.startUp()) {
            ADD_FAILURE() << "B did not start\n" << b.log().toStdString();
            return false;
        }
        return true;
    }

    // Starts B alone, in a network namespace of its own (when the tests may
    // make one): a site that finds no peer.
    bool startSiteAlone()
    {
        if (!b.startUp()) {
            ADD_FAILURE() << "B did not start\n" << b.log().toStdString();
            return false;
        }
        return true;
    }

    QString siteUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(sitePort); }

    DaemonSupport::Node a;
    DaemonSupport::Node b;
    const quint16 sitePort;
};

} // namespace WebShareDaemons
