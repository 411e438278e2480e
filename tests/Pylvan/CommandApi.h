#pragma once

// The command APIs of a test's daemons, called with curl where their network
// is (see CommandServer/DaemonShell.h). The test names its daemons; they
// share one password, and each call keeps its request body and the answer in
// files of the test's directory.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <functional>

#include <sys/types.h>

namespace DaemonSupport {

class Node;
class RealmStandIn;

// A command API answer: the HTTP status (0 when curl failed) and the body.
struct Answer {
    int status = 0;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

class CommandApi {
public:
    // Where a daemon's command API listens: on loopback in the network
    // namespace of the process, on the port.
    struct Place {
        pid_t namespaceOf = 0;
        quint16 port = 0;
    };

    // The place of each daemon is asked again at every call: a daemon
    // started again has a new process.
    CommandApi(const QString& password, const QString& directory, std::function<Place(const QString& name)> place);

    // A call with curl, the body sent as JSON unless it is null.
    Answer call(const QString& name, const QString& method, const QString& target, const QByteArray& body = {});

    // The project's state; empty unless the daemon answers 200.
    QString stateOf(const QString& name, const QString& uuid);
    // The project's head versions; none unless the daemon answers 200.
    QJsonArray headsOf(const QString& name, const QString& uuid);
    // Whether the daemon answers 200 with nothing of the project to download.
    bool downloadsDone(const QString& name, const QString& uuid);

    // Registers the daemon of the node in the realm, and expects the realm
    // to take the registration.
    void registerAtRealm(const QString& name, RealmStandIn& realm, const Node& node);

private:
    QString _password;
    QString _directory;
    std::function<Place(const QString&)> _place;
    int _calls = 0;
};

} // namespace DaemonSupport
