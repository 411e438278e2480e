// The HTTP server under load (see HTTPServerVsNginx), in one of two shapes:
//   bench_http_server <port> <json document>
//       a plain handler answering every GET with the document;
//   bench_http_server <port> <json document> api <user> <password>
//       the command-API shape: Basic authentication in front of a JSON router
//       of twenty routes, of which GET /api/peers/:key answers the document
//       (rendered by the router as indented JSON);
//   bench_http_server <port> daemon <data directory> <user> <password> <projects>
//       the daemon's own command API: an application object built in this
//       process on the data directory, its command server on the port, with
//       that many projects made before it serves;
//   bench_http_server <port> network <data directory> <user> <password> <projects> <certificates> <metrics port>
//       the same with the metrics server on the other port (same
//       credentials), that many signed peer certificates stored and the RPC
//       log filled with answered requests, for /network/peers,
//       /network/rpc/log, /statistics and the metrics route.
#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <cstring>

namespace {

class JsonHandler : public HTTP::Handler {
public:
    explicit JsonHandler(QByteArray document) : _document(std::move(document)) {}

    qunique_ptr<HTTP::Response> handle(const HTTP::Request& request) override
    {
        if (request.method() != HTTP::Method::GET)
            throw HTTP::Status::MethodNotAllowed;
        return response(HTTP::Status::Ok, {HTTP::Header::ContentType("application/json")}, _document);
    }

private:
    QByteArray _document;
};

class CommandApi : public HTTP::JSON::Router {
public:
    explicit CommandApi(const QByteArray& document) : _document(QJsonDocument::fromJson(document))
    {
        using HTTP::Method;
        const auto other = [this](const Request& request) {
            return response(HTTP::Status::Ok, {},
                            QJsonDocument(QJsonObject{{QStringLiteral("path"), request.path().toString()}}));
        };
        // Nineteen routes the load never hits, as a command API has them.
        for (const char* pattern : {"/api/status", "/api/settings", "/api/identities", "/api/identities/own",
                                    "/api/projects", "/api/projects/new", "/api/network", "/api/network/relays",
                                    "/api/network/statistics", "/api/log", "/api/log/events", "/api/peers",
                                    "/api/peers/all", "/api/versions", "/api/keys", "/api/invitations",
                                    "/api/invitations/pending"})
            addRoute(Method::GET, QString::fromLatin1(pattern), other);
        addRoute(Method::PUT, QStringLiteral("/api/settings"), other);
        addRoute(Method::POST, QStringLiteral("/api/projects"), other);
        addRoute(Method::GET, QStringLiteral("/api/peers/:key"), [this](const Request& request) {
            if (request.param(QStringLiteral("key")).isEmpty())
                throw HTTP::Status::NotFound;
            return response(HTTP::Status::Ok, {}, _document);
        });
    }

private:
    QJsonDocument _document;
};

// The daemon's application with its command server, started and holding the
// projects; null (reported) when it does not start.
std::unique_ptr<Pylvan> daemonApplication(char** argv, const QMap<QString, QVariant>& extraSettings = {})
{
    Cryptography::init();
    QMap<QString, QVariant> values{{QStringLiteral("Networking/Default"), false},
                                   {QStringLiteral("Peer/BroadCaster"), false},
                                   {QStringLiteral("CommandServer/Enabled"), true},
                                   {QStringLiteral("CommandServer/Port"), QByteArray(argv[1]).toInt()},
                                   {QStringLiteral("CommandServer/username"), QString::fromUtf8(argv[4])},
                                   {QStringLiteral("CommandServer/password"), QString::fromUtf8(argv[5])}};
    for (auto it = extraSettings.begin(); it != extraSettings.end(); ++it)
        values.insert(it.key(), it.value());
    auto settings = std::make_unique<Settings::FromMap>(values);
    auto pylvan = std::make_unique<Pylvan>(PrivateKey::random(), QDir(QString::fromUtf8(argv[3])),
                                           std::move(settings), false, QStringLiteral("bench"), nullptr);
    pylvan->start();
    QElapsedTimer timer;
    timer.start();
    while (!pylvan->isStarted() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    if (!pylvan->isStarted()) {
        std::fprintf(stderr, "the application did not start\n");
        return nullptr;
    }
    const int projects = QByteArray(argv[6]).toInt();
    for (int i = 0; i < projects; ++i)
        pylvan->projectDatabase().createProject(QStringLiteral("project %1").arg(i), QString(), QString(),
                                                std::nullopt, std::nullopt);
    return pylvan;
}

// The network mode: the metrics server beside the command server, the
// certificates stored and the RPC log filled.
std::unique_ptr<Pylvan> networkApplication(char** argv)
{
    std::unique_ptr<Pylvan> pylvan =
        daemonApplication(argv, {{QStringLiteral("PrometheusServer/Enabled"), true},
                                 {QStringLiteral("PrometheusServer/Port"), QByteArray(argv[8]).toInt()},
                                 {QStringLiteral("PrometheusServer/username"), QString::fromUtf8(argv[4])},
                                 {QStringLiteral("PrometheusServer/password"), QString::fromUtf8(argv[5])}});
    if (!pylvan)
        return nullptr;
    LocalHub& hub = pylvan->localHub();
    const int certificates = QByteArray(argv[7]).toInt();
    const QDateTime made = QDateTime::currentDateTimeUtc().addSecs(-60);
    // A certificate is well formed only with a protocol filter: each peer
    // offers the value procedure.
    const QByteArray protocols =
        RPC::Protocol::Filter({RPC::procedureId(RPC::Catalogue::SynchronizationService2::GetValueId)}, 0.001)
            .serialize();
    for (int i = 0; i < certificates; ++i) {
        const PrivateKey key = PrivateKey::random();
        PeerCertificate certificate(key.publicKey().encode(), QString(), QString(), made, protocols,
                                    Set<QString>{QStringLiteral("tcp://192.0.2.%1:4000").arg(i % 250 + 1)}, {},
                                    QByteArray());
        certificate.sign(key);
        hub.certificates().addCertificate(certificate, false);
    }
    // A full log of answered requests, as the hub's sessions report them.
    const QByteArray getValue = RPC::Catalogue::SynchronizationService2::GetValueId.toByteArray();
    for (int i = 0; i < int(CommandServer::NetworkRouter::RpcLogBound); ++i) {
        const PeerKey peer = PrivateKey::random().publicKey();
        const RPC::Direction direction = i % 2 ? RPC::Direction::Incoming : RPC::Direction::Outgoing;
        const QByteArray requestId = QByteArray::number(i);
        emit hub.logRequest(peer, direction, requestId, getValue);
        emit hub.logResponse(peer, direction, requestId, i % 7 != 0);
    }
    return pylvan;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool api = argc == 6 && std::strcmp(argv[3], "api") == 0;
    const bool daemon = argc == 7 && std::strcmp(argv[2], "daemon") == 0;
    const bool network = argc == 9 && std::strcmp(argv[2], "network") == 0;
    if (argc != 3 && !api && !daemon && !network) {
        std::fprintf(stderr, "usage: bench_http_server <port> <json document> [api <user> <password>]\n"
                             "       bench_http_server <port> daemon <data directory> <user> <password> <projects>\n"
                             "       bench_http_server <port> network <data directory> <user> <password> <projects>"
                             " <certificates> <metrics port>\n");
        return 2;
    }
    try {
        if (daemon || network) {
            const std::unique_ptr<Pylvan> pylvan = network ? networkApplication(argv) : daemonApplication(argv);
            return pylvan ? app.exec() : 1;
        }
        std::unique_ptr<HTTP::Handler> handler;
        if (api)
            handler = std::make_unique<HTTP::BasicAuthentication>(
                QString::fromUtf8(argv[4]), QString::fromUtf8(argv[5]), QStringLiteral("pylvan"),
                std::make_unique<CommandApi>(QByteArray(argv[2])));
        else
            handler = std::make_unique<JsonHandler>(QByteArray(argv[2]));
        HTTP::Server server(std::move(handler), QHostAddress::LocalHost,
                            static_cast<quint16>(QByteArray(argv[1]).toUInt()));
        return app.exec();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
