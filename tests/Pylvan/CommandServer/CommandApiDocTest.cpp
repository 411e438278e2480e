// docs/command-api.md against the routes the daemon serves: the routers the
// application object mounts (read from their route tables, with every
// optional route switched on) and the metrics server's router. Each route is
// a heading "### `METHOD /path`" in the document (the metrics server's with
// " (metrics server)" after it); one missing from the document, or one the
// document names that no router serves, fails. The names the document lists
// (states, roles, download types) and its project-name rule are held
// against the code too, and so are the statuses: every status a route's code
// names (in its router's source, in the route's own function and in the
// functions of the same file it calls) is listed in the route's section.
// The answers the document's conventions give for request bodies that are
// no JSON object and for the two refused framing headers are asked of the
// running command server, row by row of the document's tables.
#include "ApiClient.h"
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
#include "Wemba/HTTP/Server.h"
#include "Wemba/HTTP/Status.h"
#include "Wemba/Util/Enum.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <tuple>

namespace CommandApiDocTestLocal {

namespace {

const QString commandApiDocPath = QStringLiteral(PYLVAN_SOURCE_DIR "/docs/command-api.md");
const QString commandServerSourceDir = QStringLiteral(PYLVAN_SOURCE_DIR "/Pylvan/CommandServer/");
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

// The rows of the markdown table whose header row is the given one, each
// as its trimmed cells; the table ends at the first line that is no row.
QList<QStringList> tableRows(const QString& markdown, const QString& header)
{
    QList<QStringList> rows;
    bool inTable = false;
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        const QString row = line.trimmed();
        if (!inTable) {
            inTable = row == header;
            continue;
        }
        if (!row.startsWith(QLatin1Char('|')))
            break;
        if (row.startsWith(QLatin1String("|---")))
            continue;
        QStringList cells = row.mid(1, row.size() - 2).split(QLatin1Char('|'));
        for (QString& cell : cells)
            cell = cell.trimmed();
        rows << cells;
    }
    return rows;
}

// The text of the first code span of a cell, empty without one.
QString firstCodeSpan(const QString& cell)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("`([^`]+)`")).match(cell);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The status a cell states in bold, 0 without one.
int boldStatus(const QString& cell)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral(R"(\*\*([1-5]\d\d)\*\*)")).match(cell);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The source text without its comments (string literals in the routers hold
// no "//").
QString sourceWithoutComments(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    text.remove(QRegularExpression(QStringLiteral(R"(//[^\n]*)")));
    return text;
}

// The functions a source defines at its top level (header lines, then "{"
// and "}" alone at the start of a line), by name: overloads share one name,
// their bodies joined.
QMap<QString, QString> sourceFunctions(const QString& source)
{
    QMap<QString, QString> functions;
    const QRegularExpression nameBeforeParenthesis(QStringLiteral(R"((\w+)\s*\()"));
    QString header;
    QString body;
    bool inBody = false;
    for (const QString& line : source.split(QLatin1Char('\n'))) {
        if (inBody) {
            body += line + QLatin1Char('\n');
            if (line == QLatin1String("}")) {
                const QRegularExpressionMatch name = nameBeforeParenthesis.match(header);
                if (name.hasMatch())
                    functions[name.captured(1)] += body;
                inBody = false;
                header.clear();
            }
            continue;
        }
        if (line == QLatin1String("{")) {
            inBody = true;
            body.clear();
            continue;
        }
        if (line.trimmed().isEmpty() || line.endsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1String("namespace")) || line.startsWith(QLatin1Char('}')))
            header.clear();
        else
            header += line + QLatin1Char('\n');
    }
    return functions;
}

// The text from the opening parenthesis at the position to its match.
QString parenthesised(const QString& text, int open)
{
    int depth = 0;
    for (int i = open; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('('))
            ++depth;
        else if (text[i] == QLatin1Char(')') && --depth == 0)
            return text.mid(open, i - open + 1);
    }
    return text.mid(open);
}

