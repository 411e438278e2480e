// The real daemon's network, identity, event-log, counter and metrics routes,
// driven with curl from inside its network namespace; and a certificate
// handed from one daemon to another through the command API, after which the
// second connects to the first; the metrics server's start-up refusals.
#include "DaemonShell.h"

#include "Support/Files.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/Certificates.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace DaemonNetworkApiTestLocal {

namespace {

using ApiTest::shellOut;
using DaemonSupport::Node;

const QString networkApiPassword = QStringLiteral("net pw");
const QString networkApiMetricsPassword = QStringLiteral("metrics pw");

// Tests create a, and b where they need it, through make(), start them themselves and talk to them
// with shell commands built by curl() and problem(). TearDown stops what is still running, so a
// test can leave early through an ASSERT without its own clean-up.
class DaemonNetworkApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the tests make keys and certificates in this process, not just in the
        // daemon.
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }
    void TearDown() override
    {
        // Either pointer is null when a test did not make that node, and a node that was made but
        // never started has no pid to stop.
        for (Node* node : {a.get(), b.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    // A node whose command server listens on the port; with metrics on the
    // other port unless it is 0.
    std::unique_ptr<Node> make(const QString& name, quint16 port, bool latency, quint16 metricsPort = 0)
    {
        // Only writes the settings and does not start the daemon, so a caller can still set its
        // namespace and environment. The name becomes the node's directory, so two nodes of one
        // test need different names.
        auto node = std::make_unique<Node>(_dir.filePath(name));
        QMap<QString, QVariant> values{{"CommandServer/Enabled", true},
                                       {"CommandServer/password", networkApiPassword},
                                       {"CommandServer/Port", port},
                                       {"Peer/BroadCaster", false},
                                       {"Peer/Latency", latency}};
        // With port 0 the PrometheusServer keys are left out altogether rather than set to false.
        if (metricsPort) {
            values.insert("PrometheusServer/Enabled", true);
            values.insert("PrometheusServer/password", networkApiMetricsPassword);
            values.insert("PrometheusServer/Port", metricsPort);
        }
        node->configure(values);
        return node;
    }

    // "curl -s -u admin:<password> <arguments> http://127.0.0.1:<port><path>".
    static QString curl(quint16 port, const QString& path, const QString& arguments = {})
    {
        // The URL is in single quotes because paths here contain ?, & and *, which the shell would
        // otherwise interpret. The path is filled in last, so a percent sign in it is not taken
        // for a marker; arguments must have their own markers filled before they are passed in.
        return QStringLiteral("curl -s -u 'admin:%1' %2 'http://127.0.0.1:%3%4'")
            .arg(networkApiPassword, arguments)
            .arg(port)
            .arg(path);
    }
    // The [status, title] of a problem document.
    static QString problem(quint16 port, const QString& path, const QString& arguments = {})
    {
        // A JSON object without these fields gives [null,null], so a successful reply cannot pass
        // for a refusal.
        return curl(port, path, arguments) + QStringLiteral(" | jq -c '[.status, .title]'");
    }

    // Returns the path for curl's "@path" form. The QFile is closed by its destructor on return,
    // so the bytes are on disk before a command reads them.
    QString file(const QString& name, const QByteArray& bytes) const
    {
        const QString path = _dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    QTemporaryDir _dir;
    // Declared after _dir and so destroyed before it: the nodes are gone when their directories
    // are removed.
    std::unique_ptr<Node> a, b;
};

TEST_F(DaemonNetworkApiTest, PeerCertificateSpeedAndLatencyRoutes)
{
    const quint16 port = ApiTest::unusedPort();
    // Latency is switched on because the latency routes are queried further down.
    a = make("a", port, true);
    ASSERT_TRUE(a->startUp()) << a->log().toStdString();
    const pid_t pid = a->daemon.pid();
    const QString own = a->key();
    // Later lines cut this key and lengthen it, which makes sense only if it has its full length
    // here.
    ASSERT_EQ(own.size(), 43);

    EXPECT_EQ(shellOut(pid, curl(port, "/network/peer_key") + " | jq -r .peer_key"), own.toUtf8());
    // Every listed key is 43 characters; nobody but the device itself (the
    // hub counts its own key as connected) is connected in here.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers") + " | jq -c '[length > 1, (map(length) | unique)]'"),
              "[true,[43]]");
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers?state=connected") + " | jq -c ."),
              QStringLiteral(R"(["%1"])").arg(own).toUtf8());
    // The two states split the full list: with five known keys, one is connected, the device's
    // own, and four are disconnected.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers?state=disconnected") + " | jq -c 'length'"),
              QByteArray::number(shellOut(pid, curl(port, "/network/peers") + " | jq -c 'length'").toInt() - 1));
    // An unknown state, here one with a capital C, is not refused but ignored: the whole list
    // comes back.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers?state=Connected") + " | jq -c length"),
              shellOut(pid, curl(port, "/network/peers") + " | jq -c length"));

    // A well-formed key that no daemon has met: its state is Disconnected, while asking for its
    // certificate entry gives 404.
    const QString unseen = PeerKey(PrivateKey::random().publicKey()).encodeBase64();
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers/" + unseen + "/state") + " | jq -c ."),
              R"({"state":"Disconnected"})");
    // One character too few and one too many, 42 and 44, so the length is tested on both sides of
    // 43. The message must repeat the key as sent.
    for (const QString& bad : {own.left(42), own + "A"}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(shellOut(pid, problem(port, "/network/peers/" + bad + "/state")),
                  QStringLiteral(R"([400,"Invalid Peer Key %1"])").arg(bad).toUtf8());
        EXPECT_EQ(shellOut(pid, problem(port, "/network/speed/" + bad)),
                  QStringLiteral(R"([400,"Invalid Peer Key %1"])").arg(bad).toUtf8());
    }
    EXPECT_EQ(shellOut(pid, problem(port, "/network/peers/" + unseen)), R"([404,"PeerCertificate not found"])");
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers/" + own) +
                                " | jq -c '[(.addresses | length > 0), (.protocols | type)]'"),
              R"([true,"array"])");

    // The own certificate: Bix bytes by default, led by the type identifier,
    // and the same bytes as base64url text.
    const QString bix = _dir.filePath("own.bix");
    // The body is binary and goes to a file, which leaves only the content type on standard
    // output.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers/" + own + "/certificate", "-o '" + bix + "' -w '%{content_type}'")),
              "application/octet-stream");
    QFile bixFile(bix);
    ASSERT_TRUE(bixFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = bixFile.readAll();
    // Makes sure that the comparison of the first 16 bytes below has that many to compare.
    ASSERT_GT(bytes.size(), 16);
    const QByteArray text = shellOut(pid, curl(port, "/network/peers/" + own + "/certificate", "-H 'Accept: text/plain'"));
    EXPECT_EQ(fromBase64Url(QString::fromUtf8(text)), bytes);
    // The certificate made here has another key and time, so equal leading bytes can only come
    // from what both have in common, their type.
    EXPECT_EQ(bytes.left(16),
              ModelToBix::convert(TestCertificates::make(PrivateKey::random(), QDateTime::currentDateTimeUtc()), true)
                  .left(16));
    EXPECT_EQ(shellOut(pid, problem(port, "/network/peers/" + own + "/certificate", "-H 'Accept: application/json'")),
              R"([406,"Request for unsupported Accept type :application/json"])");
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers/" + own + "/certificate",
                                 "-H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' "
                                 "-o /dev/null -w '%{http_code}'")),
              "406");

    // A certificate made here, handed over as text.
    const PrivateKey peer = PrivateKey::random();
    // Taken once so that the certificates below differ by exact offsets: 0, 5 and 361 seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString peerKey = PeerKey(peer.publicKey()).encodeBase64();
    const QString target = "/network/peers/" + peerKey + "/certificate";
    // The address is one to recognise later: it shows that the peer's entry is read from this
    // certificate.
    const QString certificate = file(
        "peer.txt", toBase64Url(ModelToBix::convert(TestCertificates::make(peer, now, {}, {"tcp://10.9.9.9:4000"}), true))
                        .toUtf8());
    // --data-binary sends the file unchanged. The trailing space lets callers append further
    // options.
    const QString put = QStringLiteral("-X PUT -H 'Content-Type: text/plain' --data-binary '@%1' ");
    EXPECT_EQ(shellOut(pid, curl(port, target, put.arg(certificate) + "-o /dev/null -w '%{http_code}'")), "200");
    // What is read back must equal the uploaded text byte for byte, so storing it may not
    // re-encode it differently.
    EXPECT_EQ(shellOut(pid, curl(port, target, "-H 'Accept: text/plain'")), TestSupport::readFile(certificate));
    // Putting the same certificate again is an error, not a silent success.
    EXPECT_EQ(shellOut(pid, problem(port, target, put.arg(certificate))), R"([500,"certificate is already present"])");
    EXPECT_EQ(shellOut(pid, problem(port, target,
                                    "-X PUT -H 'Content-Type: application/json' --data-binary '@" + certificate + "'")),
              R"([400,"Unsupported content type : application/json"])");
    // The owner is changed after the certificate was made, so its verification fails. Its time is
    // 5 seconds later than the stored one's, and the 400 shows that it is refused for its content,
    // not as a duplicate.
    PeerCertificate forged = TestCertificates::make(peer, now.addSecs(5));
    forged.owner("someone else");
    const QString forgedFile = file("forged.txt", toBase64Url(ModelToBix::convert(forged, true)).toUtf8());
    EXPECT_EQ(shellOut(pid, problem(port, target, put.arg(forgedFile))), R"([400,"Peer certificate verification failed"])");
    // Unaltered and 301 + 60 = 361 seconds ahead of the stored one: it gets the duplicate's
    // answer, 500, not the forged one's 400.
    const QString ahead = file(
        "ahead.txt", toBase64Url(ModelToBix::convert(TestCertificates::make(peer, now.addSecs(301 + 60)), true)).toUtf8());
    EXPECT_EQ(shellOut(pid, problem(port, target, put.arg(ahead))), R"([500,"certificate is already present"])");
    // Neither replaced the stored one.
    EXPECT_EQ(shellOut(pid, curl(port, target, "-H 'Accept: text/plain'")), TestSupport::readFile(certificate));
    EXPECT_EQ(shellOut(pid, curl(port, "/network/peers/" + peerKey) + " | jq -c .addresses"),
              R"(["tcp://10.9.9.9:4000"])");

    EXPECT_EQ(shellOut(pid, curl(port, "/network/speed") + " | jq -c ."), R"({"download":0,"upload":0})");
    EXPECT_EQ(shellOut(pid, curl(port, "/network/speed/" + unseen) + " | jq -c ."), R"({"download":0,"upload":0})");
    // The star asks for all aggregators at once; jq lists the keys in sorted order.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/latency?aggregator=*") + " | jq -c 'keys'"),
              R"(["average","count","max","median","min","sum"])");
    EXPECT_EQ(shellOut(pid, problem(port, "/network/latency?aggregator=p95")),
              R"([400,"Invalid latency aggregator: p95"])");
    EXPECT_EQ(shellOut(pid, problem(port, "/network/latency?groupBy=host")), R"([400,"Invalid latency column: host"])");
    // Only the type is checked, since the entries depend on what the daemon happens to be doing.
    EXPECT_EQ(shellOut(pid, curl(port, "/network/rpc/state") + " | jq -c 'type'"), R"("array")");
}

