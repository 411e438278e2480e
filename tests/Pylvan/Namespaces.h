#pragma once

// Named network namespaces for tests that put daemons on networks of their
// own: made with ip(8) as root, each name carrying a tag unique to the test
// process, and deleted again (with their links) when the object goes. No
// namespace is joined to the host's network.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <unistd.h>

namespace DaemonSupport {

class Namespaces {
public:
    // Why namespaces cannot be made here, or empty when they can.
    static QString unavailableReason()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root to make network namespaces");
        for (const char* tool : {"ip", "nsenter"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("needs %1(8) to make network namespaces").arg(QString::fromLatin1(tool));
        }
        return {};
    }

    Namespaces() : _tag(QString::number(::getpid() % 100000)) {}
    ~Namespaces()
    {
        for (const QString& name : _made)
            execute({"ip", "netns", "del", name});
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // The full name of a namespace or link: base and tag, at most 15
    // characters for short bases.
    QString name(const QString& base) const { return base + _tag; }

    // Makes the namespaces, each with its loopback interface up.
    bool add(const QStringList& bases)
    {
        for (const QString& base : bases) {
            if (!run({"ip", "netns", "add", name(base)}))
                return false;
            _made << name(base);
            if (!in(base, {"ip", "link", "set", "lo", "up"}))
                return false;
        }
        return true;
    }

    // A veth pair from one namespace to another, each end with its address
    // ("192.0.2.1/24", with the subnet's broadcast address; none when empty)
    // and up. The ends are named after the namespaces (linkEnd).
    bool link(const QString& from, const QString& fromAddress, const QString& to, const QString& toAddress)
    {
        const QString fromEnd = linkEnd(from, to);
        const QString toEnd = linkEnd(to, from);
        return run({"ip", "link", "add", fromEnd, "netns", name(from), "type", "veth", "peer", "name", toEnd, "netns",
                    name(to)}) &&
               address(from, fromEnd, fromAddress) && address(to, toEnd, toAddress) &&
               in(from, {"ip", "link", "set", fromEnd, "up"}) && in(to, {"ip", "link", "set", toEnd, "up"}) &&
               running(from, fromEnd) && running(to, toEnd);
    }

    // Waits until the kernel reports the interface running, which it does
    // up to a second after the link came up. Programs list only running
    // interfaces' addresses as their own.
    bool running(const QString& base, const QString& interface)
    {
        for (int waited = 0; waited < 10000; waited += 50) {
            QProcess process;
            process.start("ip", {"-n", name(base), "-o", "link", "show", "dev", interface});
            if (process.waitForFinished(20000) && process.readAll().contains("state UP"))
                return true;
            QThread::msleep(50);
        }
        if (_failure.isEmpty())
            _failure = interface + " in " + name(base) + " did not come up";
        return false;
    }

    // The name of the end of a link made by link() that lies in from.
    QString linkEnd(const QString& from, const QString& to) const { return from + to + _tag; }

    bool address(const QString& base, const QString& interface, const QString& address)
    {
        return address.isEmpty() || in(base, {"ip", "addr", "add", address, "broadcast", "+", "dev", interface});
    }

    // Runs a command inside the namespace.
    bool in(const QString& base, const QStringList& command, const QByteArray& input = {})
    {
        return run(QStringList{"ip", "netns", "exec", name(base)} + command, input);
    }

    // The wrapper that runs a program inside the namespace.
    QStringList wrapper(const QString& base) const { return {"ip", "netns", "exec", name(base)}; }

    // Runs a command; a failure is remembered for failure().
    bool run(const QStringList& command, const QByteArray& input = {})
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.first(), command.mid(1));
        if (!input.isEmpty()) {
            process.write(input);
            process.closeWriteChannel();
        }
        const bool ok = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
        if (!ok && _failure.isEmpty())
            _failure = command.join(' ') + ": " + QString::fromLocal8Bit(process.readAll()).trimmed();
        return ok;
    }

    // The first command that failed, with its output.
    const QString& failure() const { return _failure; }

private:
    static void execute(const QStringList& command)
    {
        QProcess process;
        process.start(command.first(), command.mid(1));
        process.waitForFinished(20000);
    }

    QString _tag;
    QStringList _made;
    QString _failure;
};

} // namespace DaemonSupport
