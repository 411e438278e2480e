#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;

// Keeps a listening QTcpServer accepting through accept errors. Qt stops
// accepting for good at the first error that is not a would-block (out of
// descriptors, out of memory, an aborted connection); this pauses instead,
// 100 ms after the first error of an episode, doubling with every further
// error up to 1 s, and then accepts again. Running out of descriptors or
// memory raises DescriptorPressure each time and logs one Warning per
// episode; an accept that succeeds ends the episode. Accepting is paused only
// while the one resume timer runs, so it always comes back. Made by the server (as its child) on the server's thread; the
// server calls accepted() from incomingConnection() and drops the connection
// when it answers false.
//
// A process may keep its last descriptors for itself (files, the event loops
// of threads it starts later, outgoing connections): with
// setReservedDescriptors(n), a connection accepted into one of the n highest
// descriptors below the soft limit is closed at once and counts as running
// out of descriptors. Strangers holding connections open then cannot leave
// the process without a descriptor for anything else.
class AcceptBackoff : public QObject {
    Q_OBJECT
public:
    static constexpr int firstPauseMs = 100;
    static constexpr int longestPauseMs = 1000;

    // name says whose listener it is in the log line.
    AcceptBackoff(QTcpServer& server, QString name);

    // false: the descriptor lay in the reserve and has been closed.
    bool accepted(qintptr descriptor);

    // For every listener of the process; 0 (the default) reserves none.
    static void setReservedDescriptors(int count);
    static int reservedDescriptors();
    // The pause the next error starts; tests read it.
    int nextPauseMs() const { return _nextPause; }
    bool paused() const { return _resume.isActive(); }
    // Accept errors seen since the listener was made.
    int errors() const { return _errors; }

private:
    void acceptError(QAbstractSocket::SocketError error);
    void resume();

    QTcpServer& _server;
    QString _name;
    QTimer _resume;
    int _nextPause = firstPauseMs;
    int _errors = 0;
    bool _warned = false;
};
