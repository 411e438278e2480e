// The identity, event-log, performance, statistics and storage-policy routes
// of the command API and the metrics server, as the application object
// assembles them in this process.
#include "ApiClient.h"

#include "Pylvan/CommandServer/EventLogRouter.h"
#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/Performance/Monitor.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/EventLog/Frame.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace MonitoringRoutesTestLocal {

namespace {

using ApiTest::Reply;

// The two servers get different passwords, so a test can tell whether one server accepts the
// credentials of the other.
const QByteArray monitoringPassword = "pw";
const QByteArray metricsPassword = "scrape pw";

// Listening on port 0 lets the system pick a free port. The probe closes when it goes out of
// scope, which frees the number for the server under test.
quint16 monitoringFreePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

// The metrics body for the six state counts and the storage.
QByteArray expectedMetrics(const QList<int>& counts, qint64 storage)
{
    // The order of the names is the order of the counts: {0, 0, 2, 1, 0, 0} stands for two Active
    // projects and one Left.
    const QStringList states{"Idle", "Joining", "Active", "Left", "Kicked", "Removing"};
    QByteArray body = "# HELP projects The total number of projects.\n# TYPE projects gauge\n";
    for (int i = 0; i < 6; ++i)
        body += "projects{state=\"" + states[i].toLatin1() + "\"} " + QByteArray::number(counts[i]) + "\n";
    // The last state line already ends with a newline, so two empty lines separate the gauges. The
    // body ends with the number itself, without a newline.
    return body + "\n\n# HELP used_storage The total storage used.\n# TYPE used_storage gauge\nused_storage " +
           QByteArray::number(storage);
}

// Each test gets a temporary directory of its own. Tests that talk to the servers must call
// startNode() first: until then pylvan is null and both ports are 0.
class MonitoringRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cryptography is initialised before make() creates the first key.
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order of declaration, so _dir would be removed while
        // the application still used it. Resetting pylvan here ends the application first.
        pylvan.reset();
        // No event loop runs at this point, so objects given to deleteLater() are deleted only by
        // delivering these events explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<Pylvan> make(const QMap<QString, QVariant>& values)
    {
        auto settings = Settings::fromQSettings(_dir.filePath("Pylvan.ini"));
        settings->setValue("Networking/Default", false);
        settings->setValue("Peer/BroadCaster", false);
        // Applied after the two defaults, so a test's own values win over them.
        settings->setValues(values);
        return std::make_unique<Pylvan>(PrivateKey::random(), QDir(_dir.path()), std::move(settings), false, "test",
                                        nullptr);
    }

    void startNode()
    {
        _port = monitoringFreePort();
        _metricsPort = monitoringFreePort();
        pylvan = make({{"CommandServer/Enabled", true},
                       {"CommandServer/password", monitoringPassword},
                       {"CommandServer/Port", _port},
                       {"PrometheusServer/Enabled", true},
                       {"PrometheusServer/password", metricsPassword},
                       {"PrometheusServer/realm", "metrics realm"},
                       {"PrometheusServer/Port", _metricsPort}});
        bool started = false;
        // Connected before start(), so the signal cannot be missed even if it is emitted during
        // that call.
        QObject::connect(pylvan.get(), &Pylvan::started, [&] { started = true; });
        pylvan->start();
        // The events have to be pumped for the start to finish. Later calls rely on both servers
        // listening.
        ASSERT_TRUE(pumpUntil([&] { return started; }));
    }

    Reply call(const QByteArray& target)
    {
        return ApiTest::call(_port, "GET", target, {}, {{"Authorization", ApiTest::basic("admin", monitoringPassword)}});
    }
    // The default is the valid credentials of the metrics server. A list passed by the caller
    // replaces them entirely, so an empty one sends no credentials.
    Reply scrape(const QByteArray& target, const ApiTest::HeaderList& headers = {
                                               {"Authorization", ApiTest::basic("prometheus", metricsPassword)}})
    {
        return ApiTest::call(_metricsPort, "GET", target, {}, headers);
    }

    // An event of the application log at the time.
    void logAt(const QDateTime& time, const QString& text)
    {
        // The timestamp is set by hand, which lets a test place events at exact moments and apart
        // from those the running application logs itself.
        EventLog::Event event;
        event.insertFrame(EventLog::Frame(text, {}, HERE));
        event.setTimestamp(time);
        pylvan->eventLog().addNotice(event);
    }

