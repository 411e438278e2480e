#pragma once

// The stand-in realm server program (tests/Tools/RealmStandIn), started by a
// test in a network namespace of its own (loopback only), where daemons then
// join it (Daemon::joinNamespaceOf(standIn.pid())). The test talks to it
// through its standard input and reads what it prints:
//
//   DaemonSupport::RealmStandIn realm;
//   ASSERT_TRUE(realm.start(dir.filePath("realm"))) << realm.output().toStdString();
//   node.daemon.joinNamespaceOf(realm.pid());
//   ... PUT /realm/register {"realm_key": realm.key(), "peer_certificate": realm.certificate()}
//   EXPECT_TRUE(realm.waitForCalls("RegisterPersistentPeer", node.key(), 1));
//   realm.command("name Acme");
//
// Without the rights to make a namespace, start() refuses (see
// unavailableReason()).
#include "Daemon.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace DaemonSupport {

class RealmStandIn {
public:
    RealmStandIn() = default;
    RealmStandIn(const RealmStandIn&) = delete;
    RealmStandIn& operator=(const RealmStandIn&) = delete;
    ~RealmStandIn() { stop(); }

    // Why the stand-in cannot run here, or empty when it can.
    static QString unavailableReason()
    {
        if (!namespacesAvailable())
            return QStringLiteral("needs root, unshare(1) and ip(8) to give the stand-in realm a network namespace");
        if (QStandardPaths::findExecutable("nsenter").isEmpty())
            return QStringLiteral("needs nsenter(1) to reach the stand-in realm's namespace");
        return {};
    }

    // Starts it on the data directory ("realm.ini", "users.sqlite") and waits
    // until it has printed its key and certificate. Without a "realm.ini" it
    // gets one naming the realm and accepting every device version.
    bool start(const QString& dataDir, int timeoutMs = 60000)
    {
        return launch(loopbackNamespace(), {dataDir}, timeoutMs);
    }

    // Starts it in the network namespace of another process (a daemon's),
    // on a fixed port and with its realm key kept in the key file: a stand-in
    // started again the same way is the same realm at the same address.
    bool startIn(pid_t namespaceOf, const QString& dataDir, quint16 port, const QString& keyFile,
                 int timeoutMs = 60000)
    {
        return launch({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(namespaceOf), "--"},
                      {dataDir, QString::number(port), keyFile}, timeoutMs);
    }

private:
    bool launch(const QStringList& wrapper, const QStringList& arguments, int timeoutMs)
    {
        if (!unavailableReason().isEmpty())
            return false;
        const QString dataDir = arguments.first();
        QDir().mkpath(dataDir);
        QFile ini(QDir(dataDir).filePath("realm.ini"));
        if (!ini.exists()) {
            if (!ini.open(QIODevice::WriteOnly))
                return false;
            ini.write("[Realm]\nName=Stand-in\nMinimumSupportedVersion=0.0.0\nCurrentVersion=0.0.0\n");
            ini.close();
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        _process.setProcessEnvironment(environment);
        _process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(REALM_STANDIN_BINARY)} + arguments);
        if (!_process.waitForStarted(timeoutMs) || !waitForLine("ready", timeoutMs))
            return false;
        for (const QString& line : lines()) {
            if (line.startsWith("key "))
                _key = line.mid(4);
            else if (line.startsWith("certificate "))
                _certificate = line.mid(12);
        }
        return _key.size() == 43 && !_certificate.isEmpty();
    }

public:

    pid_t pid() const { return static_cast<pid_t>(_process.processId()); }
    // The realm's key and its certificate, both base64url.
    const QString& key() const { return _key; }
    const QString& certificate() const { return _certificate; }

    // Sends one command line; with an answer prefix, waits for the next line
    // that starts with it (after those seen so far) and returns it, or an
    // empty text when none came in time.
    QString command(const QString& line, const QString& answerPrefix = QStringLiteral("ok"), int timeoutMs = 30000)
    {
        const int seen = lines().size();
        _process.write(line.toUtf8() + '\n');
        _process.waitForBytesWritten(timeoutMs);
        if (answerPrefix.isEmpty())
            return {};
        QElapsedTimer timer;
        timer.start();
        do {
            const QStringList all = lines();
            for (int i = seen; i < all.size(); ++i) {
                if (all[i].startsWith(answerPrefix) || all[i].startsWith("error "))
                    return all[i];
            }
        } while (read(timer, timeoutMs));
        return {};
    }

    // How many calls of the procedure the caller (base64url key) made.
    int calls(const QString& procedure, const QString& caller)
    {
        read();
        return lines().count("call " + procedure + " " + caller);
    }
    // Waits until the caller has made that many calls of the procedure.
    bool waitForCalls(const QString& procedure, const QString& caller, int count, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (lines().count("call " + procedure + " " + caller) >= count)
                return true;
        } while (read(timer, timeoutMs));
        return false;
    }

    // Everything it printed so far, on both streams.
    QByteArray output()
    {
        read();
        return _out + _err;
    }

    // Ends it through "quit" (killing it when it does not end in time); its
    // exit code, -1 when it had to be killed or never ran.
    int stop(int timeoutMs = 30000)
    {
        if (_process.state() == QProcess::NotRunning)
            return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
        _process.write("quit\n");
        _process.closeWriteChannel();
        if (!_process.waitForFinished(timeoutMs)) {
            _process.kill();
            _process.waitForFinished(timeoutMs);
            return -1;
        }
        read();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

private:
    QStringList lines() const { return QString::fromUtf8(_out).split('\n', Qt::SkipEmptyParts); }

    void read()
    {
        _out += _process.readAllStandardOutput();
        _err += _process.readAllStandardError();
    }
    // Waits a little for more output; false once the time is up or the
    // program has ended.
    bool read(const QElapsedTimer& timer, int timeoutMs)
    {
        if (timer.elapsed() >= timeoutMs || _process.state() == QProcess::NotRunning) {
            read();
            return false;
        }
        _process.waitForReadyRead(50);
        read();
        return true;
    }
    bool waitForLine(const QString& line, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (lines().contains(line))
                return true;
        } while (read(timer, timeoutMs));
        return false;
    }

    QProcess _process;
    QByteArray _out;
    QByteArray _err;
    QString _key;
    QString _certificate;
};

} // namespace DaemonSupport
