// The realm look-up of the registration client on loopback against curl
// asking the same URL of the same server in the same run. A local HTTP
// server answers GET /realms/lookup_pod with a realm's certificate document;
// a client round trip is the GET, the JSON, the certificate read, verified
// and stored, until the client's future finishes (the realm it finds offers
// no service the hub knows, so the client stops there). curl runs once per
// batch with the URL repeated, on one kept-alive connection like the
// client's manager; its own "time_total" of each transfer is the anchor.
// Counters: client_us and curl_us per round trip, added_us the difference
// (expected below 1000).
#include "Pylvan/Realm/RegistrationClient.h"
#include "Support/FakeHub.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Router.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

namespace {

constexpr int batch = 50;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_RealmLookupBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    static bool initialised = [] {
        Cryptography::init();
        Logging::init(Severity::Warning, {});
        return true;
    }();
    (void)initialised;
}

QByteArray lookupBody()
{
    const PrivateKey realm = PrivateKey::random();
    PeerCertificate certificate;
    certificate.encodedPeerKey(realm.publicKey().encode())
        .freshness(QDateTime::currentDateTimeUtc().addSecs(-10))
        .encodedProtocols(RPC::Protocol::Filter(RPC::Catalogue::identifiersOf("RealmService"), 0.001).serialize())
        .encodedAddresses({"tcp://127.0.0.1:9"});
    certificate.sign(realm);
    const QJsonObject answer{{"peer_certificate", toBase64Url(ModelToBix::convert(certificate, true))}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

std::unique_ptr<HTTP::Server> lookupServer(const QByteArray& body)
{
    auto router = std::make_unique<HTTP::Router>();
    router->addRoute(HTTP::Method::GET, "/realms/lookup_pod", [body](const HTTP::Router::Request&) {
        return make_qunique<HTTP::Response>(HTTP::Status::Ok, HTTP::Headers(), body);
    });
    return std::make_unique<HTTP::Server>(std::move(router), QHostAddress::LocalHost, 0);
}

// Mean seconds per transfer of curl asking the URL count times in one run.
double curlMean(const QString& url, int count)
{
    QStringList arguments{"-s", "-o", "/dev/null", "-w", "%{time_total}\\n"};
    for (int i = 0; i < count; ++i)
        arguments << url;
    QProcess curl;
    curl.start("curl", arguments);
    // The server answers on this thread's event loop while curl runs.
    while (curl.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const QList<QByteArray> lines = curl.readAllStandardOutput().trimmed().split('\n');
    double total = 0;
    int seen = 0;
    for (const QByteArray& line : lines) {
        bool ok = false;
        const double seconds = line.toDouble(&ok);
        if (ok) {
            total += seconds;
            ++seen;
        }
    }
    return seen ? total / seen : 0;
}

// Mean seconds per look-up of the client, count times on one manager.
double clientMean(FakeHub& hub, CertificateDatabase& certificates, TimedNetworkAccessManager& network,
                  const QString& apiUrl, int count)
{
    const QString digest = Realm::RegistrationClient::hashSecret("bench code");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        Realm::RegistrationClient client(hub, certificates, network, digest, true, apiUrl, std::nullopt,
                                         std::nullopt, std::nullopt);
        const auto future = client.future();
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return double(timer.nsecsElapsed()) / 1e9 / count;
}

void LookupRoundTripVsCurl(benchmark::State& state)
{
    ensureApplication();
    auto server = lookupServer(lookupBody());
    const QString apiUrl = QStringLiteral("http://127.0.0.1:%1").arg(server->serverPort());
    const QString url = Realm::RegistrationClient::lookupUrl(apiUrl, Realm::RegistrationClient::hashSecret("bench code"))
                            .toString(QUrl::FullyEncoded);
    FakeHub hub;
    CertificateDatabase certificates;
    TimedNetworkAccessManager network(nullptr, std::chrono::seconds(30));
    // Warm both: connections, Qt's network threads, curl's binary.
    clientMean(hub, certificates, network, apiUrl, 5);
    curlMean(url, 5);

    double clientTotal = 0;
    double curlTotal = 0;
    for (auto _ : state) {
        const double client = clientMean(hub, certificates, network, apiUrl, batch);
        const double curl = curlMean(url, batch);
        clientTotal += client;
        curlTotal += curl;
        state.SetIterationTime(client);
    }
    const double iterations = double(state.iterations());
    state.counters["client_us"] = clientTotal / iterations * 1e6;
    state.counters["curl_us"] = curlTotal / iterations * 1e6;
    state.counters["added_us"] = (clientTotal - curlTotal) / iterations * 1e6;
    state.counters["ratio"] = curlTotal > 0 ? clientTotal / curlTotal : 0;
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(LookupRoundTripVsCurl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

} // namespace
