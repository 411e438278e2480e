#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// Makes sure only one daemon runs on a data directory, and lets a later
// process send the running one a short message. An exclusive flock(2) on the
// lock file beside the socket (the socket's path with ".lock" appended)
// decides who runs: a lock belongs to that one file, so data directories
// never share one, and the kernel drops it when its holder ends in any way,
// SIGKILL included. The holder removes the file before it lets go, and a
// lock taken on a file that is no longer the one at the path is taken again
// on the new one; a file left by a killed holder is simply locked again. The
// running instance listens on a local socket at the given path. A socket
// file left by a process that died is removed.
//
// The listening socket is the class's own (not QLocalServer, which closes
// for good on the first failed accept): a failed accept, such as one while
// the process has no descriptor left, pauses accepting for a moment and then
// takes the waiting connections. A path longer than a local socket address
// holds is refused with that reason.
class SingleProcess : public QObject {
    Q_OBJECT
public:
    static const QByteArray msgQuit;
    static const QByteArray msgShow;

    explicit SingleProcess(const QString& path);
    ~SingleProcess() override;

    // True when this process now is the single instance and listens on the
    // socket; false when another live instance (a SingleProcess of the same
    // path, in this process or another) holds the lock or answers on the
    // socket. Any other failure (the socket's directory cannot be made, the
    // path is unusable or too long, the lock file cannot be opened or
    // locked, listening fails) throws RuntimeException, so it is never
    // mistaken for "already running".
    bool claim();
    // Delivers the message to the instance listening on the socket; true
    // when every byte was written.
    bool sendMessage(const QByteArray& message);
    // True when an instance answers on the socket.
    bool echo();
    bool clearedOrphanSocket() const { return _clearedOrphanSocket; }

    // The lock file of a socket path: the path with ".lock" appended.
    static QString lockFilePath(const QString& socketPath);

signals:
    void messageReceived(QByteArray message);

public slots:
    void incomingConnection();

    // The longest socket path in bytes that a local socket address holds.
    static int maximumPathBytes();

private:
    // True when this object now holds the lock file's lock, false when
    // another holder has it; throws RuntimeException when the file cannot be
    // opened or locked.
    bool lock();
    void unlock();
    // Listens once the lock is held; false when another instance answers.
    bool listenHoldingLock();
    bool listen();
    void closeListener();
    void acceptPending();
    void receive(int descriptor);

    int _listenDescriptor = -1;
    QString _listenError;
    std::unique_ptr<QSocketNotifier> _notifier;
    QTimer _acceptRetry;
    bool _acceptFailing = false;
    QLocalSocket _socket;
    int _lockDescriptor = -1;
    QString _listenAddress;
    bool _claimed = false;
    bool _clearedOrphanSocket = false;
};
