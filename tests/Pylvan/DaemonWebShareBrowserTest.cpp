// A shared file fetched in a real browser: headless Chromium, driven by
// Playwright (tests/Pylvan/WebShare/webSharePage.mjs), opens the link on
// daemon B's web-share site while daemon A, which holds the project, serves
// it. The pages show the states they should, the click saves the exact
// bytes, no request leaves for an outside host unrouted and none that is
// routed carries the ticket; markup in the site's answers never runs.
// Screenshots of each state go to tests/artefacts/webshare-browser/ in the
// build tree.
//
// Playwright comes from npm: tests/package.json and its lock file are
// installed with "npm ci" into the build tree when the lock file changed.
// Without node, npm's packages or /usr/bin/chromium the tests skip.
#include "Daemon.h"
#include "WebShareDaemons.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

namespace DaemonWebShareBrowserTestLocal {

namespace {

using WebShareDaemons::Pair;

const QString browserToolPassword = QStringLiteral("browser pw");
const QString browserChromium = QStringLiteral("/usr/bin/chromium");
// The shared file: a name with a space, 5 MiB of random bytes.
const QString browserSharedName = QStringLiteral("field notes.bin");
constexpr int browserSharedSize = 5 * 1024 * 1024;

const QString browserBuildDirectory = QStringLiteral(PYLVAN_TEST_BUILD_DIR);
const QString browserSourceDirectory = QStringLiteral(PYLVAN_SOURCE_DIR);

struct BrowserToolResult {
    int exitCode = -1;
    QString out;
    QString err;
};

BrowserToolResult runBrowserProcess(const QString& program, const QStringList& arguments, int timeoutMs,
                                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                                    const QString& workingDirectory = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    BrowserToolResult result;
    if (!process.waitForStarted(30000)) {
        result.err = program + ": " + process.errorString();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = program + " did not end in time\n";
    }
    if (process.exitStatus() == QProcess::NormalExit && result.err.isEmpty())
        result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err += QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The jail tool's one output line of a command that must succeed.
QString browserJailTool(const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QDir::tempPath());
    const BrowserToolResult result = runBrowserProcess(PYLVAN_JAIL_TOOL, arguments, 300000, environment);
    EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << result.err.toStdString();
    return result.out;
}

// Installs Playwright into the build tree with "npm ci" unless the lock file
// it was installed from is the current one; the installed directory, or the
// reason there is none.
struct BrowserModules {
    QString directory;
    QString missing;
};

BrowserModules installBrowserModules()
{
    if (QStandardPaths::findExecutable("node").isEmpty())
        return {{}, "node is not installed"};
    if (!QFileInfo(browserChromium).isExecutable())
        return {{}, "chromium is not installed (" + browserChromium + ")"};
    const QString directory = browserBuildDirectory + "/browser-modules";
    QDir().mkpath(directory);
    const QString lockName = directory + "/.install-lock";
    QLockFile lock(lockName);
    lock.setStaleLockTime(0);
    if (!lock.tryLock(600000))
        return {{}, "another test holds " + lockName};

    const QByteArray lockFile = TestSupport::readFile(browserSourceDirectory + "/tests/package-lock.json");
    const QString stamp = directory + "/.installed-from";
    if (TestSupport::readFile(stamp) == lockFile && QFileInfo::exists(directory + "/node_modules/playwright-core"))
        return {directory, {}};
    if (QStandardPaths::findExecutable("npm").isEmpty())
        return {{}, "npm is not installed"};
    QFile::remove(stamp);
    for (const char* name : {"package.json", "package-lock.json"}) {
        QFile::remove(directory + "/" + name);
        if (!QFile::copy(browserSourceDirectory + "/tests/" + name, directory + "/" + name))
            return {{}, QString("could not copy %1 to %2").arg(name, directory)};
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1");
    const BrowserToolResult npm = runBrowserProcess(
        "npm", {"ci", "--ignore-scripts", "--no-audit", "--no-fund"}, 300000, environment, directory);
    if (npm.exitCode != 0)
        return {{}, "npm ci failed: " + npm.err.right(2000)};
    TestSupport::writeFile(stamp, lockFile);
    return {directory, {}};
}

// The outside hosts the page may ask, each routed by the script.
const QStringList browserRoutedHosts = {"fonts.googleapis.com", "code.jquery.com", "api.unsplash.com"};

class DaemonWebShareBrowserTest : public ::testing::Test {
protected:
    // Once for the suite: Playwright, and A's jail with the project, the file
    // and a ticket for it (made by a first run of A and the jail tool).
    static void SetUpTestSuite()
    {
        _modules = new BrowserModules(installBrowserModules());
        if (!_modules->missing.isEmpty())
            return;
        _jails = new QTemporaryDir();
        const QString jail = _jails->filePath("a");
        const quint16 port = WebShareDaemons::freePort();
        DaemonSupport::configureJail(jail, {{"CommandServer/Enabled", true},
                                            {"CommandServer/password", browserToolPassword},
                                            {"CommandServer/Port", port},
                                            {"Peer/BroadCaster", false}});
        QString uuid;
        {
            DaemonSupport::Node node(jail);
            if (!node.startUp()) {
                _setUpFailure = "A did not start\n" + node.log();
                return;
            }
            _aKey = node.key();
            uuid = QString::fromUtf8(WebShareDaemons::shellNear(
                node.daemon.pid(), QStringLiteral("curl -s -u 'admin:%1' -X POST -d '{\"name\":\"shared\"}' "
                                                  "http://127.0.0.1:%2/projects | jq -r .uuid")
                                       .arg(browserToolPassword)
                                       .arg(port)));
            // Its certificate stays in its peer cache for B to learn.
            for (int waited = 0; !QFileInfo::exists(node.certificateFile()) && waited < 30000; waited += 50)
                QThread::msleep(50);
            const TestSupport::ChildResult end = node.stop();
            if (uuid.size() != 22 || !end.exited || end.exitCode != 0) {
                _setUpFailure = "no project made: " + uuid + "\n" + end.err;
                return;
            }
        }
        QByteArray content(browserSharedSize, '\0');
        QRandomGenerator(122).fillRange(reinterpret_cast<quint32*>(content.data()), browserSharedSize / 4);
        _sha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        const QString tree = _jails->filePath("tree");
        QDir().mkpath(tree);
        TestSupport::writeFile(tree + "/" + browserSharedName, content);
        if (browserJailTool({"commit", jail, uuid, tree}).isEmpty()) {
            _setUpFailure = "the commit failed";
            return;
        }
        _ticket = browserJailTool({"ticket", jail, uuid, "/" + browserSharedName});
        if (_ticket.isEmpty())
            _setUpFailure = "no ticket";
    }

    static void TearDownTestSuite()
    {
        delete _jails;
        _jails = nullptr;
        delete _modules;
        _modules = nullptr;
    }

    void SetUp() override
    {
        if (!_modules->missing.isEmpty())
            GTEST_SKIP() << _modules->missing.toStdString();
        ASSERT_TRUE(_setUpFailure.isEmpty()) << _setUpFailure.toStdString();
        ASSERT_TRUE(_dir.isValid());
        _pair = std::make_unique<Pair>(_jails->filePath("a"), _dir.filePath("b"));
    }

    void TearDown() override
    {
        if (_bRuns)
            DaemonSupport::expectCleanEnd(_pair->b.stop());
        if (_aRuns)
            DaemonSupport::expectCleanEnd(_pair->a.stop());
    }

    bool startBoth()
    {
        _aRuns = _bRuns = true;
        return _pair->startUp();
    }

    bool startSiteAlone()
    {
        _bRuns = true;
        return _pair->startSiteAlone();
    }

    // B alone, with A's certificate as A's first run left it: B knows the
    // ticket's author, who is not running.
    bool startSiteWithoutA()
    {
        const QString name = "/peers/" + _aKey + ".PeerCertificate";
        QDir().mkpath(_pair->b.jail + "/peers");
        EXPECT_TRUE(QFile::copy(_pair->a.jail + name, _pair->b.jail + name)) << name.toStdString();
        return startSiteAlone();
    }

    static QString artefacts(const QString& test)
    {
        return browserBuildDirectory + "/artefacts/webshare-browser/" + test;
    }

    // Runs the page script with the scenarios in B's network; its JSON.
    QJsonObject runPages(const QStringList& scenarios, const QString& artefactDirectory)
    {
        QDir(artefactDirectory).removeRecursively();
        QJsonObject settings{{"modules", _modules->directory},
                             {"chromium", browserChromium},
                             {"site", _pair->siteUrl()},
                             {"ticket", _ticket},
                             {"artefacts", artefactDirectory},
                             {"downloads", _dir.filePath("downloads")},
                             {"scenarios", QJsonArray::fromStringList(scenarios)}};
        const QString settingsFile = _dir.filePath("page-settings.json");
        TestSupport::writeFile(settingsFile, QJsonDocument(settings).toJson());
        const auto [program, arguments] =
            WebShareDaemons::commandNear(_pair->b.daemon.pid(), "node",
                                         {browserSourceDirectory + "/tests/Pylvan/WebShare/webSharePage.mjs", settingsFile});
        const BrowserToolResult run = runBrowserProcess(program, arguments, 170000);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString() << "\n" << run.err.toStdString();
        const QJsonObject result = document.object();
        for (const QString& name : scenarios)
            EXPECT_FALSE(result["scenarios"][name].toObject().contains("failed"))
                << name.toStdString() << ": "
                << result["scenarios"][name]["failed"].toString().toStdString() << "\n"
                << run.err.right(4000).toStdString();
        expectPrivate(result);
        return result;
    }

    // Every outside request was routed, to one of the three hosts, and none
    // carries the ticket in its URL or its Referer.
    void expectPrivate(const QJsonObject& result) const
    {
        QSet<QString> routedUrls;
        for (const QJsonValue& entry : result["routed"].toArray()) {
            const QString url = entry["url"].toString();
            routedUrls.insert(url);
            EXPECT_TRUE(browserRoutedHosts.contains(QUrl(url).host())) << url.toStdString();
            EXPECT_FALSE(url.contains(_ticket)) << url.toStdString();
            EXPECT_FALSE(entry["referer"].toString().contains(_ticket)) << entry["referer"].toString().toStdString();
            EXPECT_FALSE(entry["referer"].toString().contains("qs=")) << entry["referer"].toString().toStdString();
        }
        for (const QJsonValue& entry : result["requests"].toArray()) {
            const QString url = entry["url"].toString();
            if (QUrl(url).host() != "127.0.0.1") {
                EXPECT_TRUE(routedUrls.contains(url)) << "not routed: " << url.toStdString();
            }
        }
    }

    static void expectPng(const QJsonValue& path)
    {
        const QByteArray bytes = TestSupport::readFile(path.toString());
        EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n")) << path.toString().toStdString();
    }

    static void expectQuiet(const QJsonObject& scenario)
    {
        EXPECT_EQ(scenario["dialogs"].toArray().size(), 0) << QJsonDocument(scenario).toJson().toStdString();
        EXPECT_EQ(scenario["pageErrors"].toArray().size(), 0) << QJsonDocument(scenario).toJson().toStdString();
        EXPECT_EQ(scenario["consoleErrors"].toArray().size(), 0) << QJsonDocument(scenario).toJson().toStdString();
    }

    // The six requests of one series, 2000 ms apart on the page's clock.
    static void expectSeries(const QJsonArray& times)
    {
        ASSERT_EQ(times.size(), 6);
        for (int i = 1; i < 6; ++i)
            EXPECT_EQ(times[i].toDouble() - times[i - 1].toDouble(), 2000.0) << i;
    }

    QTemporaryDir _dir;
    std::unique_ptr<Pair> _pair;
    bool _aRuns = false;
    bool _bRuns = false;

    static BrowserModules* _modules;
    static QTemporaryDir* _jails;
    static QString _ticket;
    static QByteArray _sha256;
    static QString _setUpFailure;
    static QString _aKey;
};

BrowserModules* DaemonWebShareBrowserTest::_modules = nullptr;
QTemporaryDir* DaemonWebShareBrowserTest::_jails = nullptr;
QString DaemonWebShareBrowserTest::_ticket;
QByteArray DaemonWebShareBrowserTest::_sha256;
QString DaemonWebShareBrowserTest::_setUpFailure;
QString DaemonWebShareBrowserTest::_aKey;

} // namespace

// The site's files, the download page finding the file through A, the click
// saving it under its name while the photo service is refused; the
// photograph answered.
TEST_F(DaemonWebShareBrowserTest, ThePageFindsTheFileAndTheClickSavesIt)
{
    ASSERT_TRUE(startBoth());
    const QJsonObject result =
        runPages({"resources", "download", "photo"}, artefacts("ThePageFindsTheFileAndTheClickSavesIt"));
    const QJsonObject scenarios = result["scenarios"].toObject();

    const QJsonObject files = scenarios["resources"]["files"].toObject();
    const QMap<QString, QString> types{{"download.html", "text/html; charset=utf-8"},
                                       {"download.js", "text/javascript; charset=utf-8"},
                                       {"style.css", "text/css; charset=utf-8"},
                                       {"error.html", "text/html; charset=utf-8"},
                                       {"logo.svg", "image/svg+xml"},
                                       {"ripple.svg", "image/svg+xml"},
                                       {"notfound.svg", "image/svg+xml"},
                                       {"download.svg", "image/svg+xml"}};
    EXPECT_EQ(files.size(), 8);
    for (auto it = types.begin(); it != types.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QByteArray source = TestSupport::readFile(browserSourceDirectory + "/resources/WebShare/" + it.key());
        EXPECT_EQ(files[it.key()]["status"].toInt(), 200);
        EXPECT_EQ(files[it.key()]["type"].toString(), it.value());
        EXPECT_EQ(files[it.key()]["size"].toInt(), source.size());
        EXPECT_EQ(files[it.key()]["sha256"].toString().toLatin1(),
                  QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex());
    }
    EXPECT_TRUE(TestSupport::readFile(browserSourceDirectory + "/resources/WebShare/error.html").contains("<p>%1</p>"));
    EXPECT_EQ(scenarios["resources"]["errorPage"]["text"].toString(),
              "There was an error preparing your download.\nInvalid json document.");
    expectPng(scenarios["resources"]["errorPage"]["screenshot"]);

    const QJsonObject download = scenarios["download"].toObject();
    EXPECT_EQ(download["title"].toString(), "Pylvan file share");
    EXPECT_EQ(download["blocks"].toArray(), QJsonArray{"download"});
    EXPECT_EQ(download["href"].toString(), "/download/" + _ticket);
    EXPECT_TRUE(download["hasDownloadAttribute"].toBool());
    EXPECT_EQ(download["fileName"].toString(), browserSharedName);
    EXPECT_EQ(download["size"].toInt(), browserSharedSize);
    EXPECT_EQ(download["sha256"].toString().toLatin1(), _sha256);
    // The photo service was refused: the plain background stays.
    EXPECT_EQ(download["artwork"]["display"].toString(), "none");
    EXPECT_EQ(download["artwork"]["backgroundImage"].toString(), "none");
    expectPng(download["screenshot"]);
    expectQuiet(download);

    const QJsonObject photo = scenarios["photo"].toObject();
    EXPECT_EQ(photo["style"]["backgroundImage"].toString(), QString("url(\"%1/logo.svg\")").arg(_pair->siteUrl()));
    EXPECT_EQ(photo["style"]["backgroundSize"].toString(), "cover");
    EXPECT_EQ(photo["style"]["display"].toString(), "block");
    const QUrl photoUrl(photo["photoUrl"].toString());
    const QUrlQuery query(photoUrl.query());
    EXPECT_EQ(query.queryItemValue("client_id").size(), 64);
    EXPECT_FALSE(query.queryItemValue("collections").isEmpty());
    EXPECT_EQ(query.queryItemValue("w"), "1024");
    EXPECT_EQ(query.queryItemValue("h"), "700");
    expectPng(photo["screenshot"]);
    expectQuiet(photo);

    // All three outside services were asked, and only through the routes.
    QSet<QString> actions;
    for (const QJsonValue& entry : result["routed"].toArray())
        actions.insert(entry["action"].toString());
    EXPECT_EQ(actions, (QSet<QString>{"jquery", "css", "photo", "abort"}));
}

// With A stopped B finds no peer: six requests 2000 ms apart, then
// "failure"; "try again" starts a new series; without "qs" the same.
TEST_F(DaemonWebShareBrowserTest, WithoutAPeerSixRequestsThenFailure)
{
    ASSERT_TRUE(startSiteWithoutA());
    const QJsonObject result = runPages({"noPeer", "noTicket"}, artefacts("WithoutAPeerSixRequestsThenFailure"));
    const QJsonObject noPeer = result["scenarios"]["noPeer"].toObject();
    expectSeries(noPeer["firstTimes"].toArray());
    const QJsonArray all = noPeer["allTimes"].toArray();
    ASSERT_EQ(all.size(), 12);
    expectSeries(QJsonArray::fromVariantList(all.toVariantList().mid(6)));
    EXPECT_EQ(noPeer["afterFirst"]["blocks"].toArray(), QJsonArray{"failure"});
    EXPECT_EQ(noPeer["afterFirst"]["requests"].toInt(), 6);
    EXPECT_TRUE(noPeer["afterFirst"]["failureText"].toString().contains("Can't find any peers that are currently online."));
    EXPECT_TRUE(noPeer["afterFirst"]["failureText"].toString().contains("Please try again later."));
    EXPECT_EQ(noPeer["blocksAfterClick"].toArray(), QJsonArray{"scanning"});
    EXPECT_EQ(noPeer["afterSecond"]["blocks"].toArray(), QJsonArray{"failure"});
    EXPECT_EQ(noPeer["afterSecond"]["requests"].toInt(), 12);
    for (const QJsonValue& url : noPeer["urls"].toArray())
        EXPECT_EQ(url.toString(), _pair->siteUrl() + "/quickshare/" + _ticket);
    for (const QJsonValue& status : noPeer["statuses"].toArray())
        EXPECT_GE(status.toInt(), 500) << status.toInt();
    EXPECT_EQ(noPeer["consoleLogs"].toArray().size(), 2);
    expectPng(noPeer["afterFirst"]["screenshot"]);
    expectPng(artefacts("WithoutAPeerSixRequestsThenFailure") + "/scanning.png");
    expectQuiet(noPeer);

    const QJsonObject noTicket = result["scenarios"]["noTicket"].toObject();
    expectSeries(noTicket["times"].toArray());
    EXPECT_EQ(noTicket["blocks"].toArray(), QJsonArray{"failure"});
    EXPECT_EQ(noTicket["urls"].toArray().size(), 6);
    for (const QJsonValue& url : noTicket["urls"].toArray())
        EXPECT_EQ(url.toString(), _pair->siteUrl() + "/quickshare/");
    for (const QJsonValue& status : noTicket["statuses"].toArray())
        EXPECT_GE(status.toInt(), 400) << status.toInt();
    expectPng(noTicket["screenshot"]);
    expectQuiet(noTicket);
}

// Markup in a metadata answer's "downloadURL" and "fileName" and in an error's
// "title" (answered by the script in place of the site, which runs alone):
// it only ever becomes the link's href or a console line; no script runs,
// no element enters the page, no dialog opens.
TEST_F(DaemonWebShareBrowserTest, MarkupInTheAnswersRunsNothing)
{
    ASSERT_TRUE(startSiteAlone());
    const QJsonObject result = runPages({"hostile"}, artefacts("MarkupInTheAnswersRunsNothing"));
    const QJsonObject hostile = result["scenarios"]["hostile"].toObject();
    EXPECT_TRUE(hostile["href"].toString().startsWith("\"><script>")) << hostile["href"].toString().toStdString();
    EXPECT_EQ(hostile["elementsAfterSuccess"].toInt(), hostile["elementsAfterFailure"].toInt());
    EXPECT_GT(hostile["elementsAfterSuccess"].toInt(), 0);
    EXPECT_TRUE(hostile["pwned"].isNull()) << hostile["pwned"].toString().toStdString();
    EXPECT_EQ(hostile["blocks"].toArray(), QJsonArray{"failure"});
    EXPECT_EQ(hostile["errorRequests"].toInt(), 6);
    expectPng(hostile["screenshot"]);
    expectPng(hostile["failureScreenshot"]);
    expectQuiet(hostile);
}

// Three pages download the same file from B at once while A serves them.
TEST_F(DaemonWebShareBrowserTest, ThreePagesDownloadAtOnce)
{
    ASSERT_TRUE(startBoth());
    const QJsonObject result = runPages({"concurrent"}, artefacts("ThreePagesDownloadAtOnce"));
    const QJsonArray downloads = result["scenarios"]["concurrent"]["downloads"].toArray();
    ASSERT_EQ(downloads.size(), 3);
    for (const QJsonValue& download : downloads) {
        EXPECT_EQ(download["fileName"].toString(), browserSharedName);
        EXPECT_EQ(download["size"].toInt(), browserSharedSize);
        EXPECT_EQ(download["sha256"].toString().toLatin1(), _sha256);
    }
    expectPng(result["scenarios"]["concurrent"]["screenshot"]);
}

} // namespace DaemonWebShareBrowserTestLocal
