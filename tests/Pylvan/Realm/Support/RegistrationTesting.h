#pragma once

// Stand-ins of the registration tests: the makers' API service (an HTTP
// server on 127.0.0.1 answering the realm look-up as told), a server that
// accepts and never answers, a realm on a real hub of the in-process
// loopback network answering "RealmService::RegisterUser" and
// "RegisterPersistentPeer", and a connector that keeps every packet the
// device sends.
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/HTTP/Router.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace RegistrationTesting {

// The look-up answer carrying the certificate as its document in base64url.
inline QByteArray lookupBody(const PeerCertificate& certificate)
{
    const QJsonObject answer{{"peer_certificate", toBase64Url(ModelToBix::convert(certificate, true))}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// The makers' API service: GET /realms/lookup_pod answered with the status
// and body the test sets (200 and "{}" at first). It keeps each request's
// query, raw URL, headers and body.
class ApiStandIn {
public:
    struct Seen {
        QString path;
        QUrlQuery query;
        QByteArray rawUrl;
        // The request line's target, every header and the body.
        QByteArray bytes;
    };

    ApiStandIn()
    {
        auto router = std::make_unique<HTTP::Router>();
        router->addRoute(HTTP::Method::GET, "/realms/lookup_pod", [this](const HTTP::Router::Request& request) {
            Seen seen{request.url().path(), request.query(), request.url().toEncoded(), request.url().toEncoded()};
            for (const HTTP::Header::Pair& header : request.headers())
                seen.bytes += "\n" + header.first.raw() + ": " + header.second;
            seen.bytes += "\n" + request.body().readAll();
            QMutexLocker locker(&_mutex);
            _seen.append(seen);
            return make_qunique<HTTP::Response>(HTTP::Status(_status), HTTP::Headers(), _body);
        });
        _server = std::make_unique<HTTP::Server>(std::move(router), QHostAddress::LocalHost, 0);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server->serverPort()); }
    void answer(int status, const QByteArray& body)
    {
        QMutexLocker locker(&_mutex);
        _status = status;
        _body = body;
    }
    QList<Seen> seen() const
    {
        QMutexLocker locker(&_mutex);
        return _seen;
    }

private:
    mutable QMutex _mutex;
    int _status = 200;
    QByteArray _body = "{}";
    QList<Seen> _seen;
    std::unique_ptr<HTTP::Server> _server;
};

// Accepts connections and keeps them open without a word.
class SilentServer : public QTcpServer {
public:
    SilentServer() { listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
};

// Every packet a device sends on the connections it dials.
class PacketCapture {
public:
    void add(const QByteArray& packet)
    {
        QMutexLocker locker(&_mutex);
        _packets.append(packet);
    }
    QList<QByteArray> packets() const
    {
        QMutexLocker locker(&_mutex);
        return _packets;
    }

private:
    mutable QMutex _mutex;
    QList<QByteArray> _packets;
};

// A connection that hands each packet to the capture, then to the
// connection it wraps.
class CapturingConnection : public Packet::Connection {
public:
    CapturingConnection(std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> inner,
                        PacketCapture& capture, QObject* parent)
        : Packet::Connection(inner->peerKey(), parent), _inner(std::move(inner)), _capture(capture)
    {
        connect(_inner.get(), &Packet::Connection::sentBytes, this, &Packet::Connection::sentBytes);
        connect(_inner.get(), &Packet::Connection::receivedBytes, this, &Packet::Connection::receivedBytes);
    }

    void send(const QByteArray& packet) override
    {
        _capture.add(packet);
        _inner->send(packet);
    }
    void poll() override { _inner->poll(); }
    QUrl peerAddress() const override { return _inner->peerAddress(); }
    bool indirect() const override { return _inner->indirect(); }

private:
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> _inner;
    PacketCapture& _capture;
};

// The candidate of the capturing connector: finished when the one it wraps
// is, and making capturing connections.
class CapturingConnecting : public Packet::Connecting {
public:
    CapturingConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> inner,
                        PacketCapture& capture, QObject* parent)
        : Packet::Connecting(parent), _inner(std::move(inner)), _capture(capture)
    {
        connect(_inner.get(), &Packet::Connecting::succeeded, this, [this] { emit succeeded(*this); });
        connect(_inner.get(), &Packet::Connecting::failed, this, [this] { emit failed(*this); });
        if (_inner->status() == Succeeded)
            emit succeeded(*this);
        else if (_inner->status() == Failed)
            emit failed(*this);
    }

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override
    {
        return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
            new CapturingConnection(_inner->makeConnection(dispatcher, nullptr), _capture, parent));
    }
    int compare(const Packet::Connecting& other) const override { return &other == this ? 0 : 1; }
    QByteArray session() const override { return _inner->session(); }
    PeerKey peerKey() const override { return _inner->peerKey(); }

private:
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> _inner;
    PacketCapture& _capture;
};

// The loopback connector of a device whose packets the test keeps.
class CapturingConnector : public Packet::Connector {
public:
    CapturingConnector(Packet::Hub& hub, PacketCapture& capture)
        : _inner(hub, Loopback::Interval(), Loopback::Interval(), Loopback::Interval()), _capture(capture)
    {
    }

    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                       const PeerKey& peer,
                                                                                       QObject* parent) override
    {
        auto inner = _inner.connectTo(url, peer, nullptr);
        if (!inner)
            return nullptr;
        return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
            new CapturingConnecting(std::move(inner), _capture, parent));
    }

