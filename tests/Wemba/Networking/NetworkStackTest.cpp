// The network stack as the settings make it: real transports on this host's
// sockets, real hubs. No stack here broadcasts on the host's LAN: the one
// with empty settings runs in a network namespace of its own, every other one
// has "Peer/BroadCaster" off.
#include "Wemba/Networking/NetworkStack.h"

#include "Support/Certificates.h"
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/EventLoop.h"
#include "Support/LogCapture.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/Constants.h"
#include "Wemba/Networking/HolePunchedServer.h"
#include "Wemba/Networking/HolePunchingServer.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NameServer.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/PeerCache.h"
#include "Wemba/Networking/PeerExchangerClient.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/PunchedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace NetworkStackTestLocal {

namespace {

using Values = QMap<QString, QVariant>;

// The key's raw bytes as base64url, the form in which the tests put a private key under
// "Networking/NamePrivateKey".
QString privateText(const PrivateKey& key)
{
    return toBase64Url(key.key().toQByteArray());
}

// The text the log shows for a port.
QString renderedPort(quint16 port)
{
    return QString::number(port);
}

// What a configured stack holds, as one line per kind: the URL schemes it
// dials, its listeners, its servers and the certificate database's listeners.
QStringList shape(NetworkStack& stack)
{
    QStringList schemes;
    // The multiplexer is only asked whether it has a connector for the scheme; nothing is dialled,
    // so the host can be a dummy. The fixed order of this list is the order in the expected
    // strings.
    for (const char* scheme : {"loopback", "udp", "tcp", "tls", "http", "https", "routed"}) {
        if (stack.hub.connectMultiplexer().canConnect(QUrl(QStringLiteral("%1://host/").arg(QLatin1String(scheme)))))
            schemes << QLatin1String(scheme);
    }
    QStringList listeners;
    // Listeners keep the hub's own order, so the expected strings depend on the order in which the
    // configuration adds them. Only the servers are sorted.
    for (const auto& listener : stack.hub.listeners()) {
        QString name = QString::fromLatin1(listener->metaObject()->className());
        if (auto* tcp = dynamic_cast<TCP::Listener*>(listener.get())) {
            // TLS and plain TCP share the class TCP::Listener, so they are told apart by the
            // scheme of an announced address. A listener with no address shows up without the
            // suffix.
            const QSet<QUrl> addresses = tcp->addresses();
            if (!addresses.isEmpty() && addresses.begin()->scheme() == QLatin1String("tls"))
                name += QStringLiteral("(tls)");
        }
        listeners << name;
    }
    QStringList servers;
    for (const auto& server : stack.servers()) {
        RPC::Server* s = server.get();
        // The first cast that matches gives the name. A server of a kind not listed here becomes
        // "other", so a new one makes the comparisons fail instead of going unnoticed.
        servers << (dynamic_cast<HolePunchedServer*>(s)    ? "HolePunchedServer"
                    : dynamic_cast<HolePunchingServer*>(s) ? "HolePunchingServer"
                    : dynamic_cast<Relay::Server*>(s)      ? "Relay::Server"
                    : dynamic_cast<PeerExchangerServer*>(s) ? "PeerExchangerServer"
                    : dynamic_cast<NameServer*>(s)         ? "NameServer"
                                                           : "other");
    }
    servers.sort();
    QStringList discovery;
    for (const CertificateListener* listener : stack.hub.certificates().listeners()) {
        discovery << (dynamic_cast<const PeerCache*>(listener)             ? "PeerCache"
                      : dynamic_cast<const Broadcaster*>(listener)         ? "Broadcaster"
                      : dynamic_cast<const PeerExchangerClient*>(listener) ? "PeerExchangerClient"
                                                                           : "other");
    }
    // Tests pick lines by position: 0 is the schemes, 1 the listeners, 2 the servers and 3 the
    // discovery. An empty kind still keeps its prefix and the space after it, as in "servers: ".
    return {"schemes: " + schemes.join(' '), "listeners: " + listeners.join(' '), "servers: " + servers.join(' '),
            "discovery: " + discovery.join(' ')};
}

// The first listener of the type, or null if the stack has none. The stack keeps ownership, so the
// pointer is good only while the stack holds that listener.
template <typename T>
T* findListener(NetworkStack& stack)
{
    for (const auto& listener : stack.hub.listeners()) {
        if (auto* found = dynamic_cast<T*>(listener.get()))
            return found;
    }
    return nullptr;
}

template <typename T>
T* findServer(NetworkStack& stack)
{
    for (const auto& server : stack.servers()) {
        if (auto* found = dynamic_cast<T*>(server.get()))
            return found;
    }
    return nullptr;
}

// True if the procedure is registered in the stack's protocols, which shows that a server's
// procedures got there and not just that the server object exists.
bool serves(NetworkStack& stack, const RPC::ProcedureId& identifier)
{
    return stack.protocols().identifiers().count(identifier) == 1;
}

// A default-constructed certificate stands for "none found", so anything different under the
// stack's own key counts as present.
bool hasOwnCertificate(NetworkStack& stack)
{
    return stack.hub.certificates().getCertificate(stack.hub.peerKey()) != PeerCertificate();
}

// In the layout of shape(), line by line. The run without a namespace replaces the line at index
// 3.
const QStringList defaultShape = {
    "schemes: udp tcp tls http https routed",
    "listeners: UDP::Listener TCP::Listener Relay::Listener",
    "servers: HolePunchedServer PeerExchangerServer",
    "discovery: PeerCache Broadcaster PeerExchangerClient",
};

// A stack with the values (and nothing else) in its settings, loaded on the
// directory; prints its shape, the written ports and whether they came back
// on a second start.
int describeDefaultStack(const Values& values, const QString& directory)
{
    // One settings object serves both starts. The first stack writes its ports into it and the
    // second must read them back from there.
    auto settings = Settings::fromMap(values);
    quint16 udpPort = 0;
    quint16 tcpPort = 0;
    {
        // The inner scope destroys the first stack and so frees its sockets; otherwise the second
        // start could not bind the same ports. The port numbers are kept outside for the
        // comparison.
        NetworkStack stack(PrivateKey::random());
        stack.loadConfig(*settings, QDir(directory));
        for (const QString& line : shape(stack))
            std::printf("%s\n", qPrintable(line));
        udpPort = findListener<UDP::Listener>(stack)->port();
        tcpPort = findListener<TCP::Listener>(stack)->port();
        std::printf("name key trusted: %d\n",
                    stack.hub.nameServerKeys().contains(
                        PublicKey::fromBase64(QString::fromLatin1(Networking::Constants::builtInNameKey))));
        std::printf("own certificate: %d\n", hasOwnCertificate(stack));
    }
    // The fallback of 0 together with the checks against 0 means that a missing key cannot pass as
    // a written port.
    std::printf("ports written: %d\n", settings->value("Udp/ListenerPort", 0).toUInt() == udpPort &&
                                           settings->value("Tcp/ListenerPort", 0).toUInt() == tcpPort &&
                                           udpPort != 0 && tcpPort != 0);
    // The second stack gets another random key but the same settings and directory, so equal ports
    // can only come from the settings.
    NetworkStack again(PrivateKey::random());
    again.loadConfig(*settings, QDir(directory));
    std::printf("ports reused: %d\n", findListener<UDP::Listener>(again)->port() == udpPort &&
                                          findListener<TCP::Listener>(again)->port() == tcpPort);
    // Output to a pipe or a file is buffered, so it is pushed out before the caller collects it.
    std::fflush(stdout);
    return 0;
}

// Runs in a process of its own, started by the test of the empty settings, with the data directory
// as its first argument. Cryptography is initialised here, before the first key is made.
TEST_CHILD(emptySettingsStack)
{
    TestSupport::ChildApplication application("emptySettingsStack");
    Cryptography::init();
    return describeDefaultStack({}, args.value(0));
}

// Writes the reason only when it returns false. The cheap checks for root and for the tool come
// first, then a real attempt.
bool canMakeNamespaces(std::string* reason)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()) {
        *reason = "needs root and unshare for a network namespace of its own";
        return false;
    }
    // Even root may be refused a namespace, for example inside a container, so "unshare -n true"
    // is tried for real. A result other than 0 also covers a tool that could not be started.
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")}) != 0) {
        *reason = "network namespaces cannot be made here";
        return false;
    }
    return true;
}