    std::unique_ptr<Pylvan> pylvan;
    QTemporaryDir _dir;
    quint16 _port = 0;
    quint16 _metricsPort = 0;
};

TEST_F(MonitoringRoutesTest, IdentitiesPerformanceStatisticsAndStorage)
{
    startNode();
    const Reply identities = call("/identity");
    ASSERT_EQ(identities.status, 200);
    const QByteArray ownUuid = pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey()).uuid();
    ASSERT_FALSE(ownUuid.isEmpty());
    EXPECT_TRUE(identities.array().contains(toBase64Url(ownUuid))) << identities.body.toStdString();
    // Together with the check before it, this shows that the listing has neither more nor fewer
    // entries than the database.
    EXPECT_EQ(identities.array().size(), int(pylvan->identityDatabase().allIdentities().size()));

    const Identity own = pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey());
    EXPECT_EQ(call("/identity/" + toBase64Url(ownUuid).toUtf8()).object(),
              (QJsonObject{{"name", own.name()}, {"description", ""}, {"email", ""}}));
    const QJsonObject blank{{"name", ""}, {"description", ""}, {"email", ""}};
    // One key is not base64, one is well formed but unknown, and one is too short. Each is
    // answered with 200 and an identity of empty texts, not with an error.
    for (const QByteArray& key : {QByteArray("not*base64"), toBase64Url(QByteArray(16, 'u')).toUtf8(), QByteArray("a")}) {
        SCOPED_TRACE(key.toStdString());
        const Reply reply = call("/identity/" + key);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.object(), blank);
    }
    EXPECT_EQ(call("/identity/a/b").status, 404);

    // The indented form of an empty array is a bracket, a newline and a bracket. trimmed() removes
    // only the white space around it.
    EXPECT_EQ(call("/performance").body.trimmed(), "[\n]");
    EXPECT_TRUE(call("/performance").array().isEmpty());
    // An unknown identifier gives an empty object with 200, whereas an extra segment after
    // /statistics is a 404 further down.
    EXPECT_EQ(call("/performance/x").status, 200);
    EXPECT_TRUE(call("/performance/x").object().isEmpty());

    const Reply statistics = call("/statistics");
    ASSERT_EQ(statistics.status, 200);
    EXPECT_TRUE(statistics.object().contains("general.revision.pylvan")) << statistics.body.toStdString();
    EXPECT_TRUE(statistics.object().contains("networking.peers.count"));
    EXPECT_EQ(call("/statistics/x").status, 404);

    const Reply storage = call("/storagepolicy/storage");
    ASSERT_EQ(storage.status, 200);
    // The figure is a text, not a number. A JSON number 0 would not equal "0" here.
    EXPECT_EQ(storage.object(), (QJsonObject{{"storage_used", "0"}}));
    EXPECT_TRUE(storage.object().value("storage_used").isString());
    // The bare prefix has no answer of its own, with or without the final slash.
    for (const QByteArray& target : {QByteArray("/storagepolicy"), QByteArray("/storagepolicy/")}) {
        const Reply missing = call(target);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.header("Content-Type"), "application/problem+json");
    }
}

// The monitor's lookups, with sources of its own (nothing in the daemon adds
// one).
TEST_F(MonitoringRoutesTest, MonitorAnswersTheReportsOfItsSources)
{
    class FixedSource : public Performance::Monitor::Source {
    public:
        explicit FixedSource(int value) : _value(value) {}
        QJsonValue report() const override { return QJsonObject{{"calls", _value}}; }

    private:
        int _value;
    };
    Performance::Monitor monitor;
    // An empty identifier asks for the reports of every source, and with none registered that is
    // an empty object.
    EXPECT_TRUE(monitor.getJsonReport(QString()).isEmpty());
    monitor.add("upload", std::make_shared<FixedSource>(2));
    monitor.add("download", std::make_shared<FixedSource>(1));
    // "upload" was added first but comes second, so the identifiers are sorted and not in the
    // order of adding.
    EXPECT_EQ(monitor.identifiers(), (QStringList{"download", "upload"}));
    // The report is wrapped in an object under its identifier, so asking for one source gives the
    // same shape as asking for all of them.
    EXPECT_EQ(monitor.getJsonReport("upload"), (QJsonObject{{"upload", QJsonObject{{"calls", 2}}}}));
    EXPECT_EQ(monitor.getJsonReport(QString()).keys(), (QStringList{"download", "upload"}));
    EXPECT_TRUE(monitor.getJsonReport("other").isEmpty());
    monitor.remove("upload");
    EXPECT_EQ(monitor.identifiers(), QStringList{"download"});
}

