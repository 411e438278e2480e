// docs/command-api.md against the routes the daemon serves: the routers the
// application object mounts (read from their route tables, with every
// optional route switched on) and the metrics server's router. Each route is
// a heading "### `METHOD /path`" in the document (the metrics server's with
// " (metrics server)" after it); one missing from the document, or one the
// document names that no router serves, fails. The names the document lists
// (states, roles, download types) and its project-name rule are held
// against the code too.
#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/CommandServer/PrometheusRouter.h"
#include "Pylvan/Project/DownloadInfo.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Router.h"
#include "Wemba/Util/Enum.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace CommandApiDocTestLocal {

namespace {

const QString commandApiDocPath = QStringLiteral(PYLVAN_SOURCE_DIR "/docs/command-api.md");
const QString metricsServerSuffix = QStringLiteral(" (metrics server)");

QString readDocument()
{
    QFile file(commandApiDocPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// "METHOD /mount/pattern" for one route of a router mounted under the
// segment: "/" for the root's empty pattern.
QString routeText(const HTTP::Method& method, const QString& segment, const QString& pattern)
{
    QString path = segment.isEmpty() ? QString() : QLatin1Char('/') + segment;
    if (!pattern.isEmpty())
        path += pattern.startsWith(QLatin1Char('/')) ? pattern : QLatin1Char('/') + pattern;
    return method.name() + QLatin1Char(' ') + (path.isEmpty() ? QStringLiteral("/") : path);
}

// The routes the document's headings name, as "METHOD /path" (plus the
// metrics server's suffix), and each one's section text up to the next
// heading.
QMap<QString, QString> documentedRoutes(const QString& markdown)
{
    QMap<QString, QString> routes;
    const QRegularExpression heading(QStringLiteral(R"(^#{2,4} `([A-Z]+ /[^`]*)`(.*)$)"));
    QString current;
    bool fenced = false;
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("```")))
            fenced = !fenced;
        if (!fenced && line.startsWith(QLatin1Char('#'))) {
            const QRegularExpressionMatch match = heading.match(line);
            const QString suffix = match.captured(2).trimmed();
            current = !match.hasMatch() ? QString()
                      : suffix.isEmpty() ? match.captured(1)
                                         : match.captured(1) + QLatin1Char(' ') + suffix;
            if (!current.isEmpty())
                routes[current];
            continue;
        }
        if (!current.isEmpty())
            routes[current] += line + QLatin1Char('\n');
    }
    return routes;
}

class CommandApiDocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        auto settings = Settings::fromQSettings(_dir.filePath("Pylvan.ini"));
        // The command API on a free port, with the latency route.
        settings->setValues({{"Networking/Default", false},
                             {"Peer/BroadCaster", false},
                             {"Peer/Latency", true},
                             {"CommandServer/Enabled", true},
                             {"CommandServer/password", "pw"},
                             {"CommandServer/Port", 0}});
        _pylvan = std::make_unique<Pylvan>(PrivateKey::random(), QDir(_dir.path()), std::move(settings), false,
                                           "command-api-doc", nullptr);
    }
    void TearDown() override
    {
        _pylvan.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Every route the daemon serves, as the document writes them.
    QSet<QString> servedRoutes() const
    {
        QSet<QString> served;
        const CommandServer::Mounts* mounts = _pylvan->commandServerMounts();
        EXPECT_NE(mounts, nullptr);
        if (!mounts)
            return served;
        for (const auto& mounted : mounts->routers()) {
            for (const auto& route : mounted.second->routeTable())
                served.insert(routeText(route.first, mounted.first, route.second));
        }
        const CommandServer::PrometheusRouter metrics(_pylvan->projectDatabase());
        for (const auto& route : metrics.routeTable())
            served.insert(routeText(route.first, QString(), route.second) + metricsServerSuffix);
        return served;
    }

    QTemporaryDir _dir;
    std::unique_ptr<Pylvan> _pylvan;
};

TEST_F(CommandApiDocTest, EveryServedRouteIsDocumentedAndEveryDocumentedRouteIsServed)
{
    const QMap<QString, QString> documented = documentedRoutes(readDocument());
    ASSERT_FALSE(documented.isEmpty()) << commandApiDocPath.toStdString();
    const QSet<QString> served = servedRoutes();
    // Routes of every router, the root's and the metrics server's among them.
    for (const char* known : {"GET /", "PUT /realm/register", "GET /projects/:id/members/:key",
                              "PUT /network/peers/:key/certificate", "GET /network/latency",
                              "GET / (metrics server)"})
        EXPECT_TRUE(served.contains(QLatin1String(known))) << known;

    QStringList missing;
    for (const QString& route : served) {
        if (!documented.contains(route))
            missing << route;
    }
    missing.sort();
    EXPECT_TRUE(missing.isEmpty()) << "served, missing from docs/command-api.md: "
                                   << missing.join(", ").toStdString();
    QStringList unknown;
    for (const QString& route : documented.keys()) {
        if (!served.contains(route))
            unknown << route;
    }
    EXPECT_TRUE(unknown.isEmpty()) << "in docs/command-api.md, served by no router: "
                                   << unknown.join(", ").toStdString();

    // Each route's section says what it answers and shows a call.
    const QRegularExpression status(QStringLiteral(R"(\*\*[1-5]\d\d\*\*)"));
    for (auto it = documented.begin(); it != documented.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_TRUE(status.match(it.value()).hasMatch()) << "no status code";
        EXPECT_TRUE(it.value().contains(QLatin1String("`api ")) || it.value().contains(QLatin1String("`curl ")))
            << "no example call";
    }
}

TEST_F(CommandApiDocTest, TheNamesAndTheProjectNameRuleAreTheCodes)
{
    const QString document = readDocument();
    ASSERT_FALSE(document.isEmpty());
    QStringList names = Enum::names<ProjectDescriptor::State>();
    names << Enum::names<AccessControlListRole>() << Enum::names<DownloadInfo::Type>();
    for (const QString& name : names)
        EXPECT_TRUE(document.contains('`' + name + '`')) << name.toStdString() << " is not named in the document";

    // The rule's punctuation, as the document lists it between "digits, space,
    // full stop and" and ";": each printable ASCII character inside a name is
    // allowed exactly when the document allows it.
    const QRegularExpression rule(QStringLiteral(R"(only ASCII letters, digits, space, full stop and `([^`]+)`)"));
    const QRegularExpressionMatch match = rule.match(QString(document).replace('\n', ' '));
    ASSERT_TRUE(match.hasMatch()) << "the project-name rule is not in the document";
    const QString punctuation = QString(match.captured(1)).remove(' ');
    for (ushort code = 0x21; code < 0x7f; ++code) {
        const QChar c(code);
        const bool allowed = c.isLetterOrNumber() || punctuation.contains(c) || c == QLatin1Char('.');
        EXPECT_EQ(ProjectVersionInfo::validProjectName(QStringLiteral("a") + c + QStringLiteral("b")), allowed)
            << "'" << char(code) << "'";
    }
    EXPECT_TRUE(ProjectVersionInfo::validProjectName(QStringLiteral("a b")));
    EXPECT_TRUE(document.contains(QLatin1String("1 to 100 characters")));
    EXPECT_TRUE(ProjectVersionInfo::validProjectName(QString(100, 'x')));
    EXPECT_FALSE(ProjectVersionInfo::validProjectName(QString(101, 'x')));
    for (const char* edge : {" a", "a ", ".a", "a."})
        EXPECT_FALSE(ProjectVersionInfo::validProjectName(QString::fromLatin1(edge))) << edge;
}

} // namespace

} // namespace CommandApiDocTestLocal