// Keeps each test's settings and stacks alive until its end. make() adds one entry to both lists,
// so the last settings always belong to the stack made last, and load() and loadError() rely on
// that.
class NetworkStackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    void TearDown() override
    {
        // The stacks go while their settings and the directory still exist. Draining afterwards
        // delivers the events they left behind, so none of them reaches into the next test.
        _stacks.clear();
        drainEvents();
    }

    // A stack loaded from the values; never the LAN broadcaster.
    NetworkStack& load(Values values, Settings** settingsOut = nullptr)
    {
        NetworkStack& stack = make(values, settingsOut);
        stack.loadConfig(*_settings.back(), QDir(_dir.path()));
        return stack;
    }

    // Builds a stack without loading it, for tests that need to do something before loadConfig.
    // The broadcaster is turned off unless the values name its key themselves. The returned
    // reference stays good when more stacks are made, since the list holds pointers and only those
    // move when it grows.
    NetworkStack& make(Values values, Settings** settingsOut = nullptr)
    {
        if (!values.contains("Peer/BroadCaster"))
            values.insert("Peer/BroadCaster", false);
        _settings.push_back(Settings::fromMap(values));
        if (settingsOut)
            *settingsOut = _settings.back().get();
        _stacks.push_back(std::make_unique<NetworkStack>(PrivateKey::random()));
        return *_stacks.back();
    }

    // Returns the message of the exception that loadConfig ends with. The half-configured stack
    // stays in the list, so a test can look at what was set up before the exception.
    QString loadError(Values values)
    {
        NetworkStack& stack = make(values);
        Settings& settings = *_settings.back();
        return TestSupport::thrownMessage([&] { stack.loadConfig(settings, QDir(_dir.path())); });
    }

    QTemporaryDir _dir;
    // Declared before the stacks, so even without TearDown the stacks would be destroyed first.
    std::vector<std::unique_ptr<Settings>> _settings;
    std::vector<std::unique_ptr<NetworkStack>> _stacks;
};

} // namespace