TEST_F(MonitoringRoutesTest, EventLogRangesAreExclusive)
{
    startNode();
    const QDateTime base = QDateTime::fromString("2031-05-04T10:00:00Z", Qt::ISODate);
    ASSERT_TRUE(base.isValid());
    logAt(base, "first");
    // Three within one second: the last stays.
    logAt(base.addSecs(10), "a");
    // The keys of the answer have whole seconds, so the events at 10.0, 10.3 and 10.6 seconds
    // share the key 10:00:10Z.
    logAt(base.addSecs(10).addMSecs(300), "b");
    logAt(base.addSecs(10).addMSecs(600), "c");
    logAt(base.addSecs(20), "last");
    const QString t0 = "2031-05-04T10:00:00Z", t10 = "2031-05-04T10:00:10Z", t20 = "2031-05-04T10:00:20Z";

    const QJsonObject all = call("/eventlog").object();
    // Only the known keys are looked for, since the log may also hold events of the application's
    // own start.
    for (const QString& key : {t0, t10, t20})
        EXPECT_TRUE(all.contains(key)) << key.toStdString();
    const QJsonObject within = all.value(t10).toObject();
    // The last of the three events is the one kept: its text is "c".
    EXPECT_EQ(within.value("frames").toArray().first().toObject().value("description").toString(), "c")
        << QJsonDocument(within).toJson().toStdString();
    for (const char* member : {"frames", "timestamp", "severity"})
        EXPECT_TRUE(within.contains(member)) << member;

    // Asks for a range and returns which of the three known events came back, each named by its
    // seconds: mid(17, 2) of 2031-05-04T10:00:10Z is "10". Other events are ignored.
    const auto keys = [this](const QByteArray& query) {
        const QJsonObject object = call("/eventlog?" + query).object();
        QStringList present;
        for (const QString& key : {QStringLiteral("2031-05-04T10:00:00Z"), QStringLiteral("2031-05-04T10:00:10Z"),
                                   QStringLiteral("2031-05-04T10:00:20Z")})
            if (object.contains(key))
                present << key.mid(17, 2);
        return present;
    };
    struct Case {
        QByteArray query;
        QStringList seconds;
    };
    // Both bounds are exclusive: from second 00 to second 20 only "10" remains. In the sixth case
    // the end lies one millisecond after the first event, which is enough to include it. A
    // reversed range is empty and no error.
    for (const Case& c : QList<Case>{
             {"start=2031-05-04T10:00:00Z&end=2031-05-04T10:00:20Z", {"10"}},
             {"start=2031-05-04T10:00:00Z", {"10", "20"}},
             {"end=2031-05-04T10:00:20Z", {"00", "10"}},
             {"start=2031-05-04T10:00:10Z&end=2031-05-04T10:00:10Z", {}},
             {"start=2031-05-04T10:00:20Z&end=2031-05-04T10:00:00Z", {}},
             {"start=2031-05-04T09:59:59Z&end=2031-05-04T10:00:00.001Z", {"00"}},
             // An unparsable start restricts nothing; an unparsable end leaves nothing.
             {"start=yesterday", {"00", "10", "20"}},
             {"end=tomorrow", {}},
             {"start=2031-05-04T10:00:00Z&end=", {}},
         }) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(keys(c.query), c.seconds);
    }
    // Equal bounds give nothing, whatever lies there.
    EXPECT_TRUE(call("/eventlog?start=2031-05-04T10:00:20Z&end=2031-05-04T10:00:20Z").object().isEmpty());
    EXPECT_EQ(call("/eventlog/x").status, 404);
    // An absent bound has no value, while one that cannot be parsed has a value that is an invalid
    // time. The difference matters: leaving out the end sets no limit, but an unparsable end
    // leaves no events.
    EXPECT_FALSE(CommandServer::EventLogRouter::parseBound(std::nullopt).has_value());
    EXPECT_FALSE(CommandServer::EventLogRouter::parseBound(QString("13:61")).value().isValid());
}