// B does not know A; A's certificate, read from A and put to B through the
// command API, lets B reach A, which B's test hook wants. Without
// "Peer/Latency" B has no latency route.
TEST_F(DaemonNetworkApiTest, CertificateHandedOverByHandLetsTheSecondDaemonConnect)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "needs root, unshare(1) and ip(8) to put both daemons into one network namespace";
    const quint16 portA = ApiTest::unusedPort();
    quint16 portB = ApiTest::unusedPort();
    // Both daemons will listen in one network namespace, so their ports have to differ; the second
    // is drawn again until it does.
    while (portB == portA)
        portB = ApiTest::unusedPort();
    a = make("a", portA, true);
    b = make("b", portB, false);
    // A must run before B is prepared: its pid names the namespace to join, and its key is what
    // B's hook is given.
    ASSERT_TRUE(a->startUp()) << a->log().toStdString();
    const QString keyA = a->key();
    // Namespace and environment take effect when the process is launched, so both are set before
    // b->startUp().
    b->daemon.joinNamespaceOf(a->daemon.pid());
    b->daemon.setEnvironment("PYLVAN_TEST_PEERS", keyA);
    ASSERT_TRUE(b->startUp()) << b->log().toStdString();
    // A's pid serves for requests to either daemon, because they share the namespace.
    const pid_t pid = a->daemon.pid();
    const QString keyB = b->key();

    // Neither knows the other at first, so the connection further down can be put down to the
    // certificate handed over.
    EXPECT_EQ(shellOut(pid, problem(portB, "/network/peers/" + keyA)), R"([404,"PeerCertificate not found"])");
    EXPECT_EQ(shellOut(pid, problem(portA, "/network/peers/" + keyB)), R"([404,"PeerCertificate not found"])");
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/latency", "-o /dev/null -w '%{http_code}'")), "404");

    const QByteArray text = shellOut(pid, curl(portA, "/network/peers/" + keyA + "/certificate", "-H 'Accept: text/plain'"));
    // Keeps a short error reply from being handed over as if it were a certificate.
    ASSERT_GT(text.size(), 100);
    const QString certificate = file("a.txt", text);
    // Stored at B under A's key, the key that B's hook is waiting for.
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/peers/" + keyA + "/certificate",
                                 "-X PUT -H 'Content-Type: text/plain' --data-binary '@" + certificate +
                                     "' -o /dev/null -w '%{http_code}'")),
              "200");
    // The connection is made in the background after the PUT has been answered, hence the wait of
    // up to 60 seconds on B's log. On failure both logs are printed, as the cause may lie on
    // either side.
    ASSERT_TRUE(b->daemon.waitForErr(QString("Test hook: connected to \"%1\"").arg(keyA).toUtf8(), 60000))
        << "B:\n" << b->log().toStdString() << "\nA:\n" << a->log().toStdString();
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/peers/" + keyA + "/state") + " | jq -r .state"), "Connected");
    // B itself and A.
    QStringList both{keyA, keyB};
    // Both sides of the comparison are sorted, because which key comes first depends on the random
    // keys.
    both.sort();
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/peers?state=connected") + " | jq -c 'sort'"),
              QJsonDocument(QJsonArray::fromStringList(both)).toJson(QJsonDocument::Compact));

    // The hook's certificate request: outgoing at B, incoming at A, both
    // answered.
    const QString outgoing =
        QStringLiteral(" | jq -c '[.[] | select(.protocol == \"PeerExchanger::GetPeerCertificate\" and .remote == \"%1\")"
                       " | [.direction, .status, (.responsedAt | type)]] | first'");
    // The log line comes first, then the queries: before the answer the entry would have no
    // response time yet.
    ASSERT_TRUE(b->daemon.waitForErr(QString("Test hook: \"%1\" answered").arg(keyA).toUtf8(), 60000))
        << b->log().toStdString();
    // One filter serves both daemons despite its name: each looks for the other's key, and the
    // direction is seen from its own side. A responsedAt of type string marks an answered call.
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/rpc/log") + outgoing.arg(keyA)), R"(["outgoing","Success","string"])");
    EXPECT_EQ(shellOut(pid, curl(portA, "/network/rpc/log") + outgoing.arg(keyB)), R"(["incoming","Success","string"])");
    // At least one, not exactly one: the daemons may exchange certificates more than once.
    EXPECT_EQ(shellOut(pid, curl(portA, "/network/latency?groupBy=protocol&aggregator=count") +
                                " | jq -c '.[\"PeerExchanger::GetPeerCertificate\"].count >= 1'"),
              "true");
    // Traffic makes the values unpredictable, so only their type is compared.
    EXPECT_EQ(shellOut(pid, curl(portB, "/network/speed/" + keyA) + " | jq -c '[.upload, .download] | map(type)'"),
              R"(["number","number"])");
}