TEST_F(NetworkStackTest, ABuiltStackHasNoTransportAndWaitsAtOnce)
{
    NetworkStack& stack = make({});
    EXPECT_EQ(shape(stack), (QStringList{"schemes: ", "listeners: ", "servers: ", "discovery: "}));
    EXPECT_TRUE(stack.hub.nameServerKeys().isEmpty());
    EXPECT_TRUE(stack.protocols().identifiers().empty());
    // With nothing running there is nothing to wait for. The second call shows that waiting does
    // not use the stack up.
    stack.wait();
    stack.wait();
    // Compared by address: the protocols must run their handlers on the stack's own pool, not on
    // one of their own.
    EXPECT_EQ(&stack.protocols().threadPool(), &stack.threadPool());
}

TEST_F(NetworkStackTest, HostnamePlaceholdersAreTheOwnKey)
{
    NetworkStack& stack = make({});
    const QString key = stack.hub.peerKey().encodeBase64();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // The check makes sure that the expected strings below are built from a real key.
    ASSERT_EQ(key.size(), 43);
    struct Case {
        QString hostname;
        QString expected;
    };
    // Both placeholder names give the same key, also twice in one hostname. They are
    // case-sensitive, so "{PEER_KEY}" stays as it is, and text without a placeholder, even empty
    // text, comes back unchanged.
    for (const Case& c : {Case{"node-{peer_key}", "node-" + key}, Case{"{peer_key}.{public_key}.example", key + "." + key + ".example"},
                          Case{"{PEER_KEY}.example", "{PEER_KEY}.example"}, Case{"plain.example", "plain.example"},
                          Case{"", ""}}) {
        EXPECT_EQ(stack.replaceHostnamePlaceholders(c.hostname), c.expected) << qPrintable(c.hostname);
    }
}

TEST_F(NetworkStackTest, EmptySettingsRunEveryDefaultTransportAndKeepThePorts)
{
    std::string reason;
    if (!canMakeNamespaces(&reason)) {
        // Without a namespace the broadcaster stays off; the rest is the same.
        QTemporaryDir directory;
        ::testing::internal::CaptureStdout();
        describeDefaultStack({{"Peer/BroadCaster", false}}, directory.path());
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        QStringList expected = defaultShape;
        // Index 3 is the discovery line, here without the Broadcaster.
        expected[3] = "discovery: PeerCache PeerExchangerClient";
        // Only the start is compared, because the lines about the name key, the certificate and
        // the ports follow the shape. The port lines get their own check below.
        EXPECT_TRUE(out.startsWith(expected.join('\n'))) << qPrintable(out);
        EXPECT_TRUE(out.contains("ports written: 1\nports reused: 1")) << qPrintable(out);
        // Reports the test as skipped to show that the broadcaster was left out. Failed
        // expectations above still make it fail.
        GTEST_SKIP() << "the broadcaster of empty settings was not run: " << reason;
    }
    TestSupport::ChildProcess child(QStringLiteral("emptySettingsStack"), {_dir.path()});
    // The child's command line is put behind "unshare -n --", so it starts in a new network
    // namespace and its broadcasts cannot reach the host's LAN.
    child.setWrapper({QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("--")});
    child.start();
    const TestSupport::ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The whole output is compared, so a line too many fails as well as a missing one.
    const QStringList expected = defaultShape + QStringList{"name key trusted: 1", "own certificate: 1",
                                                            "ports written: 1",
                                                            "ports reused: 1"};
    EXPECT_EQ(QString::fromUtf8(result.out).trimmed().split('\n'), expected) << result.err.toStdString();
    // The peer cache lives in the data directory.
    EXPECT_TRUE(QDir(_dir.filePath("peers")).exists());
}

TEST_F(NetworkStackTest, DefaultExchangerStoresThirtyUpdatesOfOneKeyPerMinute)
{
    NetworkStack& stack = load({{"Networking/Default", false}, {"Peer/Exchanger", true}});
    auto* server = findServer<PeerExchangerServer>(stack);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(serves(stack, PeerExchanger::UpdatePeerCertificate::identifier()));
    const PrivateKey other = PrivateKey::random();
    // Starting 100 seconds back keeps all the timestamps in the past: the last one is start + 30,
    // still 70 seconds ago.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-100);
    // Each certificate is one second fresher than the one before, so the stored freshness tells
    // which was the last accepted. Updates 0 to 29 are the thirty allowed and the one with i = 30
    // is over the limit, which leaves start + 29 in the database.
    for (int i = 0; i < 31; ++i)
        server->updatePeerCertificate(stack.hub.peerKey(), TestCertificates::make(other, start.addSecs(i)));
    EXPECT_EQ(stack.hub.certificates().getCertificate(PeerKey(other.publicKey())).freshness(), start.addSecs(29));
}

