// A 100 MiB download through the web-share site against its anchor, in the
// same run on the same bytes: curl fetches the file from the site on
// 127.0.0.1, whose device streams it in 262144-byte chunks from a peer on
// the in-process loopback network (the peer serves the chunks from memory),
// against curl fetching the same file from "python3 -m http.server" on
// 127.0.0.1. MB/s as bytes per second.
#include "tests/Wemba/Networking/Support/HubDevice.h"

#include "Pylvan/WebShare/QuickShareService.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Util/Utilities.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// Both benchmarks time curl as a child process while this thread keeps running the event loop,
// which delivers events to the nodes and the site made on it. They share one WebShareBenchWorld,
// built on first use before the timed loop starts. Its constructor fills the content, registers
// the handlers that serve it, connects the asking node to the serving one, and only then opens the
// site and starts the Python server. A download counts only if curl reports exactly the content's
// size; otherwise the benchmark ends with an error.
constexpr int webShareBenchFileBytes = 100 * 1024 * 1024;

// Events are processed without sleeping when none are pending, so done is asked again at once.
// There is no time limit: done must become true through the events handled here or through
// something outside the thread.
void webShareBenchRun(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Both nodes get a connector and a listener of the same kind. The connector is registered under
// "loopback", the same word that begins the serving node's address in its certificate.
struct WebShareBenchNode {
    explicit WebShareBenchNode(QThreadPool& pool) : device(pool)
    {
        LocalHub& hub = *device.hub;
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, Loopback::Interval(), Loopback::Interval(),
                                                              Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
    }
    HubDevices::Device device;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QByteArray webShareBenchTicket(const PrivateKey& author)
{
    // The payload carries two times as decimal strings, the second 86400000 ms, which is 24 hours,
    // after the first. A run therefore always makes a fresh ticket.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QJsonArray payload{QuickShareTicket::formatVersion, QString::number(now),
                             QString::number(now + 86400000LL), toBase64Url(QByteArray(32, 'h')),
                             toBase64Url(QByteArray(8, 's')), toBase64Url(QByteArray("path")),
                             toBase64Url(PeerFilter({author.publicKey()}, 0.001).serialize())};
    const QByteArray payloadBytes = QJsonDocument(payload).toBinaryData();
    // The signature covers the raw payload bytes, before they become base64url, so the signed and
    // the enclosed bytes must come from the same payloadBytes. Serializing the payload a second
    // time would risk a mismatch.
    return QJsonDocument(QJsonArray{toBase64Url(payloadBytes), toBase64Url(author.sign(payloadBytes)),
                                    toBase64Url(author.publicKey().encode())})
        .toBinaryData();
}
#pragma GCC diagnostic pop

quint16 webShareBenchFreePort()
{
    // Port 0 lets the system choose. The probe closes when the function returns, which frees the
    // port for the Python server to bind.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port");
    return probe.serverPort();
}

// The serving peer with the file in memory, the asking device with the site,
// and the anchor's directory with the same file.
struct WebShareBenchWorld {
    // Declared before the nodes because both are constructed with it and members are destroyed in
    // reverse order, so the pool outlives them.
    QThreadPool pool;
    WebShareBenchNode serving{pool};
    WebShareBenchNode asking{pool};
    QByteArray content;
    QByteArray etag;
    QByteArray ticket;
    Packet::Lease lease;
    std::unique_ptr<HTTP::Server> site;
    QTemporaryDir anchorDirectory;
    QProcess anchor;
    quint16 anchorPort = 0;

    WebShareBenchWorld()
    {
        content.resize(webShareBenchFileBytes);
        // A xorshift generator with a fixed seed: the content is the same in every run. The state
        // must not start at 0, because shifts and xors would keep it 0 and every byte with it.
        quint32 state = 2654435761u;
        for (int i = 0; i < content.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            content[i] = char(state);
        }
        etag = QCryptographicHash::hash(content, QCryptographicHash::Keccak_256);
        ticket = webShareBenchTicket(serving.device.key);

        // The handlers capture references, so requests are answered from the one 100 MiB array. It
        // must be filled and hashed before this point and stay unchanged while the site is in use.
        const QByteArray& bytes = content;
        const QByteArray& tag = etag;
        serving.device.map.addAsync<QuickShareService::GetFileMetadata>(
            [&bytes, &tag](const PeerKey&, const QuickShareFileMetadataRequest&) {
                return QuickShareFileMetadataResponse(QuickShareStatusCode::ok, QString(), "big.bin", bytes.size(),
                                                      tag, {});
            });
        serving.device.map.addAsync<QuickShareService::GetFileData>(
            [&bytes, &tag](const PeerKey&, const QuickShareFileDataRequest& request) {
                // mid() cuts at the end of the array. With chunks of 262144 bytes the file is
                // exactly 400 chunks, the last one at offset 104595456; offsets this small fit the
                // int casts.
                return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), tag,
                                                  bytes.mid(int(request.offset()), int(request.length())), {});
            });
        // The certificate gives the asking hub the serving peer's address and services, so it is
        // added before the lease and the wait for the connection.
        asking.device.hub->certificates().addCertificate(
            serving.device.certificate({"loopback:" + serving.device.peer().encodeBase64()},
                                       QuickShareService::identifiers()),
            false);
        lease = asking.device.hub->lease(serving.device.peer());
        webShareBenchRun([this] { return asking.device.hub->isConnectedTo(serving.device.peer()); });
        site = std::make_unique<HTTP::Server>(std::make_unique<WebShareHandler>(*asking.device.hub),
                                              QHostAddress::LocalHost, 0);

        QFile file(anchorDirectory.filePath("big.bin"));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            throw std::runtime_error("cannot write the anchor's file");
        // Closing writes out what QFile still buffers, so that Python serves the complete file.
        file.close();
        anchorPort = webShareBenchFreePort();
        anchor.start("python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", anchorDirectory.path(),
                                 QString::number(anchorPort)});
        if (!anchor.waitForStarted(10000))
            throw std::runtime_error("python3 did not start");
        // A started process need not be listening yet, so the port is tried up to 200 times, with
        // at most 100 ms of waiting and 50 ms of sleep each, about 30 s in all.
        for (int i = 0; i < 200; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, anchorPort);
            if (probe.waitForConnected(100))
                break;
            QThread::msleep(50);
        }
    }
    ~WebShareBenchWorld()
    {
        anchor.kill();
        anchor.waitForFinished(5000);
        site.reset();
        lease = Packet::Lease();
        pool.waitForDone();
    }
};

