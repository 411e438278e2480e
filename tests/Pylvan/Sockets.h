/*
 * Finds a process's sockets by joining two views in /proc on the socket inode: the fd links tell
 * which sockets the process holds, the per-protocol tables give their addresses and states.
 * socketsOf() does the join and decodes addresses through procAddress(); the other two functions
 * judge one address and format a list as text. Nothing is cached, so each call to socketsOf()
 * reads the tables anew.
 */
#pragma once

// The inet sockets a test daemon holds, read from /proc in the daemon's own
// network namespace: where its listeners are, whom it talks to.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace DaemonSupport {

// One inet socket of a process, as the kernel lists it for the process's
// network namespace.
struct Socket {
    QString protocol;
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress remote;
    quint16 remotePort = 0;
    int state = 0;
};

// "0100007F" -> 127.0.0.1; IPv6 as four such words.
inline QHostAddress procAddress(const QString& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    QByteArray bytes(raw.size(), '\0');
    // Reverses the bytes within each group of four: "0100007F" is read as 01 00 00 7F and becomes
    // 7F 00 00 01.
    for (int i = 0; i < raw.size(); ++i)
        bytes[i] = raw[(i / 4) * 4 + 3 - i % 4];
    if (bytes.size() == 4)
        return QHostAddress(QString("%1.%2.%3.%4")
                                .arg(quint8(bytes[0]))
                                .arg(quint8(bytes[1]))
                                .arg(quint8(bytes[2]))
                                .arg(quint8(bytes[3])));
    if (bytes.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8*>(bytes.constData()));
    // Input of another length, such as an empty string, gives a null address.
    return QHostAddress();
}

// The inet sockets the process holds open.
inline QList<Socket> socketsOf(pid_t pid)
{
    // A process that is gone or unreadable leaves this set empty, so the result is an empty list,
    // not an error.
    QSet<QString> inodes;
    const QString fdDirectory = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDirectory).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fdDirectory + "/" + fd);
        const QString name = QFileInfo(target).fileName();
        // "socket:[12345]" has 14 characters: 8 are skipped and 5 are taken, giving "12345".
        if (name.startsWith("socket:["))
            inodes.insert(name.mid(8, name.size() - 9));
    }
    QList<Socket> sockets;
    for (const char* protocol : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile table(QString("/proc/%1/net/%2").arg(pid).arg(protocol));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        table.readLine();
        while (!table.atEnd()) {
            const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(' ');
            // Field 9 is the inode; the tables list the whole namespace, so rows of other
            // processes are dropped here.
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            Socket socket;
            socket.protocol = QString::fromLatin1(protocol);
            const QStringList local = fields[1].split(':');
            const QStringList remote = fields[2].split(':');
            socket.local = procAddress(local.value(0));
            // Ports are hexadecimal but need no byte swap: "1F90" is 8080.
            socket.localPort = quint16(local.value(1).toUInt(nullptr, 16));
            socket.remote = procAddress(remote.value(0));
            socket.remotePort = quint16(remote.value(1).toUInt(nullptr, 16));
            socket.state = fields[3].toInt(nullptr, 16);
            sockets << socket;
        }
    }
    return sockets;
}

inline bool isLoopbackOrUnset(const QHostAddress& address)
{
    // A null address, which procAddress() returns for undecodable text, counts as unset.
    if (address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && v4 == 0)
        return true;
    return address.isLoopback();
}

inline QString describe(const QList<Socket>& sockets)
{
    QStringList lines;
    for (const Socket& s : sockets)
        lines << QString("%1 %2:%3 -> %4:%5 state %6")
                     .arg(s.protocol, s.local.toString())
                     .arg(s.localPort)
                     .arg(s.remote.toString())
                     .arg(s.remotePort)
                     .arg(s.state);
    return lines.join('\n');
}

} // namespace DaemonSupport