TEST_F(NetworkStackTest, WithoutTheDefaultOnlyTheNameKeyAndTheOwnCertificate)
{
    // Opened before the load, since the lines looked for below are written during the
    // configuration.
    TestSupport::LogCapture capture;
    Settings* settings = nullptr;
    NetworkStack& stack = load({{"Networking/Default", false}}, &settings);
    EXPECT_EQ(shape(stack), (QStringList{"schemes: ", "listeners: ", "servers: ", "discovery: "}));
    EXPECT_TRUE(stack.hub.nameServerKeys().contains(
        PublicKey::fromBase64(QString::fromLatin1(Networking::Constants::builtInNameKey))));
    EXPECT_TRUE(hasOwnCertificate(stack));
    // A transport that is off must not leave a port in the settings, where a later start would
    // find it.
    EXPECT_FALSE(settings->contains("Udp/ListenerPort"));
    EXPECT_FALSE(settings->contains("Tcp/ListenerPort"));
    for (const char* line : {"UDP Sockets disabled", "TCP Sockets disabled", "TCP TLS Sockets disabled",
                             "HTTP Sockets disabled", "Routed Sockets disabled", "Peer cache disabled",
                             "UDP Broadcaster disabled", "Peer exchanger disabled"})
        EXPECT_TRUE(capture.contains(Severity::Verbose, QString::fromLatin1(line))) << line;
    EXPECT_EQ(capture.count(Severity::Error), 0);
}