// The identity, event-log, counter and metrics routes of a daemon that has
// both servers on.
TEST_F(DaemonNetworkApiTest, IdentityEventLogCountersAndMetrics)
{
    const quint16 port = ApiTest::unusedPort();
    quint16 metricsPort = ApiTest::unusedPort();
    // Both servers live in one daemon, and a shared port would end its start-up, so the metrics
    // port is drawn again until it differs.
    while (metricsPort == port)
        metricsPort = ApiTest::unusedPort();
    a = make("a", port, false, metricsPort);
    ASSERT_TRUE(a->startUp()) << a->log().toStdString();
    const pid_t pid = a->daemon.pid();

    // The device's own identity, under the uuid its key gives.
    EXPECT_EQ(shellOut(pid, curl(port, "/identity") + " | jq -c '[length, (.[0] | length)]'"), "[1,43]");
    // jq -r drops the quotes, so the text can be put into the path as it is.
    const QByteArray uuid = shellOut(pid, curl(port, "/identity") + " | jq -r '.[0]'");
    EXPECT_EQ(shellOut(pid, curl(port, "/identity/" + uuid) + " | jq -c 'keys'"), R"(["description","email","name"])");
    // An unknown uuid is answered with empty fields, not with 404; only a path with one segment
    // too many is not found.
    EXPECT_EQ(shellOut(pid, curl(port, "/identity/nothing") + " | jq -c ."),
              R"({"description":"","email":"","name":""})");
    EXPECT_EQ(shellOut(pid, curl(port, "/identity/a/b", "-o /dev/null -w '%{http_code}'")), "404");

    EXPECT_EQ(shellOut(pid, curl(port, "/eventlog") + " | jq -c type"), R"("object")");
    // Start and end are the same moment, an interval without events.
    EXPECT_EQ(shellOut(pid, curl(port, "/eventlog?start=2020-01-01T00:00:00Z&end=2020-01-01T00:00:00Z") + " | jq -c ."),
              "{}");
    // An end that is no date gives an empty log rather than a 400.
    EXPECT_EQ(shellOut(pid, curl(port, "/eventlog?end=garbage") + " | jq -c ."), "{}");
    EXPECT_EQ(shellOut(pid, curl(port, "/performance") + " | jq -c ."), "[]");
    // An unknown counter is an empty object, whereas the statistics route below has no sub-paths
    // and answers 404.
    EXPECT_EQ(shellOut(pid, curl(port, "/performance/x") + " | jq -c ."), "{}");
    EXPECT_EQ(shellOut(pid, curl(port, "/statistics") + " | jq -c 'has(\"general.revision.pylvan\")'"), "true");
    EXPECT_EQ(shellOut(pid, curl(port, "/statistics/x", "-o /dev/null -w '%{http_code}'")), "404");
    // The size is a JSON string, "0", not a number; clients have to convert it.
    EXPECT_EQ(shellOut(pid, curl(port, "/storagepolicy/storage") + " | jq -c ."), R"({"storage_used":"0"})");
    EXPECT_EQ(shellOut(pid, curl(port, "/storagepolicy", "-o /dev/null -w '%{http_code}'")), "404");

    // The metrics server has its own user name and password, so curl(), which logs in as admin,
    // cannot be used for it.
    const QString metrics = QStringLiteral("curl -s -u 'prometheus:%1' %2 'http://127.0.0.1:%3%4'");
    const QByteArray empty = ApiTest::shellIn(pid, metrics.arg(networkApiMetricsPassword, "").arg(metricsPort).arg("/")).out;
    // Compared as a whole: states without projects are listed with 0 too, in a fixed order, and
    // two blank lines separate the metrics.
    EXPECT_EQ(empty, "# HELP projects The total number of projects.\n"
                     "# TYPE projects gauge\n"
                     "projects{state=\"Idle\"} 0\n"
                     "projects{state=\"Joining\"} 0\n"
                     "projects{state=\"Active\"} 0\n"
                     "projects{state=\"Left\"} 0\n"
                     "projects{state=\"Kicked\"} 0\n"
                     "projects{state=\"Removing\"} 0\n"
                     "\n"
                     "\n"
                     "# HELP used_storage The total storage used.\n"
                     "# TYPE used_storage gauge\n"
                     "used_storage 0");
    // An empty result means that the reply carries no Content-Type header.
    EXPECT_EQ(shellOut(pid, metrics.arg(networkApiMetricsPassword, "-o /dev/null -w '%{content_type}'").arg(metricsPort).arg("/")),
              "");
    // The metrics are served at "/" alone; the customary "/metrics" is not found.
    EXPECT_EQ(shellOut(pid, metrics.arg(networkApiMetricsPassword, "").arg(metricsPort).arg("/metrics") +
                                " | jq -c '[.status, .title]'"),
              R"([404,"Not Found"])");
    // -D - prints the headers to standard output. They end in CR LF, and without the tr the
    // carriage return would stay in the matched line.
    EXPECT_EQ(shellOut(pid, QStringLiteral("curl -s -D - http://127.0.0.1:%1/ | tr -d '\\r' | grep -i '^www-authenticate'")
                                .arg(metricsPort)),
              R"(WWW-Authenticate: Basic realm="pylvan")");
    EXPECT_EQ(shellOut(pid, QStringLiteral("curl -s http://127.0.0.1:%1/ | jq -c .").arg(metricsPort)),
              R"({"status":401,"title":"Unauthorized"})");
    // The credentials are right but sit in another header, which must not count as a login. arg()
    // fills the lowest marker first, so the port goes to %1 although %2 comes earlier in the text.
    EXPECT_EQ(shellOut(pid, QStringLiteral("curl -s -o /dev/null -w '%{http_code}' -H 'X-Authorization: Basic %2' "
                                           "http://127.0.0.1:%1/")
                                .arg(metricsPort)
                                .arg(QString::fromLatin1(("prometheus:" + networkApiMetricsPassword).toUtf8().toBase64()))),
              "401");

    // Two projects made through the command API are counted Active.
    for (const char* name : {"one", "two"})
        EXPECT_EQ(shellOut(pid, curl(port, "/projects", QStringLiteral(R"(-X POST -d '{"name":"%1"}' -o /dev/null -w '%{http_code}')").arg(name))),
                  "201");
    // The counts follow new projects without a restart. The grep drops the comment lines, which
    // start with #, and the storage metric.
    EXPECT_EQ(shellOut(pid, metrics.arg(networkApiMetricsPassword, "").arg(metricsPort).arg("/") +
                                " | grep '^projects{'"),
              "projects{state=\"Idle\"} 0\n"
              "projects{state=\"Joining\"} 0\n"
              "projects{state=\"Active\"} 2\n"
              "projects{state=\"Left\"} 0\n"
              "projects{state=\"Kicked\"} 0\n"
              "projects{state=\"Removing\"} 0");
}

} // namespace