WebShareBenchWorld& webShareBenchWorld()
{
    // The application must exist before the world's sockets and processes. argc and argv are
    // static because QCoreApplication keeps referring to them.
    static WebShareBenchWorld* world = [] {
        static int argc = 1;
        static char name[] = "bench_WebShareDownloadBench";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        Cryptography::init();
        return new WebShareBenchWorld();
    }();
    return *world;
}

// curl's count of the bytes it received from the URL, the event loop
// running meanwhile.
qint64 webShareBenchCurl(const QString& url)
{
    QProcess curl;
    // The body goes to /dev/null, so standard output holds nothing but the byte count. If curl
    // cannot start, the output is empty and the result 0, which the callers treat as a failed
    // download.
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{size_download}", url});
    webShareBenchRun([&curl] { return curl.state() == QProcess::NotRunning; });
    return curl.readAllStandardOutput().trimmed().toLongLong();
}

void DownloadThroughTheSite(benchmark::State& state)
{
    WebShareBenchWorld& w = webShareBenchWorld();
    const QString url = QStringLiteral("http://127.0.0.1:%1/download/%2")
                            .arg(w.site->serverPort())
                            .arg(toBase64Url(w.ticket));
    for (auto _ : state) {
        if (webShareBenchCurl(url) != w.content.size()) {
            state.SkipWithError("the site did not deliver the whole file");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * w.content.size());
}

// The anchor: the same file from Python's HTTP server.
void DownloadFromPythonHttpServer(benchmark::State& state)
{
    WebShareBenchWorld& w = webShareBenchWorld();
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(w.anchorPort);
    for (auto _ : state) {
        if (webShareBenchCurl(url) != w.content.size()) {
            state.SkipWithError("python3 -m http.server did not deliver the whole file");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * w.content.size());
}

} // namespace

// Real time is used because much of the work happens in other processes, whose CPU time this one
// does not see. Three iterations move 300 MiB.
BENCHMARK(DownloadThroughTheSite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DownloadFromPythonHttpServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