TEST_F(MonitoringRoutesTest, MetricsByteForByte)
{
    startNode();
    const Reply empty = scrape("/");
    ASSERT_EQ(empty.status, 200) << empty.body.toStdString();
    // A state without projects still gets its line with 0.
    EXPECT_EQ(empty.body, expectedMetrics({0, 0, 0, 0, 0, 0}, 0));
    EXPECT_TRUE(empty.header("Content-Type").isNull());
    EXPECT_EQ(empty.header("Server"), "TesmarHTTP");

    ProjectDatabase& projects = pylvan->projectDatabase();
    projects.createProject("one", QString(), QString(), std::nullopt, std::nullopt);
    projects.createProject("two", QString(), QString(), std::nullopt, std::nullopt);
    ProjectDescriptor& leaving = projects.createProject("three", QString(), QString(), std::nullopt, std::nullopt);
    // The state is set directly on the descriptor, so the project is counted as Left without going
    // through the steps of leaving.
    leaving.updateState(ProjectDescriptor::Left);
    // The sum covers the project that was left as well, since its storage is still counted.
    qint64 storage = 0;
    for (const ProjectDescriptor& descriptor : projects.projectDescriptors())
        storage += descriptor.backendStorageSize();
    const Reply three = scrape("/");
    // Two projects are Active and one is Left, in the order of the states in expectedMetrics().
    EXPECT_EQ(three.body, expectedMetrics({0, 0, 2, 1, 0, 0}, storage)) << three.body.toStdString();
    EXPECT_FALSE(three.body.endsWith('\n'));

    const Reply other = scrape("/metrics");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(other.object().value("status").toInt(), 404);
    // The path exists but not for this method, hence 405 and not the 404 of an unknown path.
    EXPECT_EQ(ApiTest::call(_metricsPort, "POST", "/", "x",
                            {{"Authorization", ApiTest::basic("prometheus", metricsPassword)}})
                  .status,
              405);
}

// The bytes of a project directory as the storage figures count them, walked
// here on every call.
qint64 monitoringVisibleSize(const QString& path)
{
    qint64 sum = 0;
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        // On systems where a leading dot does not hide a file, the listing still returns it, so
        // the name is tested too. Following links could count files outside the tree or run in
        // circles.
        if (info.fileName().startsWith('.') || info.isSymLink())
            continue;
        // A directory adds only what its files add; its own size is not counted.
        sum += info.isDir() ? monitoringVisibleSize(info.filePath()) : info.size();
    }
    return sum;
}

