#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>

// A scriptable HTTP/1.1 server on 127.0.0.1 for client tests: it records
// every request and answers each with the next scripted answer (or the
// fallback), closing the connection after it. A silent answer never comes.
// It lives on the thread that made it, whose event loop must run.
//
//   TestSupport::HttpResponder responder;
//   responder.enqueue({401, "Unauthorized"});
//   responder.enqueue({201, "Created"});
//   ... client sends to responder.url("/v1/AUTH_test/c") ...
//   EXPECT_EQ(responder.requests().size(), 2);
namespace TestSupport {

class HttpResponder {
public:
    struct Answer {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers{};
        QByteArray body{};
        bool silent = false;
    };
    struct Request {
        QByteArray method;
        // The request target: path and query.
        QByteArray target;
        // Lower-case names.
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;
    };

    HttpResponder();
    ~HttpResponder();

    quint16 port() const;
    QString url(const QString& path) const;

    void enqueue(const Answer& answer);
    // Answers requests when the script is empty (default 500).
    void setFallback(const Answer& answer);
    // Decides each answer from its request; the script then goes unused.
    void setHandler(std::function<Answer(const Request&)> handler);

    QList<Request> requests() const { return _requests; }
    void clearRequests() { _requests.clear(); }
    // Spins the event loop until n requests arrived or the time ran out.
    bool waitForRequests(int n, int timeoutMs = 10000);

    static Answer silent();

private:
    void onConnection();

    QTcpServer _server;
    QList<Answer> _script;
    Answer _fallback{500, "Internal Server Error", {}, {}, false};
    std::function<Answer(const Request&)> _handler;
    QList<Request> _requests;
};

} // namespace TestSupport
