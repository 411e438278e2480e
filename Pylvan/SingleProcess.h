#pragma once

#include "Wemba/Application/ApplicationMutex.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// Makes sure only one daemon runs on a data directory, and lets a later
// process send the running one a short message. A machine-wide named lock
// decides who runs; the running instance listens on a local socket at the
// given path. A socket file left by a process that died is removed.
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
    // socket; false when another live instance holds the lock or answers on
    // the socket. Any other failure (the socket's directory cannot be made,
    // the path is unusable or too long, listening fails) throws
    // RuntimeException, so it is never mistaken for "already running".
    bool claim();
    // Delivers the message to the instance listening on the socket; true
    // when every byte was written.
    bool sendMessage(const QByteArray& message);
    // True when an instance answers on the socket.
    bool echo();
    bool clearedOrphanSocket() const { return _clearedOrphanSocket; }

signals:
    void messageReceived(QByteArray message);

public slots:
    void incomingConnection();

    // The longest socket path in bytes that a local socket address holds.
    static int maximumPathBytes();

private:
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
    ApplicationMutex _lock;
    QString _listenAddress;
    bool _claimed = false;
    bool _clearedOrphanSocket = false;
};