TEST_F(NetworkStackTest, SwitchesMakeTheirParts)
{
    struct Case {
        const char* name;
        Values values;
        QStringList expected;
    };
    // Every case runs with "Networking/Default" off, so a part appears only through the switches
    // listed. A few rules show only here: role and punching names are case-sensitive, an unknown
    // role falls back to a node, an unknown punching value makes no server, UDP without a punching
    // value makes a punching client, and an HTTP listener goes without the http and https
    // connectors even if they are switched on.
    const Case cases[] = {
        {"routed node",
         {{"Routed/Sockets", true}},
         {"schemes: routed", "listeners: Relay::Listener", "servers: ", "discovery: "}},
        {"routed unreachable",
         {{"Routed/Sockets", true}, {"Routed/Role", "Unreachable"}},
         {"schemes: routed", "listeners: ", "servers: ", "discovery: "}},
        {"router",
         {{"Routed/Sockets", true}, {"Routed/Role", "Router"}},
         {"schemes: ", "listeners: ", "servers: Relay::Server", "discovery: "}},
        {"router in lower case",
         {{"Routed/Sockets", true}, {"Routed/Role", "router"}},
         {"schemes: routed", "listeners: Relay::Listener", "servers: ", "discovery: "}},
        {"punching client",
         {{"Udp/Sockets", true}},
         {"schemes: udp", "listeners: UDP::Listener", "servers: HolePunchedServer", "discovery: "}},
        {"punching server",
         {{"Udp/Sockets", true}, {"Udp/Punching", "Server"}},
         {"schemes: udp", "listeners: UDP::Listener", "servers: HolePunchingServer", "discovery: "}},
        {"punching in lower case",
         {{"Udp/Sockets", true}, {"Udp/Punching", "client"}},
         {"schemes: udp", "listeners: UDP::Listener", "servers: ", "discovery: "}},
        {"tcp without listener",
         {{"Tcp/Sockets", true}, {"Tcp/Listener", false}},
         {"schemes: tcp", "listeners: ", "servers: ", "discovery: "}},
        {"tls listener",
         {{"TcpTLS/Sockets", true}, {"TcpTLS/Listener", true}, {"TcpTLS/ListenerHostname", "{peer_key}.example"}},
         {"schemes: tls", "listeners: TCP::Listener(tls)", "servers: ", "discovery: "}},
        {"http connectors default to the default",
         {{"Http/Sockets", true}},
         {"schemes: ", "listeners: ", "servers: ", "discovery: "}},
        {"http connectors",
         {{"Http/Sockets", true}, {"Http/Connector", true}},
         {"schemes: http https", "listeners: ", "servers: ", "discovery: "}},
        {"http connectors off",
         {{"Http/Sockets", true}, {"Http/Connector", false}},
         {"schemes: ", "listeners: ", "servers: ", "discovery: "}},
        {"http listener",
         {{"Http/Sockets", true}, {"Http/Listener", true}, {"Http/Connector", true}, {"Http/ListenerHostname", "127.0.0.1"}},
         {"schemes: ", "listeners: Web::Listener", "servers: ", "discovery: "}},
        {"loopback",
         {{"Loopback/Sockets", true}, {"Loopback/MinLatency", 1}, {"Loopback/MaxLatency", 3}},
         {"schemes: loopback", "listeners: Loopback::Listener", "servers: ", "discovery: "}},
        {"loopback without listener",
         {{"Loopback/Sockets", true}, {"Loopback/Listener", false}},
         {"schemes: loopback", "listeners: ", "servers: ", "discovery: "}},
        {"cache and exchanger",
         {{"Peer/Cache", true}, {"Peer/Exchanger", true}},
         {"schemes: ", "listeners: ", "servers: PeerExchangerServer", "discovery: PeerCache PeerExchangerClient"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture capture;
        Values values = c.values;
        // Added here and not in each case, so that no case can forget it and bring in the default
        // transports.
        values.insert("Networking/Default", false);
        NetworkStack& stack = load(values);
        EXPECT_EQ(shape(stack), c.expected);
        // An equality, so it checks both ways: the unknown role must log an error and no other
        // case may. The lower-case punching value is among those that must stay free of errors.
        EXPECT_EQ(capture.count(Severity::Error) > 0, QString::fromLatin1(c.name) == "router in lower case");
        EXPECT_TRUE(hasOwnCertificate(stack));
    }
}

TEST_F(NetworkStackTest, RolesAndPunchingLogAndServeTheirProcedures)
{
    {
        // Each block has a capture of its own, so a line logged by one role cannot satisfy or
        // spoil the checks of another.
        TestSupport::LogCapture capture;
        NetworkStack& router = load({{"Networking/Default", false}, {"Routed/Sockets", true}, {"Routed/Role", "Router"}});
        EXPECT_TRUE(serves(router, Relay::Router::OpenConnection::identifier()));
        EXPECT_TRUE(serves(router, Relay::Router::StartPolling::identifier()));
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Peer configured as router for others."));
    }
    {
        TestSupport::LogCapture capture;
        load({{"Networking/Default", false}, {"Routed/Sockets", true}, {"Routed/Role", "router"}});
        EXPECT_TRUE(capture.messages().contains(
            "Unknown settings value \"router\" in \"Routed/Role\".Defaulting to \"Node\"."))
            << capture.messages().join('\n').toStdString();
        // The fallback gives a node's listener, as the table of switches shows, but this line must
        // not be logged along with it.
        EXPECT_FALSE(capture.contains(Severity::Verbose, "Peer will be reachable through routers."));
    }
    {
        TestSupport::LogCapture capture;
        NetworkStack& punching = load({{"Networking/Default", false}, {"Udp/Sockets", true}, {"Udp/Punching", "Server"}});
        // Logged as a warning, not as a verbose line, so the level is part of what is checked.
        EXPECT_TRUE(capture.contains(Severity::Warning, "Acting as a punching server"));
        EXPECT_TRUE(serves(punching, PunchingService::Punch::identifier()));
        // Without "Udp/Punching" the stack takes the client side, which serves ConnectTo instead
        // of Punch.
        NetworkStack& punched = load({{"Networking/Default", false}, {"Udp/Sockets", true}});
        EXPECT_TRUE(serves(punched, PunchedService::ConnectTo::identifier()));
    }
}

TEST_F(NetworkStackTest, BusyPortsAreReplacedOrFatal)
{
    QUdpSocket busyUdp;
    // Port 0 lets the system choose a free port. DontShareAddress keeps other sockets from binding
    // the same one, so the stack's own attempt has to fail. Both sockets stay open until the end
    // of the test.
    ASSERT_TRUE(busyUdp.bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress));
    QTcpServer busyTcp;
    ASSERT_TRUE(busyTcp.listen(QHostAddress::Any, 0));
    const quint16 udpPort = busyUdp.localPort();
    const quint16 tcpPort = busyTcp.serverPort();

    struct Case {
        const char* transport;
        bool force;
    };
    // The same busy port has two outcomes: without force another port is taken and written to the
    // settings, with force the load ends with an exception.
    for (const Case& c : {Case{"Udp", false}, Case{"Udp", true}, Case{"Tcp", false}, Case{"Tcp", true}}) {
        const QString transport = QString::fromLatin1(c.transport);
        SCOPED_TRACE(qPrintable(transport + (c.force ? " forced" : "")));
        const quint16 busy = transport == "Udp" ? udpPort : tcpPort;
        const Values values = {{"Networking/Default", false}, {transport + "/Sockets", true},
                               {transport + "/ListenerPort", busy}, {transport + "/ForcePort", c.force}};
        // The log names the transport in capitals, so "Udp" becomes "UDP" here while the settings
        // keys keep their own spelling.
        const QString error = QStringLiteral("%1 Listener could not bind to port %2")
                                  .arg(transport.toUpper(), renderedPort(busy));
        TestSupport::LogCapture capture;
        if (c.force) {
            EXPECT_EQ(loadError(values), "Could not bind to port " + QString::number(busy));
            EXPECT_TRUE(capture.messages().contains(error)) << capture.messages().join('\n').toStdString();
            // The forced port stays in the settings, so the next start tries the same one again.
            EXPECT_EQ(_settings.back()->value(transport + "/ListenerPort", 0).toUInt(), busy);
            // In the Udp case this shows that the failed bind ended the load before the connector
            // was added. In the Tcp case udp was never switched on.
            EXPECT_FALSE(_stacks.back()->hub.connectMultiplexer().canConnect(QUrl("udp://host/")));
            // A load that succeeds leaves an own certificate, as the other tests check; one that
            // ends at the listener does not get that far.
            EXPECT_FALSE(hasOwnCertificate(*_stacks.back()));
        } else {
            Settings* settings = nullptr;
            NetworkStack& stack = load(values, &settings);
            const quint16 obtained = transport == "Udp" ? findListener<UDP::Listener>(stack)->port()
                                                        : findListener<TCP::Listener>(stack)->port();
            EXPECT_NE(obtained, busy);
            EXPECT_NE(obtained, 0);
            // The replacement is written over the busy port, so the settings name the port that is
            // really in use. This is a normal outcome and logs no error.
            EXPECT_EQ(settings->value(transport + "/ListenerPort", 0).toUInt(), obtained);
            EXPECT_EQ(capture.count(Severity::Error), 0);
        }
    }
}

TEST_F(NetworkStackTest, AForcedPortWithoutItsKeyIsWrittenBack)
{
    Settings* settings = nullptr;
    // With no port in the settings there is none to insist on, so force does not make the load
    // fail. The port obtained is written back and is the one a later start would be held to.
    NetworkStack& stack =
        load({{"Networking/Default", false}, {"Tcp/Sockets", true}, {"Tcp/ForcePort", true}}, &settings);
    EXPECT_EQ(settings->value("Tcp/ListenerPort", 0).toUInt(), findListener<TCP::Listener>(stack)->port());
}

TEST_F(NetworkStackTest, TlsListenerWithoutHostnameIsSkippedUnlessForced)
{
    {
        TestSupport::LogCapture capture;
        NetworkStack& stack = load({{"Networking/Default", false}, {"TcpTLS/Sockets", true}, {"TcpTLS/Listener", true},
                                    {"Tcp/Sockets", true}});
        // The missing hostname is logged like a failed bind, with port 0 because no port was
        // configured.
        EXPECT_TRUE(capture.messages().contains("TCP TLS Listener could not bind to port " + renderedPort(0)))
            << capture.messages().join('\n').toStdString();
        // Only the listener is skipped. The stack can still dial tls, the plain TCP listener next
        // to it runs and the own certificate is made.
        EXPECT_EQ(shape(stack)[0], "schemes: tcp tls");
        EXPECT_EQ(shape(stack)[1], "listeners: TCP::Listener");
        EXPECT_TRUE(hasOwnCertificate(stack));
    }
    // With force the same lack of a hostname ends the load, and the exception names the real cause
    // instead of a port.
    EXPECT_EQ(loadError({{"Networking/Default", false},
                         {"TcpTLS/Sockets", true},
                         {"TcpTLS/Listener", true},
                         {"TcpTLS/ForcePort", true}}),
              "TCP TLS Listener Hostname not configured");
}

TEST_F(NetworkStackTest, BusyTunnelPortIsAlwaysFatal)
{
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::Any, 0));
    TestSupport::LogCapture capture;
    // No "ForcePort" is set here, unlike in the UDP and TCP cases: this listener does not move to
    // another port but ends the load.
    EXPECT_EQ(loadError({{"Networking/Default", false},
                         {"Http/Sockets", true},
                         {"Http/Listener", true},
                         {"Http/ListenerHostname", "127.0.0.1"},
                         {"Http/ListenerPrivatePort", busy.serverPort()}}),
              "Couldn't listen to port " + QString::number(busy.serverPort()));
    EXPECT_TRUE(capture.messages().contains("HTTP Listener could not bind to port " + renderedPort(busy.serverPort())))
        << capture.messages().join('\n').toStdString();
}

