/*
 * Dispatches requests to a small SiteHandler subclass and checks the status, headers and body of
 * each answer. One route returns a page, the other throws the text taken from its path, so the
 * tests can see how a thrown description ends up in the error page. GoogleTest builds a fresh
 * fixture for each test, and call() turns a method and a path into a dispatched request.
 */
#include "DirectDispatch.h"

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/SiteHandler.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>

namespace SiteHandlerTestLocal {

namespace {

using namespace HTTP;

using DirectDispatch::Answer;

class Site : public SiteHandler {
public:
    Site()
    {
        addRoute(Method::GET, QStringLiteral("/page"), this, &Site::page);
        addRoute(Method::GET, QStringLiteral("/fail/:text"), this, &Site::fail);
    }

private:
    qunique_ptr<Response> page(const Router::Request&)
    {
        return response(Status::Ok, {Header::CachingDisabled}, QStringLiteral("<p>gr\u00fc\u00df</p>"));
    }

    qunique_ptr<Response> fail(const Router::Request& request)
    {
        throw RuntimeException(request.param(QStringLiteral("text")), {}, HERE);
    }
};

class HttpSiteHandler : public ::testing::Test {
protected:
    Answer call(const Method& method, const QString& path)
    {
        // The path is appended directly to the host, so it has to start with a slash.
        const QUrl url(QStringLiteral("http://h") + path);
        return DirectDispatch::dispatchTo(site, method, url, Path(url));
    }

    // The tests run no event loop, so objects released with deleteLater() would stay alive.
    // Delivering the deferred deletes here destroys them while site and capture still exist.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Declared before site, so it is constructed first and destroyed last and covers the handler's
    // whole lifetime.
    TestSupport::LogCapture capture;
    Site site;
};

TEST_F(HttpSiteHandler, notFoundIsTheHtmlPage)
{
    const Answer answer = call(Method::GET, QStringLiteral("/nowhere"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.headers.getRaw(Header::ContentType), "text/html; charset=utf-8");
    EXPECT_EQ(answer.body, "<!DOCTYPE HTML>\n<html>\n\t<head>\n\t\t<title>404 - Not Found</title>\n\t</head>\n\t<body>\n"
                           "\t\t<h1>404 - Not Found</h1>\n\t</body>\n</html>");
    // The size pins the exact bytes: tabs count as one each, and no newline follows the closing
    // html tag.
    EXPECT_EQ(answer.body.size(), 124);
}

TEST_F(HttpSiteHandler, errorsShowTheirDescriptionEscaped)
{
    // The path exists but is registered for GET alone; the Allow header still lists HEAD and
    // OPTIONS beside it.
    const Answer put = call(Method::PUT, QStringLiteral("/page"));
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.headers.getRaw(Header::Allow), "GET, HEAD, OPTIONS");
    EXPECT_EQ(put.headers.getRaw(Header::ContentType), "text/html; charset=utf-8");
    EXPECT_TRUE(put.body.contains("<title>405 - Method PUT not allowed</title>"));
    EXPECT_TRUE(put.body.contains("<h1>405 - Method PUT not allowed</h1>"));

    const Answer runtime = call(Method::GET, QStringLiteral("/fail/disk%20full"));
    EXPECT_EQ(runtime.status, 500);
    EXPECT_TRUE(runtime.body.contains("<h1>500 - disk full</h1>")) << runtime.body.toStdString();

    // The path decodes to <b> & "%1". Besides the HTML escaping, the %1 has to come through
    // untouched, because it looks like a QString::arg() placeholder and would be replaced if the
    // page were filled in by a later arg() call.
    const Answer markup = call(Method::GET, QStringLiteral("/fail/%3Cb%3E%20%26%20%22%251%22"));
    EXPECT_EQ(markup.status, 500);
    EXPECT_TRUE(markup.body.contains("<h1>500 - &lt;b&gt; &amp; &quot;%1&quot;</h1>")) << markup.body.toStdString();
    EXPECT_FALSE(markup.body.contains("<b>"));
}

TEST_F(HttpSiteHandler, htmlAnswersCarryTheHtmlType)
{
    const Answer answer = call(Method::GET, QStringLiteral("/page"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.getRaw(Header::ContentType), "text/html; charset=utf-8");
    EXPECT_TRUE(answer.headers.has(Header::CacheControl.key()));
    EXPECT_EQ(answer.body, QStringLiteral("<p>gr\u00fc\u00df</p>").toUtf8());
}

} // namespace

} // namespace SiteHandlerTestLocal
