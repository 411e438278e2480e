// Feeds HTTP requests (method, path, ticket text, "Range" and "ETag"
// values) to the web-share site, then answers the calls its controllers
// send with scripted peer answers and reads the download bodies. Every
// answer gets a status of the site's set, never a negative or wrong
// length, an error page whose text is escaped, and a body no longer than
// its announced length.
//
// Input: byte 0 the method, byte 1 the path's shape (the metadata route, the
// download route or the site's files, with the valid ticket or fuzzed
// text), byte 2 which headers to add; then three word-prefixed texts (path
// text, Range, ETag); the rest answers calls and reads bodies.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/QuickSharePeers.h"

#include "Pylvan/WebShare/QuickShareDevice.h"
#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Request.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>

#include <memory>

namespace {

using FuzzSupport::check;

// One world serves all inputs of a run, so whatever an input leaves in the hub is there for the
// next. The members are declared in the order they depend on each other: the map takes the pool,
// the hub the map, the handler the hub; destruction runs the other way.
struct WebShareRequestsWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::QuickSharePeersHub hub{FuzzSupport::fixedKey('w'), map};
    std::unique_ptr<WebShareHandler> handler;

    WebShareRequestsWorld()
    {
        hub.readers = FuzzSupport::quickSharePeersReaders();
        // Each reader has an entry whose connection is null. The entries are filled before the
        // handler is made, so its constructor already finds them.
        for (const PeerKey& peer : hub.readers)
            hub.connections.insert(peer, nullptr);
        handler = std::make_unique<WebShareHandler>(hub);
    }
};

WebShareRequestsWorld& webShareRequestsWorld()
{
    // Never deleted, so no destructor of the pool, hub or handler runs at exit.
    static auto* world = new WebShareRequestsWorld;
    return *world;
}

QByteArray webShareRequestsText(FuzzSupport::Script& script)
{
    // At most 599 bytes: a word of 700 asks for 100.
    return script.bytes(script.word() % 600);
}

void webShareRequestsSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    // The length goes low byte first: "bytes=100-" has 10 characters, so its prefix is 0a 00.
    auto text = [](const QByteArray& bytes) {
        return QByteArray(1, char(bytes.size() & 0xff)) + QByteArray(1, char(bytes.size() >> 8)) + bytes;
    };
    // The first three bytes are method, shape and header flags: 010203 is GET, the path text taken
    // as it is, and both headers; 010401 is GET, text behind "/download/", and Range alone.
    const QList<QByteArray> seeds{
        QByteArray::fromHex("010000") + text("") + text("") + text("") + QByteArray::fromHex("0003000300"),
        QByteArray::fromHex("010103") + text("") + text("bytes=100-") + text("\"AAAA\"")
            + QByteArray::fromHex("000300030000000003000000000700ff0700ff"),
        QByteArray::fromHex("010203") + text("/style.css") + text("bytes=-5") + text("x"),
        QByteArray::fromHex("010401") + text("ab_c-") + text("bytes=0-1,3-4") + text(""),
    };
    int index = 0;
    for (const QByteArray& seed : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(index++)), seed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(&webShareRequestsSeeds);
    // Started before the world is built, and both before the first input.
    FuzzSupport::startHubWorld();
    (void)webShareRequestsWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WebShareRequestsWorld& w = webShareRequestsWorld();
    FuzzSupport::Script script(data, size);
    // GET stands twice, so 103 of the 256 byte values choose it.
    static const HTTP::Method methods[] = {HTTP::Method::GET, HTTP::Method::GET, HTTP::Method::HEAD,
                                           HTTP::Method::POST, HTTP::Method::OPTIONS};
    const HTTP::Method method = methods[script.byte() % 5];
    const unsigned shape = script.byte() % 6;
    const unsigned headerFlags = script.byte();
    // All three texts are read even when the shape or flags leave them unused, so the bytes after
    // them keep their meaning when only the first three bytes change.
    const QByteArray pathText = webShareRequestsText(script);
    const QByteArray range = webShareRequestsText(script);
    const QByteArray etag = webShareRequestsText(script);

    const QString ticket = toBase64Url(FuzzSupport::quickSharePeersTicket());
    QString path;
    switch (shape) {
    case 0:
        path = QStringLiteral("/quickshare/") + ticket;
        break;
    case 1:
        path = QStringLiteral("/download/") + ticket;
        break;
    case 2:
        path = QString::fromUtf8(pathText);
        break;
    case 3:
        path = QStringLiteral("/quickshare/") + QString::fromUtf8(pathText);
        break;
    case 4:
        path = QStringLiteral("/download/") + QString::fromUtf8(pathText);
        break;
    default:
        // Text that itself starts with a slash gives "//x", which QUrl takes as a host and not as
        // a path.
        path = QStringLiteral("/") + QString::fromUtf8(pathText);
        break;
    }
    HTTP::Headers headers;
    if (headerFlags & 1)
        headers += HTTP::Header::Pair("Range", range);
    if (headerFlags & 2)
        headers += HTTP::Header::Pair("ETag", etag);

    {
        // An empty body, for POST too. It is declared before the request and response and so
        // outlives both.
        QBuffer body;
        body.open(QIODevice::ReadOnly);
        const QUrl url(path);
        const HTTP::Request request(method, url, HTTP::Path(url), headers, QHostAddress::LocalHost, body);
        qunique_ptr<HTTP::Response> response = w.handler->dispatch(request);
        check(bool(response), "no response");
        // Ends after 120 steps or with the input, whichever comes first, so a response that never
        // becomes ready cannot hang the run.
        for (int step = 0; step < 120 && !script.atEnd(); ++step) {
            if (response->isReady() && response->hasBody()) {
                QIODevice& device = response->body();
                // An odd byte reads a piece; an even one falls through to answering a call, so
                // reads and answers interleave as the input says.
                if (script.byte() % 2) {
                    const qint64 before = device.size();
                    // The added 1 keeps a word of 0 from asking for nothing. A short or empty read
                    // passes.
                    const QByteArray piece = device.read(script.word() % 70000 + 1);
                    check(piece.size() <= before, "more bytes than announced");
                    continue;
                }
            }
            // Having no call to answer ends the loop only once the response is ready.
            if (!FuzzSupport::answerQuickSharePeerCall(w.hub, script) && response->isReady())
                break;
        }
        // A response still waiting when the input runs out is allowed and skips these checks.
        if (response->isReady()) {
            const int code = response->status().code();
            static const QSet<int> known{200, 206, 400, 403, 404, 405, 416, 500, 501, 503, 504};
            check(known.contains(code), "a status the site never gives");
            if (response->hasBody())
                check(response->body().size() >= 0, "a negative length");
            const QByteArray type = response->headers().getRaw(HTTP::Header::ContentType);
            if (type.startsWith("text/html") && response->hasBody() && code >= 400) {
                // Reads what is left of the body, so it comes after the length check.
                const QByteArray page = response->body().readAll();
                check(!page.contains("<script"), "markup from the request or a peer in an error page");
            }
        }
        response->discardBody();
        response.reset();
        // Unanswered calls must not reach the next input, which uses the same hub.
        w.hub.clearSent();
    }
    // Runs after the block, when this input's request and response are gone.
    FuzzSupport::drainWorld();
    return 0;
}
