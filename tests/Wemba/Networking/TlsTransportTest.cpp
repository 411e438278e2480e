// TLS on the dialling side: a "tls" URL by host name goes through a TLS
// terminator in front of a plain listener, with a CA the test makes and
// installs in this process only. Certificate errors end the attempt and are
// logged one line each; a "tls" URL with an IP address is plain TCP.
#include "Support/LogCapture.h"
#include "Support/TcpDevice.h"
#include "Support/TlsCertificates.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"
#include "Support/TlsRelay.h"

#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

namespace TlsTransportTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;
using TestSupport::LogCapture;

namespace {

const QHostAddress loopback(QHostAddress::LocalHost);
// Compared with the unfilled template of a log event, so the braces are literal text here. A
// change of wording on the logging side leaves the self-signed test with no lines and fails it.
const QString sslErrorTemplate = QStringLiteral("Connection {_socket.peerAddress().toString()} error {error.errorString()}");

// The certificates are made once and shared by the suite, while each test gets its own two
// devices: a dials and b listens.
class TlsTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new TlsCertificates; }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    void SetUp() override
    {
        // GTest still calls TearDown after a skip in SetUp, which is why _installed records
        // whether there is a configuration to put back.
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "Qt has no TLS library at run time";
        if (!certificates->valid())
            GTEST_SKIP() << "no test certificates: " << certificates->error.toStdString();
        _previous = QSslConfiguration::defaultConfiguration();
        // Only the test CA is trusted, and only in this process.
        QSslConfiguration configuration = _previous;
        // This replaces the CA list instead of adding to it, so the system's own authorities do
        // not count during a test.
        configuration.setCaCertificates({certificates->ca});
        QSslConfiguration::setDefaultConfiguration(configuration);
        _installed = true;
    }

    void TearDown() override
    {
        // Pending socket and hub events run while the test configuration is still in force.
        // Restoring first would let them see the process default.
        drainEvents();
        if (_installed)
            QSslConfiguration::setDefaultConfiguration(_previous);
    }

    static TlsCertificates* certificates;
    TcpDevice a;
    TcpDevice b;
    QSslConfiguration _previous;
    bool _installed = false;
};

TlsCertificates* TlsTransportTest::certificates = nullptr;

TEST_F(TlsTransportTest, tlsUrlThroughTheTerminatorCarriesRpc)
{
    TCP::Listener listener(loopback, QStringLiteral("localhost"), true, 0, false, b.nameClient, b.hub);
    TlsRelay relay(certificates->host, certificates->hostKey, listener.port());
    // Port 0 lets the system pick a free port; serverPort() gives it for the URL below.
    ASSERT_TRUE(relay.listen(loopback, 0));
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    const QUrl url(QStringLiteral("tls://localhost:%1").arg(relay.serverPort()));
    a.hub.addConnecting(connector.connectTo(url, b.hub.peerKey(), nullptr));
    // The two hubs may register their sessions at different moments, and both pointers are
    // dereferenced further down, so the wait covers both.
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) && b.hub.session(a.hub.peerKey()); }));

    RPC::Session& session = *a.hub.session(b.hub.peerKey());
    auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
    // The future has to be taken before the promise is moved into send(), which leaves this
    // pointer null.
    QFuture<QJsonObject> answer = promise->future();
    session.send(EchoJson::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"over", "tls"}}),
                 std::move(promise));
    // result() blocks on an unfinished future, and this thread also runs the event loop, so the
    // answer is pumped in first.
    ASSERT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
    EXPECT_EQ(failureOf(answer), QString());
    EXPECT_EQ(answer.result(), (QJsonObject{{"over", "tls"}}));
    // The session keeps the dialled URL, with the tls scheme and the terminator's port, not the
    // listener's.
    EXPECT_EQ(session.peerAddress(), url);
    EXPECT_EQ(relay.encrypted(), 1);
    // The listener itself saw plain TCP from the terminator.
    EXPECT_EQ(b.hub.session(a.hub.peerKey())->peerAddress().scheme(), QStringLiteral("tcp"));
}

TEST_F(TlsTransportTest, selfSignedCertificateEndsTheAttempt)
{
    TCP::Listener listener(loopback, QStringLiteral("localhost"), true, 0, false, b.nameClient, b.hub);
    TlsRelay relay(certificates->selfSigned, certificates->selfSignedKey, listener.port());
    ASSERT_TRUE(relay.listen(loopback, 0));
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    // Capturing starts before the dial so that no early error line is missed.
    LogCapture capture;
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tls://localhost:%1").arg(relay.serverPort())),
                                            b.hub.peerKey(), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return a.hub.failed() == 1; }));
    // A late success or a second failure gets its chance to show before the counters are read.
    drainEvents();
    EXPECT_EQ(a.hub.succeeded(), 0);
    EXPECT_EQ(relay.relayedBytes(), 0) << "nothing may pass an unverified certificate";

    // One bad certificate can raise several errors, so the lines are gathered first. Two equal
    // lines would shrink to a set of one and fail the last check.
    QStringList sslLines;
    for (const LogEvent& event : capture.events())
        if (event.messageTemplate == sslErrorTemplate) {
            EXPECT_EQ(event.severity, Severity::Notice);
            sslLines.append(event.message());
        }
    ASSERT_FALSE(sslLines.isEmpty()) << capture.messages().join('|').toStdString();
    EXPECT_TRUE(sslLines.join('|').contains(QStringLiteral("self-signed"), Qt::CaseInsensitive))
        << sslLines.join('|').toStdString();
    // One line per error: no error text twice.
    EXPECT_EQ(QSet<QString>(sslLines.begin(), sslLines.end()).size(), sslLines.size());
}

TEST_F(TlsTransportTest, tlsUrlWithAnAddressIsPlainTcp)
{
    TCP::Listener listener(loopback, QStringLiteral("localhost"), true, 0, false, b.nameClient, b.hub);
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tls://127.0.0.1:%1").arg(listener.port())),
                                            b.hub.peerKey(), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr; }));
    EXPECT_EQ(a.hub.session(b.hub.peerKey())->peerAddress().toString(),
              QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port()));
}

} // namespace

} // namespace TlsTransportTestLocal
