// The real daemon's metrics server read by the real Prometheus tools, in the
// daemon's network namespace: promtool checks the body (with one line feed
// appended, since the body ends without one), and a Prometheus server
// scraping every second sees the target up and the project counts.
#include "DaemonShell.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace DaemonPrometheusTestLocal {

namespace {

using ApiTest::shellIn;
using ApiTest::shellOut;
using DaemonSupport::Node;

// The two servers get different passwords, so a mix-up of the settings can show as a refused
// request. Both are pasted into single-quoted shell text, so they must hold no quote.
const QString prometheusTestPassword = QStringLiteral("scrape-pw");
const QString prometheusTestApiPassword = QStringLiteral("api-pw");

class DaemonPrometheusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves out the test body, but gtest still runs TearDown, which therefore has
        // to cope with a null node.
        for (const char* tool : {"promtool", "prometheus", "curl", "jq"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool << " (Debian packages prometheus, curl, jq)";
        }
        ASSERT_TRUE(_dir.isValid());
    }
    void TearDown() override
    {
        // Prometheus goes before the daemon it scrapes, with 20 seconds to end by itself before it
        // is killed.
        if (_prometheus.state() != QProcess::NotRunning) {
            _prometheus.terminate();
            if (!_prometheus.waitForFinished(20000)) {
                _prometheus.kill();
                _prometheus.waitForFinished();
            }
        }
        if (node && node->daemon.pid() > 0)
            DaemonSupport::expectCleanEnd(node->stop());
    }

    QString metricsCurl(const QString& arguments = {}) const
    {
        return QStringLiteral("curl -s -u 'prometheus:%1' %2 'http://127.0.0.1:%3/'")
            .arg(prometheusTestPassword, arguments)
            .arg(_metricsPort);
    }
    // A query of the Prometheus API, through jq.
    QString query(const QString& expression, const QString& filter) const
    {
        // curl encodes the expression and, with -G, sends it in the URL. jq prints compact output
        // with sorted keys, so the result can be compared byte for byte.
        return QStringLiteral("curl -s -G --data-urlencode 'query=%1' 'http://127.0.0.1:%2/api/v1/query' | jq -S -c '%3'")
            .arg(expression)
            .arg(_prometheusPort)
            .arg(filter);
    }
    // Runs the script until its output is the text, at most the time.
    bool eventually(pid_t pid, const QString& script, const QByteArray& wanted, QByteArray* last, int timeoutMs = 90000)
    {
        QElapsedTimer timer;
        timer.start();
        // The time is checked only between runs, and one run may take shellIn's own 60 seconds, so
        // the call can last longer than timeoutMs.
        while (!timer.hasExpired(timeoutMs)) {
            *last = shellIn(pid, script).out.trimmed();
            if (*last == wanted)
                return true;
            QThread::msleep(500);
        }
        return false;
    }

    // Declared first and so destroyed last, after the processes that keep files in it.
    QTemporaryDir _dir;
    std::unique_ptr<Node> node;
    QProcess _prometheus;
    quint16 _metricsPort = 0;
    quint16 _prometheusPort = 0;
};