// The codes of the statuses the code names, HTTP::Status::<Name>, and of
// the shared body helper, which refuses with 400.
QSet<int> namedStatuses(const QString& code)
{
    static const QMap<QString, int> codes{
        {"Ok", HTTP::Status::Ok.code()},
        {"Created", HTTP::Status::Created.code()},
        {"NoContent", HTTP::Status::NoContent.code()},
        {"BadRequest", HTTP::Status::BadRequest.code()},
        {"Forbidden", HTTP::Status::Forbidden.code()},
        {"NotFound", HTTP::Status::NotFound.code()},
        {"MethodNotAllowed", HTTP::Status::MethodNotAllowed.code()},
        {"NotAcceptable", HTTP::Status::NotAcceptable.code()},
        {"Conflict", HTTP::Status::Conflict.code()},
        {"PayloadTooLarge", HTTP::Status::PayloadTooLarge.code()},
        {"UnsupportedMediaType", HTTP::Status::UnsupportedMediaType.code()},
        {"TooManyRequests", HTTP::Status::TooManyRequests.code()},
        {"InternalServerError", HTTP::Status::InternalServerError.code()},
        {"ServiceUnavailable", HTTP::Status::ServiceUnavailable.code()},
    };
    QSet<int> found;
    const QRegularExpression status(QStringLiteral(R"(Status::(\w+))"));
    for (auto it = status.globalMatch(code); it.hasNext();) {
        const QString name = it.next().captured(1);
        EXPECT_TRUE(codes.contains(name)) << "a status this test does not know: " << name.toStdString();
        if (codes.contains(name))
            found.insert(codes.value(name));
    }
    if (code.contains(QLatin1String("JsonBody::object(")))
        found.insert(HTTP::Status::BadRequest.code());
    return found;
}