namespace {

// The metrics server's refusals end the real daemon's start-up with 1: a
// missing password (checked before its port is read), and its port taken by
// the command server built before it.
TEST_F(DaemonNetworkApiTest, MetricsServerWithoutPasswordOrOnTheCommandPortEndsTheStartUp)
{
    // The command server and the metrics server are given this same port, so the second to listen
    // cannot have it.
    const quint16 port = ApiTest::unusedPort();
    struct Case {
        const char* name;
        QVariant password;
        quint16 metricsPort;
        QString message;
    };
    // Both rounds have the port clash; they differ only in the password, which decides which
    // refusal appears.
    for (const Case& c : {Case{"empty password", QString(), port, "Prometheus server password is not configured."},
                          Case{"one port for both", networkApiMetricsPassword, port,
                               QStringLiteral("Couldn't listen to port %1").arg(port)}}) {
        SCOPED_TRACE(c.name);
        // The flag is formatted as a number: "refused-1" for the empty password, "refused-0" for
        // the other, so each round has its own directory.
        Node node(_dir.filePath(QStringLiteral("refused-%1").arg(c.password.toString().isEmpty())));
        node.configure({{"CommandServer/Enabled", true},
                        {"CommandServer/password", networkApiPassword},
                        {"CommandServer/Port", port},
                        {"Peer/BroadCaster", false},
                        {"PrometheusServer/Enabled", true},
                        {"PrometheusServer/password", c.password},
                        {"PrometheusServer/Port", c.metricsPort}});
        // Uses daemon.start() and then waits for the end, because here a daemon that comes up is
        // the failure. The node is local, so TearDown does not touch it.
        node.daemon.start();
        const TestSupport::ChildResult result = node.daemon.wait(60000);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.message.toUtf8())) << result.err.toStdString();
    }
}

} // namespace

} // namespace DaemonNetworkApiTestLocal
