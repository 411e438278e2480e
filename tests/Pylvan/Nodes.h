#pragma once

// The daemons of a test by name ("a", "b", ...), each with the jail of its
// name in the test's directory, started and stopped as the test goes; their
// keys stay known once they are stopped.
#include "Daemon.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace DaemonSupport {

class Nodes {
public:
    explicit Nodes(const QString& directory);

    QString jail(const QString& name) const;
    // The running daemon of the name.
    Node& node(const QString& name) { return *_running[name]; }
    bool running(const QString& name) const { return _running.contains(name); }
    QStringList names() const { return _running.keys(); }
    // The key of each daemon that came up once.
    const QMap<QString, QString>& peerKeys() const { return _keys; }

    // Starts the daemon of the name with the environment, under the wrapper
    // (one that puts it into a network namespace, see Daemon::setWrapper);
    // false when its network is not up in time (see Node::startUp).
    bool start(const QString& name, const QStringList& wrapper, const QMap<QString, QString>& environment = {},
               int timeoutMs = 120000);
    // Stops it and expects a clean end; nothing when it does not run.
    void stop(const QString& name);
    void stopAll();
    // Ends it with SIGKILL, as a crash would.
    void kill(const QString& name);

private:
    QString _directory;
    QMap<QString, std::shared_ptr<Node>> _running;
    QMap<QString, QString> _keys;
};

} // namespace DaemonSupport