TEST_F(NetworkStackTest, BadKeysAndIntervalsEndTheConfiguration)
{
    // Only the fact that an exception with a message ended the load is checked for the two keys,
    // not the wording.
    EXPECT_FALSE(loadError({{"Networking/Default", false}, {"Networking/NameKey", "not a key"}}).isEmpty());
    EXPECT_FALSE(loadError({{"Networking/Default", false}, {"Networking/NamePrivateKey", "AAAA"}}).isEmpty());
    // The reconnect pair is reversed, 5 as minimum against 4 as maximum. No latency is set, so the
    // expected message comes from the reconnect pair.
    EXPECT_EQ(loadError({{"Networking/Default", false},
                         {"Loopback/Sockets", true},
                         {"Loopback/MinReconnect", 5},
                         {"Loopback/MaxReconnect", 4}}),
              "Max latency is less than Min latency");
}

TEST_F(NetworkStackTest, NameServerRunsWithItsKeyMatchingOrNot)
{
    const PrivateKey nameKey = PrivateKey::random();
    struct Case {
        const char* name;
        bool configurePublicKey;
    };
    for (const Case& c : {Case{"matching", true}, Case{"built-in public key", false}}) {
        SCOPED_TRACE(c.name);
        // The private key alone makes the stack a name server. The public key decides whom it
        // trusts, and without one the built-in key stays in place.
        Values values = {{"Networking/Default", false}, {"Networking/NamePrivateKey", privateText(nameKey)}};
        if (c.configurePublicKey)
            values.insert("Networking/NameKey", nameKey.publicKey().encodeBase64());
        TestSupport::LogCapture capture;
        NetworkStack& stack = load(values);
        EXPECT_NE(findServer<NameServer>(stack), nullptr);
        EXPECT_TRUE(serves(stack, NameService::GetAddress::identifier()));
        EXPECT_TRUE(capture.contains(Severity::Notice, "Name server enabled"));
        // A mismatch is logged as an error but does not stop the server, which the checks above
        // expect in both cases.
        EXPECT_EQ(capture.contains(Severity::Error, "Name private key doesn't match name public key"),
                  !c.configurePublicKey);
        // With the built-in key in place the server's own key is not among the trusted ones, so
        // this stack would not trust its own name service.
        EXPECT_EQ(stack.hub.nameServerKeys().contains(nameKey.publicKey()), c.configurePublicKey);
        // The own certificate names the name service.
        EXPECT_TRUE(stack.hub.peerImplements(stack.hub.peerKey(), QStringLiteral("NameService"),
                                             NameService::identifiers()));
    }
}