TEST_F(DaemonPrometheusTest, PromtoolAcceptsTheBodyAndPrometheusScrapesIt)
{
    const quint16 apiPort = ApiTest::unusedPort();
    // unusedPort closes its probe before it returns, so two calls may give the same number; the
    // loops draw again until the three ports differ.
    do
        _metricsPort = ApiTest::unusedPort();
    while (_metricsPort == apiPort);
    do
        _prometheusPort = ApiTest::unusedPort();
    while (_prometheusPort == apiPort || _prometheusPort == _metricsPort);

    node = std::make_unique<Node>(_dir.filePath("jail"));
    node->configure({{"CommandServer/Enabled", true},
                     {"CommandServer/password", prometheusTestApiPassword},
                     {"CommandServer/Port", apiPort},
                     {"PrometheusServer/Enabled", true},
                     {"PrometheusServer/password", prometheusTestPassword},
                     {"PrometheusServer/Port", _metricsPort},
                     {"Peer/BroadCaster", false}});
    ASSERT_TRUE(node->startUp()) << node->log().toStdString();
    const pid_t pid = node->daemon.pid();

    // The body with one line feed appended passes the checker.
    const QString body = _dir.filePath("metrics.txt");
    // The expected text has 14 characters, so the 15th byte from the end must be a blank, such as
    // a line feed, which shellOut trims.
    EXPECT_EQ(shellOut(pid, metricsCurl("-o '" + body + "'") + " && tail -c 15 '" + body + "'"), "used_storage 0");
    const ApiTest::ShellResult checked = shellIn(pid, "{ cat '" + body + "'; echo; } | promtool check metrics");
    EXPECT_EQ(checked.exitCode, 0) << checked.out.toStdString() << checked.err.toStdString();
    // The body as served, for the record.
    const ApiTest::ShellResult raw = shellIn(pid, "promtool check metrics < '" + body + "'");
    std::printf("promtool on the body as served: exit %d %s%s\n", raw.exitCode, raw.out.constData(),
                raw.err.constData());

    const QString data = _dir.filePath("tsdb");
    const QString config = _dir.filePath("prometheus.yml");
    QFile yaml(config);
    ASSERT_TRUE(yaml.open(QIODevice::WriteOnly));
    // Without the short interval Prometheus would scrape once a minute, while each wait below has
    // 90 seconds.
    yaml.write(QStringLiteral("global:\n"
                              "  scrape_interval: 1s\n"
                              "  evaluation_interval: 1s\n"
                              "scrape_configs:\n"
                              "  - job_name: pylvan\n"
                              "    metrics_path: /\n"
                              "    scrape_interval: 1s\n"
                              "    basic_auth:\n"
                              "      username: prometheus\n"
                              "      password: %1\n"
                              "    static_configs:\n"
                              "      - targets: ['127.0.0.1:%2']\n")
                   .arg(prometheusTestPassword)
                   .arg(_metricsPort)
                   .toUtf8());
    yaml.close();
    const QStringList arguments{"--config.file=" + config, "--storage.tsdb.path=" + data,
                                QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(_prometheusPort)};
    if (DaemonSupport::namespacesAvailable())
        _prometheus.start("nsenter", QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--", "prometheus"} +
                                         arguments);
    else
        _prometheus.start("prometheus", arguments);
    // Says only that the process was launched; whether the server answers is left to eventually().
    ASSERT_TRUE(_prometheus.waitForStarted(20000));

    // One project made through the command API.
    EXPECT_EQ(shellOut(pid, QStringLiteral("curl -s -u 'admin:%1' -X POST -d '{\"name\":\"scraped\"}' -o /dev/null "
                                           "-w '%{http_code}' http://127.0.0.1:%2/projects")
                                .arg(prometheusTestApiPassword)
                                .arg(apiPort)),
              "201");

    QByteArray last;
    // Prometheus gives sample values as JSON strings, so jq prints the 1 with its quotes. Before
    // the first scrape the result is empty and jq prints null, which just leads to another try.
    EXPECT_TRUE(eventually(pid, query("up", ".data.result[0].value[1]"), "\"1\"", &last))
        << last.toStdString() << "\n"
        << shellIn(pid, QStringLiteral("curl -s http://127.0.0.1:%1/api/v1/targets").arg(_prometheusPort)).out.toStdString()
        << _prometheus.readAllStandardError().right(3000).toStdString();
    // The filter turns each sample into an object such as {"Active":"1"}, and add merges them into
    // one. A scrape from before the POST doesn't count the new project yet, hence the wait.
    EXPECT_TRUE(eventually(
        pid, query("projects", "[.data.result[] | {(.metric.state): .value[1]}] | add"),
        R"({"Active":"1","Idle":"0","Joining":"0","Kicked":"0","Left":"0","Removing":"0"})", &last))
        << last.toStdString();
    // add would hide two samples with the same state, so their number is checked too.
    EXPECT_EQ(shellOut(pid, query("projects", ".data.result | length")), "6");
    // jq orders every string above every number, so without tonumber the comparison would hold for
    // any text.
    EXPECT_EQ(shellOut(pid, query("used_storage", ".data.result[0].value[1] | tonumber >= 0")), "true");
}

} // namespace

} // namespace DaemonPrometheusTestLocal
