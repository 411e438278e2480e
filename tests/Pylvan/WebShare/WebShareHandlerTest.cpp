// The web-share site on an HTTP server at 127.0.0.1, asked by a raw socket
// and by curl, with scripted peers on the in-process loopback network that
// serve a shared file, refuse it or fail half-way.
#include "ScriptedQuickSharePeers.h"

#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/HTTP/Server.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QProcess>
#include <QResource>
#include <QStandardPaths>
#include <QTcpSocket>

namespace WebShareHandlerTestLocal {

using namespace ScriptedQuickShare;

// One answer as the client received it.
struct Answer {
    // Stays 0 until the blank line after the headers has arrived; request() reads 0 as "keep
    // waiting".
    int status = 0;
    // Names in lower case.
    QMap<QByteArray, QByteArray> headers;
    // Whatever followed the blank line so far, so it can be shorter than the announced
    // Content-Length when the connection ended early.
    QByteArray body;
    bool has(const QByteArray& name) const { return headers.contains(name.toLower()); }
    // A missing header gives an empty array, which converts to the number 0. Use has() where
    // absent and empty must be told apart.
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

// Fixture with one scripted peer and one HTTP server whose handler works through the asking
// device's hub. Each test may swap the peer's content or scripts before it sends a request,
// because the peer looks them up anew on every call.
class WebShareHandlerTest : public ScriptedWorld {
public:
    void SetUp() override
    {
        ScriptedWorld::SetUp();
        content = patternedBytes(1000);
        ScriptedPeer& author = addPeer(content);
        // A failed ASSERT inside waitConnected() only leaves that helper. The wrapper makes
        // SetUp() stop too, so that no test runs against an unconnected peer.
        ASSERT_NO_FATAL_FAILURE(waitConnected());
        serving = &author;
        // The same device is the ticket's author and the one key in its reader filter, so a single
        // peer is enough to serve the file.
        ticket = scriptedTicket(author.key(), {author.peer()});
        // Port 0 lets the system pick a free port, which is read back below for the requests.
        server = std::make_unique<HTTP::Server>(std::make_unique<WebShareHandler>(hub()), QHostAddress::LocalHost, 0);
        port = server->serverPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // The handler was built on the hub of the asking device, which the base TearDown()
        // destroys, so the server has to go first.
        server.reset();
        ScriptedWorld::TearDown();
    }

    // Sends the request on a connection of its own and reads until the
    // server closes it.
    Answer request(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers = {})
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void
        // and this one returns an Answer.
        EXPECT_TRUE(pumpUntil([&socket] { return socket.state() == QAbstractSocket::ConnectedState; }));
        QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        for (const QByteArray& header : headers)
            head += header + "\r\n";
        // The extra line end forms the blank line that closes the request head. No body is ever
        // sent, which is why the POST case passes "Content-Length: 0" itself.
        socket.write(head + "\r\n");
        QByteArray raw;
        // An answer to HEAD may announce the length a GET would have, yet no body follows it.
        // Waiting for those bytes would only end when the connection closes.
        const bool isHead = method == "HEAD";
        // Until the answer is complete or the server has closed the
        // connection.
        EXPECT_TRUE(pumpUntil([&socket, &raw, isHead] {
            // Reading comes before the state check, so bytes that arrived together with the close
            // are still collected.
            raw += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                return true;
            // The whole buffer is parsed afresh on each round, so it does not matter where the
            // network splits the answer.
            const Answer sofar = parse(raw);
            if (sofar.status == 0)
                return false;
            // Without a Content-Length the right side is 0 and the answer counts as complete once
            // its head is there. With 1000 announced, 999 body bytes keep the loop waiting.
            return isHead || sofar.body.size() >= sofar.header("Content-Length").toLongLong();
        }));
        raw += socket.readAll();
        return parse(raw);
    }
    Answer get(const QByteArray& path, const QList<QByteArray>& headers = {})
    {
        return request("GET", path, headers);
    }

