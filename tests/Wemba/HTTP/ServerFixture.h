#pragma once

// A server on 127.0.0.1 with a test handler, and raw socket clients that
// read its answers, all driven by the test thread's event loop.

#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace HttpTest {

// Runs the event loop until the condition holds. A minute without it fails
// the test instead of hanging it; nothing here measures speed.
inline bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs whatever the event loop has queued, a few rounds, without waiting.
inline void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Handles requests with a function; renders errors with their description
// as plain-text body so tests see which error was answered.
class TestHandler : public HTTP::Handler {
public:
    using Function = std::function<qunique_ptr<HTTP::Response>(TestHandler&, const HTTP::Request&)>;
    explicit TestHandler(Function function) : _function(std::move(function)) {}

    qunique_ptr<HTTP::Response> handle(const HTTP::Request& request) override
    {
        ++dispatched;
        return _function(*this, request);
    }
    HTTP::Response::Triplet handleError(const HTTP::Error& error) const override
    {
        return HTTP::Response::Triplet(error.status(), error.headers(), error.description().toUtf8());
    }

    int dispatched = 0;

private:
    Function _function;
};

// One answer as the client read it.
struct Answer {
    int status = 0;
    QByteArray head;
    HTTP::Headers headers;
    QByteArray body;
};

class Client {
public:
    // from: the local address to connect from (any by default).
    explicit Client(quint16 port, const QHostAddress& from = QHostAddress())
    {
        if (!from.isNull()) {
            EXPECT_TRUE(_socket.bind(from)) << from.toString().toStdString();
        }
        _socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&_socket, &QIODevice::readyRead, [this] { _received += _socket.readAll(); });
        QObject::connect(&_socket, &QAbstractSocket::disconnected, [this] { _disconnected = true; });
        EXPECT_TRUE(waitUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState; }));
    }

    void send(const QByteArray& bytes)
    {
        _socket.write(bytes);
        _socket.flush();
    }

    // Waits for one whole answer; a HEAD answer has no body whatever its
    // Content-Length says.
    Answer next(bool head = false)
    {
        Answer answer;
        EXPECT_TRUE(waitUntil([&] { return take(head, answer) || _disconnected; }) && answer.status != 0)
            << "no answer; received: " << _received.left(200).toStdString();
        return answer;
    }

    bool closedByServer()
    {
        return waitUntil([this] { return _disconnected; });
    }

    QByteArray& received() { return _received; }
    QTcpSocket& socket() { return _socket; }

private:
    bool take(bool head, Answer& answer)
    {
        const int end = _received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray headBytes = _received.left(end + 4);
        const QList<QByteArray> lines = headBytes.left(end).split('\n');
        HTTP::Headers headers;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            headers += HTTP::Header::Pair(line.left(colon), line.mid(colon + 2));
        }
        const qint64 length = head ? 0 : headers.get(HTTP::Header::ContentLength, 0);
        if (_received.size() < end + 4 + length)
            return false;
        answer.status = lines[0].mid(9, 3).toInt();
        answer.head = headBytes;
        answer.headers = headers;
        answer.body = _received.mid(end + 4, static_cast<int>(length));
        _received.remove(0, end + 4 + static_cast<int>(length));
        return true;
    }

    QTcpSocket _socket;
    QByteArray _received;
    bool _disconnected = false;
};

class ServerTest : public ::testing::Test {
protected:
    void serve(TestHandler::Function function, std::unique_ptr<const HTTP::Logger> logger = nullptr)
    {
        auto handler = std::make_unique<TestHandler>(std::move(function));
        _handler = handler.get();
        _server = std::make_unique<HTTP::Server>(std::move(handler), QHostAddress::LocalHost, 0, std::move(logger));
    }

    void TearDown() override
    {
        _server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    quint16 port() const { return _server->serverPort(); }
    TestHandler& handler() { return *_handler; }
    HTTP::Server& server() { return *_server; }

private:
    std::unique_ptr<HTTP::Server> _server;
    TestHandler* _handler = nullptr;
};

} // namespace HttpTest