// Per route of the router's source ("METHOD /mount/pattern"), the codes of
// the statuses its code names: the route's member function and every
// function of the file it reaches through calls, or the route's lambda.
QMap<QString, QSet<int>> routeStatuses(const QString& routerName, const QString& segment, const QString& suffix)
{
    QMap<QString, QSet<int>> routes;
    const QString source = sourceWithoutComments(commandServerSourceDir + routerName + QStringLiteral(".cpp"));
    EXPECT_FALSE(source.isEmpty()) << routerName.toStdString();
    const QMap<QString, QString> functions = sourceFunctions(source);
    const QRegularExpression addRoute(QStringLiteral(R"(addRoute\((?:HTTP::)?Method::(\w+),\s*([^,]+),)"));
    const QRegularExpression literal(QStringLiteral(R"re(^QStringLiteral\("([^"]*)"\)$)re"));
    for (auto it = addRoute.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString patternCode = match.captured(2).trimmed();
        QString pattern;
        if (literal.match(patternCode).hasMatch()) {
            pattern = literal.match(patternCode).captured(1);
        } else if (patternCode != QLatin1String("QString()")) {
            // A name given its pattern before.
            const QRegularExpression definition(QStringLiteral(R"re(\b%1\s*=\s*QStringLiteral\("([^"]*)"\))re")
                                                    .arg(QRegularExpression::escape(patternCode)));
            const QRegularExpressionMatch defined = definition.match(source);
            EXPECT_TRUE(defined.hasMatch()) << routerName.toStdString() << ": " << patternCode.toStdString();
            pattern = defined.captured(1);
        }
        const QString call = parenthesised(source, match.capturedStart(0) + int(qstrlen("addRoute")));
        const QRegularExpressionMatch member = QRegularExpression(QStringLiteral(R"(&\w+::(\w+)\s*\)$)")).match(call);
        QString code = call;
        if (member.hasMatch()) {
            // The member and what it calls of this file, transitively.
            QStringList work{member.captured(1)};
            QSet<QString> reached;
            while (!work.isEmpty()) {
                const QString name = work.takeFirst();
                if (reached.contains(name) || !functions.contains(name))
                    continue;
                reached.insert(name);
                const QString body = functions.value(name);
                code += body;
                for (auto f = functions.begin(); f != functions.end(); ++f) {
                    if (!reached.contains(f.key()) &&
                        body.contains(QRegularExpression(QStringLiteral(R"(\b%1\s*\()").arg(f.key()))))
                        work << f.key();
                }
            }
            EXPECT_TRUE(reached.contains(member.captured(1))) << routerName.toStdString() << "::"
                                                              << member.captured(1).toStdString();
        }
        const HTTP::Method method = HTTP::Method::GET.name() == match.captured(1)    ? HTTP::Method::GET
                                    : HTTP::Method::PUT.name() == match.captured(1)  ? HTTP::Method::PUT
                                    : HTTP::Method::POST.name() == match.captured(1) ? HTTP::Method::POST
                                                                                     : HTTP::Method::DELETE;
        EXPECT_EQ(method.name(), match.captured(1));
        routes[routeText(method, segment, pattern) + suffix] += namedStatuses(code);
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

    // The port of the command server, the one HTTP server of this daemon.
    quint16 commandServerPort() const
    {
        const QList<HTTP::Server*> servers = _pylvan->findChildren<HTTP::Server*>();
        EXPECT_EQ(servers.size(), 1);
        return servers.isEmpty() ? 0 : servers.first()->serverPort();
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

TEST_F(CommandApiDocTest, EveryStatusARouteRaisesIsListedInItsSection)
{
    const QMap<QString, QString> documented = documentedRoutes(readDocument());
    ASSERT_FALSE(documented.isEmpty());
    const QList<std::tuple<QString, QString, QString>> routers{
        {"SelfRouter", "", ""},
        {"AboutRouter", "about", ""},
        {"ProjectRouter", "projects", ""},
        {"ConfigRouter", "config", ""},
        {"NetworkRouter", "network", ""},
        {"IdentityRouter", "identity", ""},
        {"EventLogRouter", "eventlog", ""},
        {"StatisticsRouter", "statistics", ""},
        {"PerformanceMonitorRouter", "performance", ""},
        {"StoragePolicyRouter", "storagepolicy", ""},
        {"RealmRouter", "realm", ""},
        {"PrometheusRouter", "", metricsServerSuffix},
    };
    QMap<QString, QSet<int>> statuses;
    for (const auto& router : routers) {
        const QMap<QString, QSet<int>> found =
            routeStatuses(std::get<0>(router), std::get<1>(router), std::get<2>(router));
        for (auto it = found.begin(); it != found.end(); ++it)
            statuses[it.key()] += it.value();
    }
    // Every served route was found in the sources.
    for (const QString& route : servedRoutes())
        EXPECT_TRUE(statuses.contains(route)) << route.toStdString() << " not found in its router's source";
    // Some of the statuses the sources raise, found as they should be.
    EXPECT_TRUE(statuses.value("POST /projects/:id/members").contains(403));
    EXPECT_TRUE(statuses.value("DELETE /projects/:id/members/:key").contains(404));
    EXPECT_TRUE(statuses.value("PUT /config/store_template/content").contains(400));
    EXPECT_TRUE(statuses.value("GET /network/peers/:key/certificate").contains(406));

    for (auto it = statuses.begin(); it != statuses.end(); ++it) {
        const QString section = documented.value(it.key());
        QList<int> codes = it.value().values();
        std::sort(codes.begin(), codes.end());
        for (int code : codes) {
            const QString bold = QStringLiteral("**%1**").arg(code);
            const QString row = QStringLiteral("| %1 |").arg(code);
            EXPECT_TRUE(section.contains(bold) || section.contains(row))
                << it.key().toStdString() << " can answer " << code << ", its section does not list it";
        }
    }
}

TEST_F(CommandApiDocTest, TheServerAnswersBodiesThatAreNoJsonObjectAsTheConventionsSay)
{
    const QList<QStringList> rows = tableRows(readDocument(), QStringLiteral("| The body | Example | Answer |"));
    // Each kind of body the conventions promise an answer for has its row.
    QStringList kinds;
    for (const QStringList& row : rows)
        kinds << row.value(0);
    EXPECT_EQ(kinds, QStringList({"empty", "not JSON", "a JSON string", "a JSON number", "`true`, `false` or `null`",
                                  "a JSON array"}));

    const quint16 port = commandServerPort();
    ASSERT_NE(port, 0);
    const ApiTest::HeaderList credentials{{"Authorization", ApiTest::basic("admin", "pw")}};
    const QByteArray infoBefore = ApiTest::call(port, "GET", "/info", {}, credentials).body;
    for (const QStringList& row : rows) {
        ASSERT_EQ(row.size(), 3) << row.join('|').toStdString();
        const QByteArray body = firstCodeSpan(row.at(1)).toUtf8();
        const int status = boldStatus(row.at(2));
        const QString title = firstCodeSpan(row.at(2));
        ASSERT_NE(status, 0) << row.join('|').toStdString();
        EXPECT_EQ(body.isEmpty(), row.at(0) == QLatin1String("empty")) << row.join('|').toStdString();
        for (const char* route : {"PUT /info", "POST /projects", "PUT /config/store_template/content"}) {
            SCOPED_TRACE(std::string(route) + " with the body " + body.toStdString());
            const QList<QByteArray> request = QByteArray(route).split(' ');
            const ApiTest::Reply reply = ApiTest::call(port, request.at(0), request.at(1), body, credentials);
            EXPECT_EQ(reply.status, status);
            EXPECT_EQ(reply.title().toStdString(), title.toStdString());
            EXPECT_EQ(reply.header("Content-Type"), QByteArray("application/problem+json"));
        }
    }
    // Nothing was changed.
    EXPECT_EQ(ApiTest::call(port, "GET", "/info", {}, credentials).body, infoBefore);
    const ApiTest::Reply projects = ApiTest::call(port, "GET", "/projects", {}, credentials);
    EXPECT_TRUE(projects.json().isArray() && projects.array().isEmpty()) << projects.body.toStdString();
}

TEST_F(CommandApiDocTest, TheServerRefusesTheFramingHeadersAsTheConventionsSay)
{
    const QList<QStringList> rows = tableRows(readDocument(), QStringLiteral("| A request with | Answer |"));
    ASSERT_EQ(rows.size(), 2);
    const quint16 port = commandServerPort();
    ASSERT_NE(port, 0);
    for (const QStringList& row : rows) {
        ASSERT_EQ(row.size(), 2) << row.join('|').toStdString();
        const QByteArray header = firstCodeSpan(row.at(0)).toUtf8();
        const int status = boldStatus(row.at(1));
        ASSERT_TRUE(header == "Expect: 100-continue" || header == "Transfer-Encoding: chunked") << header.toStdString();
        ASSERT_NE(status, 0);
        EXPECT_TRUE(row.at(1).contains(QLatin1String("empty body"))) << row.at(1).toStdString();
        EXPECT_TRUE(row.at(1).contains(QLatin1String("closed"))) << row.at(1).toStdString();
        // As curl sends them: the body held back for the 100 Continue, or
        // the body in chunks.
        const bool chunked = header.startsWith("Transfer-Encoding");
        const QByteArray framing = chunked ? QByteArray() : QByteArray("Content-Length: 16\r\n");
        const QByteArray body = chunked ? QByteArray("11\r\n{\"name\": \"chunk\"}\r\n0\r\n\r\n") : QByteArray();
        // Answered before the credentials are checked: the same with them
        // and without.
        const QByteArray credentials = "Authorization: " + ApiTest::basic("admin", "pw") + "\r\n";
        for (const QByteArray& authorization : {credentials, QByteArray()}) {
            SCOPED_TRACE(header.toStdString() + (authorization.isEmpty() ? " without credentials" : ""));
            HttpTest::Client client(port);
            client.send("PUT /info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + header + "\r\n" + framing +
                        "\r\n" + body);
            const HttpTest::Answer answer = client.next();
            EXPECT_EQ(answer.status, status);
            EXPECT_TRUE(answer.body.isEmpty()) << answer.body.toStdString();
            EXPECT_TRUE(client.closedByServer());
        }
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