private:
    Loopback::Connector _inner;
    PacketCapture& _capture;
};

// A device on the loopback network serving the given procedures; with a
// capture, every packet it sends on the connections it dials is kept.
struct Node {
    Node(QThreadPool& pool, RPC::ProcedureIds served, PacketCapture* capture = nullptr)
        : device(pool), served(std::move(served))
    {
        LocalHub& hub = *device.hub;
        if (capture)
            hub.connectMultiplexer().addConnector("loopback", std::make_unique<CapturingConnector>(hub, *capture));
        else
            hub.connectMultiplexer().addConnector(
                "loopback", std::make_unique<Loopback::Connector>(hub, Loopback::Interval(), Loopback::Interval(),
                                                                  Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
    }

    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    // The node's certificate with its loopback address (none when
    // unreachable: others then cannot dial it).
    PeerCertificate certificate(bool reachable = true, qint64 secondsAgo = 10) const
    {
        return device.certificate(reachable ? QStringList{"loopback:" + peer().encodeBase64()} : QStringList(),
                                  served, secondsAgo);
    }
    // Lets this node dial the other one.
    void meet(Node& other) { hub().certificates().addCertificate(other.certificate(), false); }

    HubDevices::Device device;
    RPC::ProcedureIds served;
};

// The realm's side of the two registration procedures on its map: it keeps
// each request with its caller and answers with the function the test sets
// (which may throw to answer an error), by default {"user": {...}}.
class RealmStandIn {
public:
    using Answer = std::function<QJsonObject(const QJsonObject&)>;

    struct Call {
        QString procedure;
        PeerKey caller;
        QJsonObject request;
    };

    explicit RealmStandIn(RPC::Protocol::Map& map)
    {
        map.addAsync<RPC::Catalogue::RealmService::RegisterUser>(
            [this](const PeerKey& caller, const QJsonObject& request) { return serve("RegisterUser", caller, request); });
        map.addAsync<RPC::Catalogue::RealmService::RegisterPersistentPeer>(
            [this](const PeerKey& caller, const QJsonObject& request) {
                return serve("RegisterPersistentPeer", caller, request);
            });
    }

    void answerWith(Answer answer)
    {
        QMutexLocker locker(&_mutex);
        _answer = std::move(answer);
    }
    QList<Call> calls() const
    {
        QMutexLocker locker(&_mutex);
        return _calls;
    }
    int count() const
    {
        QMutexLocker locker(&_mutex);
        return _calls.size();
    }

    static QJsonObject defaultAnswer(const QJsonObject&)
    {
        return QJsonObject{{"user", QJsonObject{{"name", "ada"}}}, {"config", QJsonObject{{"name", "Realm"}}}};
    }

private:
    QJsonObject serve(const QString& procedure, const PeerKey& caller, const QJsonObject& request)
    {
        Answer answer;
        {
            QMutexLocker locker(&_mutex);
            _calls.append({procedure, caller, request});
            answer = _answer;
        }
        return answer ? answer(request) : defaultAnswer(request);
    }

    mutable QMutex _mutex;
    QList<Call> _calls;
    Answer _answer;
};

// The identifiers a realm's certificate offers: every "RealmService" one.
inline RPC::ProcedureIds realmProcedures()
{
    return RPC::Catalogue::identifiersOf("RealmService");
}

} // namespace RegistrationTesting