namespace {

// What the held handlers did; outlives the server.
struct HeldCalls {
    // Counts the handlers that have started and never goes down, so it equals finished exactly
    // when no handler is still inside.
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    // Gets one permit for each handler that has started, so a test can block until one is inside.
    QSemaphore entered;
    // Every handler takes one permit from here before it returns, so letting all of them go needs
    // as many permits as there are calls.
    QSemaphore release;
};

// Serves the tests' echo procedure on the pool, holding each call until told.
class HeldEchoServer : public RPC::Server {
public:
    HeldEchoServer(std::shared_ptr<HeldCalls> calls, QObject* parent) : RPC::Server(parent), _calls(std::move(calls))
    {
    }

    void expose(RPC::Protocol::Map& map) override
    {
        // The handler captures the shared counters and not the server, so it can go on counting
        // while the server is being destroyed.
        map.addAsync<TestProcedures::EchoJson>([calls = _calls](const PeerKey&, const QJsonObject& request) {
            // Raised before the permit is given, so whoever gets past entered already sees this
            // handler counted.
            ++calls->running;
            calls->entered.release();
            calls->release.acquire();
            ++calls->finished;
            return request;
        });
    }

private:
    std::shared_ptr<HeldCalls> _calls;
};

} // namespace

// Two complete stacks in one process that talk over TCP on 127.0.0.1. The client gets the server's
// certificate as a file in its peer cache, so it knows the address without any discovery.
class TwoStacks : public NetworkStackTest {
protected:
    // N serves names under K; C trusts K and has N's certificate in its cache.
    void SetUp() override
    {
        NetworkStackTest::SetUp();
        ASSERT_TRUE(_clientDir.isValid());
        // The listener's hostname goes into the own certificate. Without a fixed one the address
        // check below would depend on the host.
        const Values tcpOnly = {{"Networking/Default", false}, {"Tcp/Sockets", true},
                                {"Tcp/ListenerHostname", "127.0.0.1"}};
        Values serverValues = tcpOnly;
        serverValues.insert("Networking/NamePrivateKey", privateText(_nameKey));
        serverValues.insert("Networking/NameKey", _nameKey.publicKey().encodeBase64());
        _server = &make(serverValues);
        // The echo server has to be added between construction and loadConfig, which is why make()
        // is used here and not load().
        _server->addServer<HeldEchoServer>(_held);
        _server->loadConfig(*_settings.back(), QDir(_dir.path()));
        // Taken after loadConfig, since the certificate and its address with the real port exist
        // only then.
        const PeerCertificate certificate = _server->hub.certificates().getCertificate(_server->hub.peerKey());
        _serverPort = findListener<TCP::Listener>(*_server)->port();
        ASSERT_EQ(certificate.addresses(), (QSet<QUrl>{QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(_serverPort))}));
        // Opening a file does not create its directory, and the client's stack has not run yet to
        // make one.
        ASSERT_TRUE(QDir().mkpath(_clientDir.filePath("peers")));
        QFile file(_clientDir.filePath("peers/" + PeerCache::fileName(_server->hub.peerKey())));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ModelToBix::convert(certificate, true));
        // Closing writes out what is still buffered, so the file is complete before the client is
        // loaded on this directory.
        file.close();

        Values clientValues = tcpOnly;
        clientValues.insert("Peer/Cache", true);
        // Only the public key: the client trusts the name server without becoming one.
        clientValues.insert("Networking/NameKey", _nameKey.publicKey().encodeBase64());
        _client = &make(clientValues);
        _client->loadConfig(*_settings.back(), QDir(_clientDir.path()));
    }

    // Separate from the server's directory, so the two peer caches do not mix. TearDown has
    // already destroyed the stacks when this goes.
    QTemporaryDir _clientDir;
    PrivateKey _nameKey = PrivateKey::random();
    // Both pointers only refer to stacks owned by the fixture's list. Once a test erases a stack
    // from it, the pointer must not be used any more.
    NetworkStack* _server = nullptr;
    NetworkStack* _client = nullptr;
    std::shared_ptr<HeldCalls> _held = std::make_shared<HeldCalls>();
    quint16 _serverPort = 0;
};