// The storage the metrics and the statistics report is kept between changes
// of the project directories, yet each change shows in the very next answer:
// written, grown, added in a new subdirectory, hidden (not counted), deleted.
TEST_F(MonitoringRoutesTest, StorageFiguresFollowEveryChangeAtOnce)
{
    startNode();
    ProjectDatabase& projects = pylvan->projectDatabase();
    const QDir small(projects.createProject("small", QString(), QString(), std::nullopt, std::nullopt).path());
    const QDir large(projects.createProject("large", QString(), QString(), std::nullopt, std::nullopt).path());
    // The stores may still write while the answers are read: only answers
    // read while both trees stayed as walked before and after are compared.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        // The trees are walked before and after the two requests. If a size moved in between, the
        // answers cannot be matched to one figure, so the round is repeated, up to 50 times.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const qint64 smallSize = monitoringVisibleSize(small.path());
            const qint64 largeSize = monitoringVisibleSize(large.path());
            const QByteArray metrics = scrape("/").body;
            const QJsonObject statistics = call("/statistics").object();
            if (smallSize != monitoringVisibleSize(small.path()) || largeSize != monitoringVisibleSize(large.path())) {
                QElapsedTimer pause;
                pause.start();
                // Events are pumped during the 20 ms pause, so that pending work of the
                // application can finish before the next attempt.
                pumpUntil([&pause] { return pause.hasExpired(20); });
                continue;
            }
            // Both projects are Active, and the metrics report the sum of their directories.
            EXPECT_EQ(metrics, expectedMetrics({0, 0, 2, 0, 0, 0}, smallSize + largeSize));
            EXPECT_EQ(statistics.value("project.totalDiskUsage").toVariant().toLongLong(), smallSize + largeSize);
            // The statistics also name the larger of the two directories, which must follow a
            // change in either of them.
            EXPECT_EQ(statistics.value("project.largestDiskUsage").toVariant().toLongLong(),
                      std::max(smallSize, largeSize));
            return largeSize;
        }
        ADD_FAILURE() << "the project directories kept changing";
        // The cast gives both return statements the type qint64, as the deduced return type of the
        // lambda requires. The negative value also fails the first check, which expects more than
        // 0.
        return qint64(-1);
    };
    // An ASSERT in here ends only this lambda and not the test. The file is closed on return, so
    // its bytes are written before the next check reads the sizes.
    const auto write = [](const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode) {
        QFile file(path);
        ASSERT_TRUE(file.open(mode)) << path.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    };
    ASSERT_GT(check("fresh"), 0);
    // Twice the same answer: the second comes from what the first kept.
    check("again");
    // The file is 1000 bytes bigger than the whole small project, so the large project is certain
    // to be the largest from here on.
    write(large.filePath("extra"), QByteArray(int(monitoringVisibleSize(small.path())) + 1000, 'x'),
          QIODevice::WriteOnly);
    check("written");
    // Growing an existing file changes no directory entry, so figures that were renewed only when
    // entries come or go would be out of date here.
    write(large.filePath("extra"), QByteArray(77, 'y'), QIODevice::Append);
    check("appended");
    // Two levels are created at once, and the file lies in the lower one, so a directory that did
    // not exist at the earlier checks has to be noticed too.
    ASSERT_TRUE(large.mkpath("new/deeper"));
    write(large.filePath("new/deeper/file"), QByteArray(5, 'z'), QIODevice::WriteOnly);
    check("in a new directory");
    // The 500 bytes must leave the figures as they were.
    write(large.filePath(".hidden"), QByteArray(500, 'h'), QIODevice::WriteOnly);
    check("hidden");
    // The file shrinks in place to 3 bytes, so the figures must be able to go down as well as up.
    ASSERT_TRUE(QFile::resize(large.filePath("extra"), 3));
    check("truncated");
    ASSERT_TRUE(QDir(large.filePath("new")).removeRecursively());
    ASSERT_TRUE(QFile::remove(large.filePath("extra")));
    check("removed");
}

// The metrics server reads only "Authorization", and its refusals come from
// the basic authentication with the realm of its own setting.
TEST_F(MonitoringRoutesTest, MetricsServerCredentials)
{
    startNode();
    struct Case {
        const char* name;
        ApiTest::HeaderList headers;
        int status;
    };
    // Missing credentials are a 401 and wrong ones a 403. The X-Authorization header counts for
    // nothing: alone it does not let anyone in, and a wrong one does not spoil a right
    // Authorization beside it.
    const QList<Case> cases{
        {"none", {}, 401},
        {"only X-Authorization", {{"X-Authorization", ApiTest::basic("prometheus", metricsPassword)}}, 401},
        {"command server's", {{"Authorization", ApiTest::basic("admin", monitoringPassword)}}, 403},
        {"wrong password", {{"Authorization", ApiTest::basic("prometheus", "wrong")}}, 403},
        {"right, wrong X-Authorization beside",
         {{"X-Authorization", ApiTest::basic("prometheus", "wrong")},
          {"Authorization", ApiTest::basic("prometheus", metricsPassword)}},
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The credentials are checked before the path. Without valid ones both targets give the
        // same refusal, and only with valid ones does /metrics turn out to be unknown, with a 404.
        for (const QByteArray& target : {QByteArray("/"), QByteArray("/metrics")}) {
            const Reply reply = scrape(target, c.headers);
            EXPECT_EQ(reply.status, c.status == 200 && target != "/" ? 404 : c.status);
            if (c.status == 401) {
                EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"metrics realm\"");
            }
            // The refusals are problem documents of the router behind.
            if (c.status != 200) {
                EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
                EXPECT_EQ(reply.object(), (QJsonObject{{"status", c.status},
                                                       {"title", c.status == 401 ? "Unauthorized" : "Forbidden"}}));
            }
        }
    }
    // The metrics credentials open nothing on the command server.
    EXPECT_EQ(ApiTest::call(_port, "GET", "/statistics", {},
                            {{"Authorization", ApiTest::basic("prometheus", metricsPassword)}})
                  .status,
              403);
}

