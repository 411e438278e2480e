// A realm seen from the operator's side, with the real daemon and the
// stand-in realm server in the daemon's network namespace (the stand-in
// keeps its key and port, so that stopped and started again it is the same
// realm): an outage gives one Warning in the log file and the realm's return
// one Notice, however many attempts fail in between; a registration that
// cannot reach the realm fails after its wait, says to send the PUT again,
// and the second PUT, with the realm up, registers the device.
#include "Daemon.h"
#include "RealmStandIn.h"

#include "Pylvan/CommandServer/DaemonShell.h"
#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace DaemonRealmOutageTestLocal {

namespace {

using DaemonSupport::Node;

const QString apiPassword = QStringLiteral("realm pw");
constexpr quint16 apiPort = 18453;
constexpr quint16 realmPort = 18471;

bool pollFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

class DaemonRealmOutageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = DaemonSupport::RealmStandIn::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        node = std::make_unique<Node>(_dir.filePath("a"));
        node->configure({{"CommandServer/Enabled", true},
                         {"CommandServer/password", apiPassword},
                         {"CommandServer/Port", apiPort},
                         {"Peer/BroadCaster", false}});
        ASSERT_TRUE(node->startUp()) << node->log().toStdString();
    }
    void TearDown() override
    {
        if (node && node->daemon.pid() > 0)
            DaemonSupport::expectCleanEnd(node->stop());
        if (realm)
            EXPECT_EQ(realm->stop(), 0) << realm->output().toStdString();
    }

    // The stand-in, started (again) in the daemon's namespace.
    void startRealm()
    {
        if (realm)
            EXPECT_EQ(realm->stop(), 0) << realm->output().toStdString();
        realm = std::make_unique<DaemonSupport::RealmStandIn>();
        ASSERT_TRUE(realm->startIn(node->daemon.pid(), _dir.filePath("realm"), realmPort, _dir.filePath("realm.key")))
            << realm->output().toStdString();
    }
    void stopRealm() { EXPECT_EQ(realm->stop(), 0) << realm->output().toStdString(); }

    // PUT /realm/register with the realm's key and certificate: the status,
    // then the answer's body when it is not 200.
    QString registerAtRealm(const QString& key, const QString& certificate)
    {
        const QString body = _dir.filePath("register.json");
        QFile file(body);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(QJsonObject{{"realm_key", key}, {"peer_certificate", certificate}})
                       .toJson(QJsonDocument::Compact));
        file.close();
        const QString answer = body + ".answer";
        QFile::remove(answer);
        const QByteArray status = ApiTest::shellOut(
            node->daemon.pid(),
            QStringLiteral("curl -s -m 60 -u 'admin:%1' -X PUT -H 'Content-Type: application/json' "
                           "--data-binary '@%2' -o '%3' -w '%{http_code}' 'http://127.0.0.1:%4/realm/register'")
                .arg(apiPassword, body, answer)
                .arg(apiPort));
        QFile answered(answer);
        if (status != "200" && answered.open(QIODevice::ReadOnly))
            return QString::fromUtf8(status + " " + answered.readAll());
        return QString::fromUtf8(status);
    }

    // GET /network/peers/<key>/state: "Connected", "Connecting" or "Disconnected".
    QString realmState(const QString& key)
    {
        return QString::fromUtf8(ApiTest::shellOut(
                                     node->daemon.pid(),
                                     QStringLiteral("curl -s -m 20 -u 'admin:%1' "
                                                    "'http://127.0.0.1:%2/network/peers/%3/state' | jq -r .state")
                                         .arg(apiPassword)
                                         .arg(apiPort)
                                         .arg(key)))
            .trimmed();
    }

    // The lines of the daemon's log file that contain the text.
    QStringList logLines(const QString& text) const
    {
        QStringList found;
        for (const QString& name : QDir(node->jail).entryList({"Pylvan-*.log"}, QDir::Files)) {
            QFile file(QDir(node->jail).filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
                if (line.contains(text))
                    found << line;
            }
        }
        return found;
    }
    QString logFile() const
    {
        QString all;
        for (const QString& name : QDir(node->jail).entryList({"Pylvan-*.log"}, QDir::Files)) {
            QFile file(QDir(node->jail).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }

    QTemporaryDir _dir;
    std::unique_ptr<Node> node;
    std::unique_ptr<DaemonSupport::RealmStandIn> realm;
};

TEST_F(DaemonRealmOutageTest, AnOutageLogsOneWarningAndTheReturnOneNotice)
{
    startRealm();
    ASSERT_EQ(realm->command("name Acme"), "ok");
    ASSERT_EQ(registerAtRealm(realm->key(), realm->certificate()).toStdString(), "200") << node->log().toStdString();
    const QString key = realm->key();

    stopRealm();
    const QString lost = "Lost the connection to realm \"Acme\" (\"" + key + "\")";
    ASSERT_TRUE(pollFor([&] { return !logLines(lost).isEmpty(); }, 30000)) << logFile().toStdString();
    // Attempts fail while it is away: 1 s, then about 3 s and 9 s later.
    QThread::sleep(6);
    startRealm();
    EXPECT_EQ(realm->key(), key);
    const QString back = "Connected to realm \"Acme\" (\"" + key + "\") again, at tcp://127.0.0.1:"
                         + QString::number(realmPort);
    ASSERT_TRUE(pollFor([&] { return !logLines(back).isEmpty(); }, 90000)) << logFile().toStdString();
    QThread::msleep(500);

    const QStringList warnings = logLines(lost);
    ASSERT_EQ(warnings.size(), 1) << logFile().toStdString();
    EXPECT_TRUE(warnings[0].contains("Warning")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("its session ended")) << warnings[0].toStdString();
    const QStringList notices = logLines(back);
    ASSERT_EQ(notices.size(), 1) << logFile().toStdString();
    EXPECT_TRUE(notices[0].contains("Notice")) << notices[0].toStdString();
    EXPECT_TRUE(logLines("Cannot reach realm").isEmpty()) << logFile().toStdString();
    EXPECT_TRUE(logFile().indexOf(lost) < logFile().indexOf(back));
}

TEST_F(DaemonRealmOutageTest, ARegistrationThatCannotReachTheRealmSaysToPutAgainAndTheSecondPutRegisters)
{
    // The realm's key and certificate, then the realm away.
    startRealm();
    const QString key = realm->key();
    const QString certificate = realm->certificate();
    stopRealm();

    const QString failed = registerAtRealm(key, certificate);
    EXPECT_TRUE(failed.startsWith("500 ")) << failed.toStdString();
    const QJsonObject problem = QJsonDocument::fromJson(failed.mid(4).toUtf8()).object();
    EXPECT_EQ(problem.value("title").toString(), "Failed to connect to Realm") << failed.toStdString();
    EXPECT_TRUE(problem.value("detail").toString().contains("state answers Connected, send this PUT again"))
        << failed.toStdString();
    EXPECT_FALSE(QFileInfo::exists(node->jail + "/realms/" + key)) << failed.toStdString();

    // The device keeps dialling the realm, which, up again, is connected but
    // hears of no registration: nothing retries it.
    startRealm();
    ASSERT_TRUE(pollFor([&] { return realmState(key) == "Connected"; }, 120000)) << realmState(key).toStdString();
    QThread::sleep(2);
    EXPECT_EQ(realm->calls("RegisterPersistentPeer", node->key()), 0) << realm->output().toStdString();

    // The second PUT, as the answer said, registers it.
    EXPECT_EQ(registerAtRealm(key, certificate).toStdString(), "200") << node->log().toStdString();
    EXPECT_TRUE(realm->waitForCalls("RegisterPersistentPeer", node->key(), 1)) << realm->output().toStdString();
    EXPECT_TRUE(QFileInfo::exists(node->jail + "/realms/" + key + "/config.json"));

    // A third finds it registered.
    const QString again = registerAtRealm(key, certificate);
    EXPECT_TRUE(again.startsWith("500 ")) << again.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(again.mid(4).toUtf8()).object().value("title").toString(),
              "Already registered to this Realm")
        << again.toStdString();
}

} // namespace

} // namespace DaemonRealmOutageTestLocal