    // Works on raw bytes alone, so it serves both the socket's data and curl's output with headers
    // included. An incomplete head gives a default Answer with status 0.
    static Answer parse(const QByteArray& raw)
    {
        Answer answer;
        const int end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            return answer;
        // Splitting at '\n' leaves a '\r' on each line; trimmed() removes it from the header lines
        // below.
        const QList<QByteArray> lines = raw.left(end).split('\n');
        // In "HTTP/1.1 206 Partial Content" the second word is the status. value() yields an empty
        // array when a word is missing, so a malformed line ends as 0 instead of an out-of-range
        // access.
        answer.status = lines.value(0).split(' ').value(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            // Only the first colon separates name from value, so a value may contain colons
            // itself. If a header repeats, the last one wins in the map.
            const int colon = line.indexOf(':');
            answer.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        }
        answer.body = raw.mid(end + 4);
        return answer;
    }

    // The ticket as it stands in the URL paths of both the metadata and the download route.
    QByteArray ticketText() const { return toBase64Url(ticket).toLatin1(); }

    // The file's bytes as set up. Tests that give the peer a larger file change serving->content
    // only and compare with that instead.
    QByteArray content;
    // Not owned: it points into the base class's peer list and is valid until the base TearDown()
    // clears that list.
    ScriptedPeer* serving = nullptr;
    QByteArray ticket;
    std::unique_ptr<HTTP::Server> server;
    quint16 port = 0;
};

TEST_F(WebShareHandlerTest, MetadataOfTheSharedFile)
{
    const Answer answer = get("/quickshare/" + ticketText());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Server"), "TesmarHTTP");
    const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
    // Comparing whole objects means an additional or missing field fails as well as a wrong value.
    EXPECT_EQ(object, (QJsonObject{{"fileName", "report.bin"},
                                   {"fileSize", 1000},
                                   {"downloadURL", QString("/download/") + ticketText()}}))
        << answer.body.toStdString();
    // The URL form of the ticket carries no base64 padding.
    EXPECT_FALSE(ticketText().contains('='));
    ASSERT_EQ(serving->metadataRequests.size(), 1);
    // The client sent no "ETag" header, so the peer is asked without naming a content.
    EXPECT_EQ(serving->metadataRequests[0].etag(), QByteArray());
}

TEST_F(WebShareHandlerTest, RangesOfAThousandByteFile)
{
    struct Case {
        QByteArray range;
        int status;
        QByteArray contentRange;
        int first;
        int length;
    };
    // An end past the file is cut to its last byte: "bytes=500-5000" becomes 500-999, which is 999
    // - 500 + 1 = 500 bytes. A suffix counts from the end, so "bytes=-300" starts at 1000 - 300 =
    // 700. "bytes=0-" covers the whole file and is answered with 200 like a request without a
    // range.
    const Case cases[] = {
        {QByteArray(), 200, QByteArray(), 0, 1000},
        {"bytes=0-", 200, QByteArray(), 0, 1000},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        // A suffix: the last bytes, all of them when the file is shorter.
        {"bytes=-300", 206, "bytes 700-999/1000", 700, 300},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        // Nothing of the file: no negative length, a clean refusal.
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        QList<QByteArray> headers;
        // An empty range in the table means that no header is sent at all, not one with an empty
        // value.
        if (!c.range.isEmpty())
            headers << "Range: " + c.range;
        const Answer answer = get("/download/" + ticketText(), headers);
        EXPECT_EQ(answer.status, c.status);
        // header() returns the same empty array for an absent and an empty header, so presence is
        // checked separately from the value.
        EXPECT_EQ(answer.has("Content-Range"), !c.contentRange.isEmpty());
        EXPECT_EQ(answer.header("Content-Range"), c.contentRange);
        // A refused range is answered with an error page, so the file's headers and bytes checked
        // below do not apply.
        if (c.status == 416) {
            EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(answer.header("Content-Length").toLongLong(), -1);
            continue;
        }
        EXPECT_EQ(answer.header("Content-Length").toInt(), c.length);
        EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"report.bin\"");
        // The etag travels as standard base64 inside double quotes, the same form a client sends
        // in its "ETag" header.
        EXPECT_EQ(answer.header("ETag"), '"' + etagOfContent(content).toBase64() + '"');
        EXPECT_EQ(answer.body, content.mid(c.first, c.length));
    }
}