TEST_F(MonitoringRoutesTest, StartUpRefusesAMissingMetricsPasswordAndASharedPort)
{
    // This socket stays open for the whole test, so its port is certain to be taken, while the
    // shared port below is free until a server binds it.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const int busy = holder.serverPort();
    const int shared = monitoringFreePort();
    struct Case {
        const char* name;
        QMap<QString, QVariant> settings;
        QString message;
    };
    // The first case has two faults, and the message names the password, so that is checked before
    // the port is opened. In the last case the port is free at first, and one of the two servers
    // finds it taken by the other.
    const QList<Case> cases{
        {"no password, busy port", {{"PrometheusServer/Port", busy}},
         "Prometheus server password is not configured."},
        {"empty password", {{"PrometheusServer/password", ""}}, "Prometheus server password is not configured."},
        {"busy port", {{"PrometheusServer/Port", busy}, {"PrometheusServer/password", "pw"}},
         QStringLiteral("Couldn't listen to port %1").arg(busy)},
        {"the command server's port",
         {{"PrometheusServer/Port", shared},
          {"PrometheusServer/password", "pw"},
          {"CommandServer/Enabled", true},
          {"CommandServer/password", "pw"},
          {"CommandServer/Port", shared}},
         QStringLiteral("Couldn't listen to port %1").arg(shared)},
    };
    // Taken by value, because the settings are extended before use.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.settings.insert("PrometheusServer/Enabled", true);
        try {
            // The servers are set up while the object is built, so the exception comes from here
            // and start() is never needed.
            make(c.settings);
            ADD_FAILURE() << "built";
        } catch (const ConfigurationException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // Objects that the failed construction left to deleteLater() are deleted now, before the
        // next case builds its own application.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The routes read the statistics collector and the storage policy on the
// command server's thread while other threads update both; each guards its
// own data, so every answer is whole and the last ones see every update.
TEST_F(MonitoringRoutesTest, CountersAreReadWhileOtherThreadsUpdateThem)
{
    startNode();
    // The policy is given the address of this local store, so the store has to be unregistered
    // before the test returns.
    MemoryStore store;
    StoragePolicy& policy = pylvan->projectDatabase().storagePolicy();
    const Store::UUID id(QByteArray(16, 'm'));
    policy.registerStore(id, &store, 0);
    constexpr int updatesPerThread = 2000;
    // A counter of the collector's own table that nothing else moves here.
    const QString counter = QStringLiteral("StatKvsAvatarDeleteCount");
    // The counter need not start at 0, so the final check compares with this value.
    const qint64 before = call("/statistics").object().value(counter).toVariant().toLongLong();
    // The writers wait for this flag, so that they run at the same time and not one after the
    // other as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because it changes with the loop. What is captured by reference
        // outlives the threads, since they are joined before the test ends.
        writers.emplace_back([&, t, counter] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < updatesPerThread; ++i) {
                pylvan->statistics().addValue(counter, 1);
                policy.incUsage(id, 1);
                // On every hundredth step a text is set under a name of the thread's own, so the
                // table also gains new entries while it is being read. That makes 20 calls per
                // thread.
                if (i % 100 == 0)
                    pylvan->statistics().setStringStatistic(QStringLiteral("test.monitoring.writer%1").arg(t), "on");
            }
        });
    }
    go = true;
    int answers = 0;
    while (answers < 20) {
        const Reply statistics = call("/statistics");
        const Reply storage = call("/storagepolicy/storage");
        EXPECT_EQ(statistics.status, 200);
        EXPECT_TRUE(statistics.object().contains("general.revision.pylvan"));
        bool isNumber = false;
        // The text must convert to a number as a whole; a torn or partly written figure would fail
        // here.
        storage.object().value("storage_used").toString().toULongLong(&isNumber);
        EXPECT_TRUE(isNumber) << storage.body.toStdString();
        ++answers;
    }
    // After the joins no update is outstanding, so the figures read below are final.
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(call("/storagepolicy/storage").object().value("storage_used").toString(),
              QString::number(policy.usedSpace()));
    // Three threads with 2000 updates each make 6000 bytes. Other stores may add to the sum, so
    // this is a lower bound, while the counter below must match exactly.
    EXPECT_GE(policy.usedSpace(), quint64(3 * updatesPerThread));
    const QJsonObject last = call("/statistics").object();
    EXPECT_EQ(last.value(counter).toVariant().toLongLong(), before + 3 * updatesPerThread)
        << QJsonDocument(last).toJson().toStdString();
    policy.unregisterStore(id, &store);
}

} // namespace

} // namespace MonitoringRoutesTestLocal
