// The server as a real HTTP client sees it: curl over plain TCP and over TLS
// with a self-signed certificate made by openssl.
#include "ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>

namespace CurlTestLocal {

namespace {

using namespace HTTP;
using HttpTest::TestHandler;
using HttpTest::waitUntil;

// Runs a program while the event loop serves; its standard output.
QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Waiting has to keep the event loop turning: a blocking wait would stop the server from
    // answering the very program being waited for.
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    // A failed exit is recorded with the program's error output, but the function still returns
    // what was printed, so the caller's checks run too.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

// Echoes the method and the full URL, so a test can see from the output which scheme, host, port
// and query the server understood.
qunique_ptr<Response> describe(TestHandler& self, const Request& request)
{
    return self.response(Status::Ok, {Header::ContentPlain},
                         (request.method().name() + " " + request.url().toString()).toUtf8());
}

class HttpCurl : public HttpTest::ServerTest {};

TEST_F(HttpCurl, getWithHeaders)
{
    serve(describe);
    // With -i curl prints the response headers before the body, so one string covers status line,
    // headers and body.
    const QByteArray output = run(QStringLiteral("curl"), {"-si", QStringLiteral("http://127.0.0.1:%1/a?b=c").arg(port())});
    EXPECT_TRUE(output.startsWith("HTTP/1.1 200 OK\r\nContent-Length: "));
    EXPECT_TRUE(output.contains("\r\nServer: TesmarHTTP\r\n"));
    EXPECT_TRUE(output.contains("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_TRUE(output.endsWith(QStringLiteral("\r\n\r\nGET http://127.0.0.1:%1/a?b=c").arg(port()).toUtf8()))
        << output.toStdString();
}

TEST_F(HttpCurl, keepsTheConnection)
{
    serve(describe);
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port());
    // Each URL gets its own -o, which leaves only the -w text on standard output. num_connects
    // counts new connections per transfer: 1 for the first and 0 for the second, which reuses it.
    const QByteArray output =
        run(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\\n", url + "one", url + "two"});
    EXPECT_EQ(output, "1\n0\n");
    EXPECT_EQ(handler().dispatched, 2);
}

TEST_F(HttpCurl, postBodyAndHead)
{
    serve([](TestHandler& self, const Request& request) {
        return self.response(request.body(), [](const QByteArray& body) {
            return Response::Triplet(Status::Ok, {}, "got " + QByteArray::number(body.size()));
        });
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port());
    QTemporaryDir dir;
    QFile file(dir.filePath("body"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(200000, 'x'));
    // Closing flushes the data, so curl reads the full 200000 bytes.
    file.close();
    // The empty "Expect:" removes the header with which curl may ask for a 100 Continue before
    // sending a large body.
    EXPECT_EQ(run(QStringLiteral("curl"), {"-s", "--data-binary", "@" + file.fileName(), "-H", "Expect:", url}),
              "got 200000");
    // -I sends HEAD to the same handler function. The status line with its line break is 17 bytes
    // long.
    EXPECT_EQ(run(QStringLiteral("curl"), {"-sI", url}).left(17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HttpCurl, tlsWithSelfSignedCertificate)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "Qt was built without TLS";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString certificatePath = dir.filePath("certificate.pem");
    const QString keyPath = dir.filePath("key.pem");
    // -nodes leaves the key unencrypted, so QSslKey can read it below without a passphrase.
    run(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-keyout", keyPath, "-out", certificatePath});
    QFile certificateFile(certificatePath);
    QFile keyFile(keyPath);
    ASSERT_TRUE(certificateFile.open(QIODevice::ReadOnly));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
    const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    // Unreadable PEM data gives a null object rather than an exception, so both are checked before
    // the server gets them.
    ASSERT_FALSE(certificate.isNull());
    ASSERT_FALSE(key.isNull());

    // Port 0 lets the system choose a free port, which is why the URLs below ask serverPort().
    Server server(std::make_unique<TestHandler>(describe), QHostAddress::LocalHost, 0, certificate, key, {}, true,
                  nullptr);
    // -k makes curl accept the certificate, which no known authority has signed.
    const QByteArray output =
        run(QStringLiteral("curl"), {"-sk", QStringLiteral("https://127.0.0.1:%1/secure").arg(server.serverPort())});
    // The https scheme in the echoed URL shows that the request knows it came over TLS.
    EXPECT_EQ(output, QStringLiteral("GET https://127.0.0.1:%1/secure").arg(server.serverPort()).toUtf8());
}

} // namespace

} // namespace CurlTestLocal