// Without an "ETag" header every data request names the content the
// metadata described, so a peer with another head cannot splice its bytes
// in; with one, that etag goes everywhere.
TEST_F(WebShareHandlerTest, DataRequestsNameOneContent)
{
    const QByteArray etag = etagOfContent(content);
    Answer answer = get("/download/" + ticketText());
    EXPECT_EQ(answer.status, 200);
    // Without this check the loop below would pass with no request recorded.
    ASSERT_FALSE(serving->dataRequests.isEmpty());
    for (const QuickShareFileDataRequest& request : serving->dataRequests)
        EXPECT_EQ(request.etag(), etag);

    // The peer's records add up over requests; clearing them lets the second half look at its own
    // calls alone.
    serving->dataRequests.clear();
    serving->metadataRequests.clear();
    // Differs from the etag of the served content. The default scripts do not compare etags, so
    // the download still succeeds and the recorded requests show what was passed on.
    const QByteArray asked = QByteArray("an older content");
    answer = get("/download/" + ticketText(), {"ETag: \"" + asked.toBase64() + '"'});
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(serving->metadataRequests.size(), 1);
    EXPECT_EQ(serving->metadataRequests[0].etag(), asked);
    ASSERT_FALSE(serving->dataRequests.isEmpty());
    for (const QuickShareFileDataRequest& request : serving->dataRequests)
        EXPECT_EQ(request.etag(), asked);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The ticket with a signature over other bytes.
QByteArray wronglySigned(const QByteArray& ticket, const PrivateKey& key)
{
    QJsonArray envelope = QJsonDocument::fromBinaryData(ticket).array();
    // Element 1 of the envelope is the signature, between payload and public key. The right key
    // signs different bytes here, so the ticket stays well-formed and only the signature check can
    // reject it.
    envelope[1] = toBase64Url(key.sign("other bytes"));
    return QJsonDocument(envelope).toBinaryData();
}
#pragma GCC diagnostic pop

// Covers refusals that need no answer from the peer's scripts to be replaced: bad tickets, bad
// headers, unknown paths and a wrong method. All must arrive as the same HTML page.
TEST_F(WebShareHandlerTest, RefusalsAreTheSitesErrorPage)
{
    const QByteArray badTicket = toBase64Url(wronglySigned(ticket, serving->key())).toLatin1();
    struct Case {
        const char* name;
        QByteArray method;
        QByteArray path;
        QList<QByteArray> headers;
        int status;
        // Expected as the full content of the page's paragraph, including the markup the site
        // itself puts between its own sentence and the reason.
        QString message;
    };
    const QByteArray download = "/download/" + ticketText();
    const Case cases[] = {
        {"bad ticket, metadata", "GET", "/quickshare/" + badTicket, {}, 400,
         "There was an error preparing your download.<br />Invalid signature."},
        {"bad ticket, download", "GET", "/download/" + badTicket, {}, 400,
         "There was an error preparing your download.<br />Invalid signature."},
        {"not a ticket", "GET", "/download/bm90IGEgdGlja2V0", {}, 400,
         "There was an error preparing your download.<br />Invalid json document."},
        {"unquoted etag", "GET", download, {"ETag: abc"}, 400, "Invalid ETag value"},
        {"multi-range", "GET", download, {"Range: bytes=0-1,3-4"}, 501, "Multi-ranges are unsupported."},
        {"other unit", "GET", download, {"Range: items=0-1"}, 501,
         "Range header units other than bytes are not supported."},
        {"not a number", "GET", download, {"Range: bytes=a-"}, 400,
         "Range header is invalid, one of the ranges contains a value that is not a number."},
        {"missing file", "GET", "/missing.png", {}, 404, "Page not found."},
        {"dot dot", "GET", "/..", {}, 404, "Page not found."},
        {"root", "GET", "/", {}, 404, "Not Found"},
        {"deeper path", "GET", "/a/b/c", {}, 404, "Not Found"},
        {"other method", "POST", "/style.css", {"Content-Length: 0"}, 405, "Method POST not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = request(c.method, c.path, c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(answer.body.contains("<title>An error occurred</title>")) << answer.body.toStdString();
        EXPECT_TRUE(answer.body.contains("<p>" + c.message.toUtf8() + "</p>")) << answer.body.toStdString();
    }
}

// A peer's refusal: problem JSON on the metadata route, the page on the
// download route, the peer's text never markup in it.
TEST_F(WebShareHandlerTest, APeersRefusalWithItsTextEscaped)
{
    const QString text = QStringLiteral("Expired <script>alert(1)</script> & gone");
    // Only the metadata script is replaced. The data script would still deliver the file, so the
    // download's 403 below has to come from the metadata answer.
    serving->metadata = [text](const QuickShareFileMetadataRequest&) {
        return metadataStatus(QuickShareStatusCode::expired, text);
    };
    const Answer metadata = get("/quickshare/" + ticketText());
    EXPECT_EQ(metadata.status, 403);
    EXPECT_EQ(metadata.header("Content-Type"), "application/problem+json");
    // JSON carries the peer's text unescaped; escaping for HTML belongs to the error page alone.
    EXPECT_EQ(QJsonDocument::fromJson(metadata.body).object(), (QJsonObject{{"title", text}, {"status", 403}}));

    const Answer download = get("/download/" + ticketText());
    EXPECT_EQ(download.status, 403);
    EXPECT_EQ(download.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(download.body.contains("<p>There was an error serving your download.<br />Expired "
                                       "&lt;script&gt;alert(1)&lt;/script&gt; &amp; gone</p>"))
        << download.body.toStdString();
    EXPECT_FALSE(download.body.contains("<script>"));
}

TEST_F(WebShareHandlerTest, StatusesOfQuickShareCodes)
{
    // Pairs of numeric code and HTTP status. The last entry lies outside the run from 0 to 10 and
    // checks that an unlisted number still maps to 500.
    const std::pair<unsigned, int> table[] = {{0, 500}, {1, 403}, {2, 400}, {3, 404}, {4, 503}, {5, 500},
                                              {6, 400}, {7, 500}, {8, 416}, {9, 504}, {10, 500}, {77, 500}};
    for (const auto& entry : table)
        EXPECT_EQ(WebShareHandler::errorFor(QuickShareStatusCode(entry.first)).code(), entry.second) << entry.first;
}

// A peer that announces a negative size has failed: with no other peer
// the answer is the gateway's time-out, never a negative length.
TEST_F(WebShareHandlerTest, ANegativeSizeIsAFailedPeer)
{
    // The status is ok, so only the size of -1000 can make the handler give up on this peer.
    serving->metadata = [](const QuickShareFileMetadataRequest&) {
        return QuickShareFileMetadataResponse(QuickShareStatusCode::ok, QString(), "x", -1000, "e", {});
    };
    const Answer metadata = get("/quickshare/" + ticketText());
    EXPECT_EQ(metadata.status, 504);
    EXPECT_EQ(QJsonDocument::fromJson(metadata.body).object().value("title").toString(),
              "Error connecting to client, most likely the client has gone offline.");
    const Answer download = get("/download/" + ticketText());
    EXPECT_EQ(download.status, 504);
    EXPECT_GE(download.header("Content-Length").toLongLong(), 0);
}

// The serving peer fails after its first chunk and no other peer is left:
// the headers and part of the body went out, then the connection ends.
TEST_F(WebShareHandlerTest, AStreamWithoutPeersAbortsTheConnection)
{
    // Large enough to need more than one data request, so that the failure falls in the middle of
    // the body. The default scripts read this member, so size and etag follow the new content.
    serving->content = patternedBytes(600000);
    int calls = 0;
    // A copy of the default script, taken before the replacement. Calling serving->data from
    // inside the new script would make it call itself.
    const auto fine = serving->data;
    serving->data = [&calls, fine](const QuickShareFileDataRequest& r) {
        if (++calls == 1)
            return fine(r);
        return dataStatus(QuickShareStatusCode::internalError, "broken");
    };
    // The body never reaches the announced 600000 bytes, so request() returns through its check
    // for a closed connection.
    const Answer answer = get("/download/" + ticketText());
    // The status and length had already been sent when the peer failed, so they still describe the
    // full file. A short body is the client's only sign of the failure.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), "600000");
    EXPECT_GE(answer.body.size(), 0);
    EXPECT_LT(answer.body.size(), 600000);
    // What did arrive is an exact prefix of the file, with no error page or other bytes appended.
    EXPECT_EQ(answer.body, serving->content.left(answer.body.size()));
}

TEST_F(WebShareHandlerTest, TheSitesOwnFiles)
{
    struct Case {
        QByteArray path;
        QByteArray type;
    };
    // The site's eight files, each kept zlib-compressed in the binary.
    for (const Case& c : {Case{"/download.html", "text/html; charset=utf-8"},
                          Case{"/download.js", "text/javascript; charset=utf-8"},
                          Case{"/style.css", "text/css; charset=utf-8"}, Case{"/logo.svg", "image/svg+xml"},
                          Case{"/error.html", "text/html; charset=utf-8"}, Case{"/ripple.svg", "image/svg+xml"},
                          Case{"/notfound.svg", "image/svg+xml"}, Case{"/download.svg", "image/svg+xml"}}) {
        SCOPED_TRACE(c.path.toStdString());
        const Answer answer = get(c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        QFile resource(":/WebShare" + QString::fromLatin1(c.path));
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
        // QFile hands out the resource decompressed, so this compares the plain bytes with the
        // body the client received.
        EXPECT_EQ(answer.body, resource.readAll());
        EXPECT_FALSE(answer.body.isEmpty());
        EXPECT_EQ(QResource(":/WebShare" + QString::fromLatin1(c.path)).compressionAlgorithm(),
                  QResource::ZlibCompression);
    }
    // A file added to or removed from the resource directory fails here until the list above and
    // this number are adjusted.
    EXPECT_EQ(QDir(":/WebShare").entryList().size(), 8);
    // Requested directly, the error page is served as stored, with its placeholder unfilled. The
    // refusal tests look for their message in this same paragraph.
    EXPECT_TRUE(get("/error.html").body.contains("<p>%1</p>"));
    const Answer head = request("HEAD", "/style.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
}

// curl as the browser's stand-in: a range of a larger file streamed chunk
// by chunk from the peer.
TEST_F(WebShareHandlerTest, CurlFetchesARange)
{
    if (QStandardPaths::findExecutable("curl").isEmpty())
        GTEST_SKIP() << "curl is not installed";
    serving->content = patternedBytes(700000);
    QProcess curl;
    // "-i" puts the response head in front of the body, which is what parse() expects, and "-s"
    // silences the progress display.
    curl.start("curl", {"-s", "-i", "-H", "Range: bytes=1000-650999",
                        QStringLiteral("http://127.0.0.1:%1/download/%2").arg(port).arg(QString(ticketText()))});
    // The server was created on this thread, so the test pumps events while curl runs; a blocking
    // wait for the process could keep the server from answering.
    ASSERT_TRUE(pumpUntil([&curl] { return curl.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(curl.exitCode(), 0);
    const Answer answer = parse(curl.readAllStandardOutput());
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.header("Content-Range"), "bytes 1000-650999/700000");
    // Both ends of a range are inclusive: 650999 - 1000 + 1 = 650000 bytes.
    EXPECT_EQ(answer.body, serving->content.mid(1000, 650000));
    // Fixes how the 650000 bytes are split into data requests, so a change of the chunk size can
    // change this count.
    EXPECT_EQ(serving->dataRequests.size(), 3);
}

} // namespace WebShareHandlerTestLocal
