// The HTTP server under load: answers every GET with the same small JSON
// document that the nginx anchor serves (see HTTPServerVsNginx).
//   bench_http_server <port>
#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Logging/Exception.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

class JsonHandler : public HTTP::Handler {
public:
    explicit JsonHandler(QByteArray document) : _document(std::move(document)) {}

    qunique_ptr<HTTP::Response> handle(const HTTP::Request& request) override
    {
        if (request.method() != HTTP::Method::GET)
            throw HTTP::Status::MethodNotAllowed;
        return response(HTTP::Status::Ok, {HTTP::Header::ContentType("application/json")}, _document);
    }

private:
    QByteArray _document;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_http_server <port> <json document>\n");
        return 2;
    }
    try {
        HTTP::Server server(std::make_unique<JsonHandler>(QByteArray(argv[2])), QHostAddress::LocalHost,
                            static_cast<quint16>(QByteArray(argv[1]).toUInt()));
        return app.exec();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
