// Sends arbitrary requests through the command API's handler tree: Basic
// authentication (X-Authorization, then Authorization) over a dispatcher of
// JSON routers with literal and ":key" routes that read JSON bodies. Input
// lines: the method code, the URL path, the X-Authorization value, the
// Authorization value; the rest is the body. A credential line "R" stands for
// the right credentials, so the fuzzer reaches the routers. Every request must
// be answered at once with a valid status; nothing may crash or leak.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/JSONError.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QJsonObject>

#include <cstdint>

namespace {

using namespace HTTP;

// Between them the handlers end a request in the ways the routers must cope with: a document, a
// thrown status, a JSON error, a foreign exception and no response at all. It holds no fields, so
// one request can't influence the next.
class Peers : public JSON::Router {
public:
    Peers()
    {
        addRoute(Method::GET, QString(), this, &Peers::list);
        // A GET for "/all" also fits the "/:key" pattern below, so this path has two candidate
        // routes.
        addRoute(Method::GET, QStringLiteral("/all"), this, &Peers::list);
        addRoute(Method::PUT, QStringLiteral("/all"), this, &Peers::store);
        addRoute(Method::GET, QStringLiteral("/:key"), this, &Peers::one);
        addRoute(Method::POST, QStringLiteral("/:key/state"), this, &Peers::state);
        addRoute(Method::DELETE, QStringLiteral("/:key"), this, &Peers::remove);
    }

private:
    qunique_ptr<Response> list(const Router::Request&)
    {
        return response(Status::Ok, {}, QJsonDocument(QJsonObject{{QStringLiteral("peers"), 2}}));
    }
    qunique_ptr<Response> one(const Router::Request& request)
    {
        const QString key = request.param(QStringLiteral("key"));
        // The key's length picks the outcome: "ab" (2) is answered with Ok, "abc" (3) throws
        // NotFound with the client's text in the message.
        if (key.size() % 3 == 0)
            throw Status::NotFound(QStringLiteral("No such peer <") + key + QLatin1Char('>'), {});
        return response(Status::Ok, {}, QJsonDocument(QJsonObject{{QStringLiteral("key"), key}}));
    }
    qunique_ptr<Response> store(const Router::Request& request)
    {
        return response(request.body(), [](const QJsonDocument& document) {
            // An array such as [] becomes a 409 error; other documents end in NoContent without a
            // body.
            if (document.isArray())
                throw JSON::Error(Status(409), {{QStringLiteral("title"), QStringLiteral("array")}});
            return std::make_tuple(Status::NoContent, Headers());
        });
    }
    qunique_ptr<Response> state(const Router::Request& request)
    {
        return response(request.body(), [](const QJsonDocument& document) {
            // object() is empty for an array document, so [1] is echoed back, while {"fail":0}
            // throws whatever the member's value.
            if (document.object().contains(QStringLiteral("fail")))
                throw RuntimeException(QStringLiteral("failed"), {}, HERE);
            return std::make_tuple(Status::Ok, Headers(), document);
        });
    }
    // Returns a null pointer on purpose: the null check after dispatch() demands that the layers
    // above still produce an answer.
    qunique_ptr<Response> remove(const Router::Request&) { return {}; }
};

// Replaces only the exact line "R"; other text passes unchanged, so malformed values and other
// schemes reach the decoder. The name and password must match those given to BasicAuthentication
// below, or "R" stops reaching the routers.
QByteArray credentials(const QByteArray& line)
{
    if (line == "R")
        return "Basic " + QByteArray("admin:fuzz-password").toBase64();
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzFiles::quietLog();
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the whole run, so handlers added here must not carry
    // state over, or an input would no longer reproduce alone.
    static BasicAuthentication* root = [] {
        auto dispatcher = std::make_unique<Dispatcher>();
        dispatcher->insert(QString(), std::make_unique<Peers>());
        dispatcher->insert(QStringLiteral("network"), std::make_unique<Peers>());
        return new BasicAuthentication(
            QStringLiteral("admin"), QStringLiteral("fuzz-password"), QStringLiteral("pylvan"), std::move(dispatcher),
            std::list<Header::BasicAuthorizationValue>{Header::BasicXAuthorization, Header::BasicAuthorization});
    }();

    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QList<QByteArray> lines = input.split('\n');
    if (lines.size() < 4 || lines[0].isEmpty())
        return 0;
    // The modulo keeps the code within 0 to 33: "A" is 65 and gives 31.
    const Method method(static_cast<uint8_t>(lines[0][0]) % 34);
    const QUrl url = QUrl::fromEncoded("http://h" + lines[1]);
    Headers headers;
    // An empty line leaves the header out entirely, which is how a request without credentials
    // arises.
    if (!lines[2].isEmpty())
        headers += Header::Pair(QByteArray("X-Authorization"), credentials(lines[2]));
    if (!lines[3].isEmpty())
        headers += Header::Pair(QByteArray("Authorization"), credentials(lines[3]));
    QBuffer body;
    // The 4 counts the newlines after the four lines. With only three newlines, as in
    // "A\n/all\nR\n", the offset is 10 in a 9-byte input and mid() gives an empty body.
    body.setData(input.mid(lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 4));
    body.open(QIODevice::ReadOnly);

    {
        qunique_ptr<Response> response =
            root->dispatch(Request(method, url, Path(url), headers, QHostAddress::LocalHost, body));
        FuzzSupport::check(response != nullptr, "no response");
        // No events are delivered between dispatch() and this check, so the response must be
        // complete on return.
        FuzzSupport::check(response->isReady(), "response not ready");
        FuzzSupport::check(response->status().code() >= 200 && response->status().code() < 600, "invalid status");
    }
    // No event loop runs here, so objects given to deleteLater() would pile up across inputs. The
    // block above has already destroyed the response, so deletions it posted are included.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