TEST_F(TwoStacks, TheClientLeasesTheNameServerAndLearnsItsAddressOverTcp)
{
    const PeerKey serverKey = _server->hub.peerKey();
    // The precondition for the rest: the certificate came out of the cache. Without it the client
    // would have no address to dial.
    ASSERT_NE(_client->hub.certificates().getCertificate(serverKey), PeerCertificate());
    // Kept in a variable for the whole test, because the client wants the connection only as long
    // as a lease exists.
    const Packet::Lease lease = _client->hub.lease(serverKey);
    // Both stacks need this thread's event loop, so the test pumps it instead of blocking.
    ASSERT_TRUE(pumpUntil([&] { return !_client->hub.nameClient().currentAddress().isEmpty(); }));
    EXPECT_TRUE(_client->hub.connectedPeers(false).contains(serverKey));
    EXPECT_EQ(_client->hub.connectedAddress(serverKey), QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(_serverPort)));
    const QString address = _client->hub.nameClient().currentAddress().toString();
    // Scheme and host are fixed and the port may be any number, while the connected address above
    // must carry the server's listening port.
    EXPECT_TRUE(QRegularExpression(R"(^tcp://127\.0\.0\.1:\d+$)").match(address).hasMatch()) << qPrintable(address);
}

TEST_F(TwoStacks, DestroyingAStackWithRequestsInFlightWaitsForItsHandlers)
{
    const PeerKey serverKey = _server->hub.peerKey();
    const Packet::Lease lease = _client->hub.lease(serverKey);
    ASSERT_TRUE(pumpUntil([&] { return _client->hub.connectedPeers(false).contains(serverKey); }));

    constexpr int calls = 6;
    QList<QFuture<QJsonObject>> futures;
    for (int i = 0; i < calls; ++i)
        futures << _client->hub.send<TestProcedures::EchoJson>(serverKey, QJsonObject{{"i", i}});
    // How many handlers run at once depends on the pool, so the test waits for the first one and
    // leaves the others running or queued.
    ASSERT_TRUE(pumpUntil([&] { return _held->running.load() >= 1; }));
    // Blocks at most for a moment, as the handler gives this permit right after raising the count.
    // From here on one handler is surely inside.
    _held->entered.acquire();

    // The running handler is let go from another thread while the server's
    // stack waits for it in its destructor; queued ones are dropped.
    std::shared_ptr<HeldCalls> held = _held;
    // The pause gives the main thread time to reach the destructor. Six permits are enough even if
    // all six handlers have started. The thread holds its own share of the counters, so it does
    // not depend on the fixture or the server.
    std::thread releaser([held] {
        QThread::msleep(50);
        held->release.release(calls);
    });
    for (auto it = _stacks.begin(); it != _stacks.end(); ++it) {
        if (it->get() == _server) {
            // Erasing destroys the stack right here and blocks until its handlers are done. The
            // loop must end after it, since the erased iterator is no longer valid.
            _stacks.erase(it);
            break;
        }
    }
    // Every handler that started had finished when the destructor returned.
    const int finishedAfterDestruction = held->finished.load();
    // The count was read before this, so handlers finishing later could not improve it. The join
    // comes before the ASSERT below, which may return early, and destroying a thread that was not
    // joined ends the whole process.
    releaser.join();
    EXPECT_GE(finishedAfterDestruction, 1);
    // Six calls may have been sent, but only the started ones count here: queued calls that were
    // dropped raise neither number.
    EXPECT_EQ(finishedAfterDestruction, held->running.load());

    // The client sees its calls fail or answered, never hangs on them.
    ASSERT_TRUE(pumpUntil([&] {
        // Finished is enough, whether with an answer or with a failure, because which calls got
        // through depends on timing.
        for (const auto& future : futures) {
            if (!future.isFinished())
                return false;
        }
        return true;
    }));
    // The client goes with whatever it still had pending.
    _stacks.clear();
    drainEvents();
}

} // namespace NetworkStackTestLocal
